#include "core/mesh/storage/raft_rows.hpp"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/record/json_text.hpp"
#include "core/formats/record/readers.hpp"
#include "core/types/binary_codec.hpp"

namespace kyr::core::mesh {

namespace {

namespace record = core::record;
using record::Deserializer;
using record::Status;

Status read_leader_id(Deserializer& d, LeaderId& out) {
  return record::read_struct(d, {.name = "LeaderId"}, record::field("term", out.term),
                             record::field("node_id", out.node_id));
}

Status read_log_id(Deserializer& d, LogId& out) {
  return record::read_struct(d, {.name = "LogId"}, record::field("leader_id", out.leader_id).read_with(&read_leader_id),
                             record::field("index", out.index));
}

Status read_optional_log_id(Deserializer& d, std::optional<LogId>& out) {
  return record::read_option(
      d, [&]() -> Status { out.reset(); return {}; },
      [&](Deserializer& inner) -> Status {
        LogId id;
        if (auto st = read_log_id(inner, id); !st) return st;
        out = id;
        return {};
      });
}

Status read_voter_set(Deserializer& d, std::set<std::uint64_t>& out) {
  return record::read_seq(d, [&](Deserializer& element) -> Status {
    std::uint64_t id = 0;
    if (auto st = record::read(element, id); !st) return st;
    out.insert(id);
    return {};
  });
}

Status read_node_role(Deserializer& d, std::optional<NodeRole>& out) {
  std::string text;
  if (auto st = record::read(d, text); !st) return st;
  auto role = node_role_from_text(text);
  if (!role) return std::unexpected(record::Error::custom(fmt::format("unknown role `{}`", text)));
  out = *role;
  return {};
}

// `role` is absent from rows written before servers had one: filled in by the caller.
Status read_basic_node(Deserializer& d, BasicNode& out, std::optional<NodeRole>& role) {
  return record::read_struct(d, {.name = "BasicNode"}, record::field("addr", out.addr),
                             record::field("role", role).read_with(&read_node_role));
}

Status read_membership(Deserializer& d, Membership& out) {
  auto configs = [](Deserializer& in, std::vector<std::set<std::uint64_t>>& list) -> Status {
    return record::read_seq(in, [&](Deserializer& element) -> Status {
      list.emplace_back();
      return read_voter_set(element, list.back());
    });
  };
  std::set<std::uint64_t> without_role;
  auto nodes = [&without_role](Deserializer& in, std::map<std::uint64_t, BasicNode>& map) -> Status {
    return record::read_map(in, [&](std::string_view key, Deserializer& value) -> Status {
      std::uint64_t id = 0;
      const auto* end = key.data() + key.size();
      auto [ptr, ec] = std::from_chars(key.data(), end, id);
      if (key.empty() || ec != std::errc() || ptr != end) {
        return std::unexpected(record::Error::custom(fmt::format("invalid node id `{}`", key)));
      }
      BasicNode node;
      std::optional<NodeRole> role;
      if (auto st = read_basic_node(value, node, role); !st) return st;
      if (role) node.role = *role;
      if (!role) without_role.insert(id);
      if (!map.emplace(id, std::move(node)).second) {
        return std::unexpected(record::Error::custom(fmt::format("duplicate node id `{}`", key)));
      }
      return {};
    });
  };
  auto st = record::read_struct(d, {.name = "Membership"}, record::field("configs", out.configs).read_with(configs),
                                record::field("nodes", out.nodes).read_with(nodes));
  if (!st) return st;
  for (auto id : without_role) out.nodes[id].role = role_by_configuration(out, id);
  return {};
}

Status read_stored_membership(Deserializer& d, StoredMembership& out) {
  return record::read_struct(d, {.name = "StoredMembership"},
                             record::field("log_id", out.log_id).read_with(&read_optional_log_id),
                             record::field("membership", out.membership).read_with(&read_membership));
}

nlohmann::ordered_json log_id_value(const LogId& id) {
  nlohmann::ordered_json leader;
  leader["term"] = id.leader_id.term;
  leader["node_id"] = id.leader_id.node_id;
  nlohmann::ordered_json out;
  out["leader_id"] = std::move(leader);
  out["index"] = id.index;
  return out;
}

}  // namespace

std::string raft_log_key(std::uint64_t index) { return fmt::format("raft_log_{}", index); }

std::string_view node_role_text(NodeRole role) {
  switch (role) {
    case NodeRole::Voter: return "voter";
    case NodeRole::Standby: return "standby";
    case NodeRole::Spare: return "spare";
  }
  return "voter";
}

std::optional<NodeRole> node_role_from_text(std::string_view text) {
  for (auto role : {NodeRole::Voter, NodeRole::Standby, NodeRole::Spare}) {
    if (node_role_text(role) == text) return role;
  }
  return std::nullopt;
}

NodeRole role_by_configuration(const Membership& membership, std::uint64_t id) {
  if (membership.configs.empty()) return NodeRole::Voter;
  for (const auto& voters : membership.configs) {
    if (voters.contains(id)) return NodeRole::Voter;
  }
  return NodeRole::Standby;
}

std::vector<std::uint8_t> encode_vote(const Vote& vote) {
  ByteWriter out;
  out.put_varint(vote.term);
  out.put_varint(vote.node_id);
  out.put_bool(vote.committed);
  return std::move(out).take();
}

ResultOf<Vote, std::string> decode_vote(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  Vote vote;
  auto term = in.get_varint_u64();
  if (!term) return fail(term.error().to_string());
  auto node = in.get_varint_u64();
  if (!node) return fail(node.error().to_string());
  auto committed = in.get_bool();
  if (!committed) return fail(committed.error().to_string());
  if (in.remaining() != 0) return fail(fmt::format("{} bytes after the vote", in.remaining()));
  vote.term = *term;
  vote.node_id = *node;
  vote.committed = *committed;
  return vote;
}

std::string log_id_json(const std::optional<LogId>& id) {
  if (!id) return "null";
  return log_id_value(*id).dump();
}

ResultOf<std::optional<LogId>, std::string> parse_optional_log_id(std::string_view text) {
  std::optional<LogId> out;
  auto st = record::read_json_text(text, [&](Deserializer& d) { return read_optional_log_id(d, out); });
  if (!st) return fail(st.error().to_string());
  return out;
}

std::string stored_membership_json(const StoredMembership& stored) {
  nlohmann::ordered_json configs = nlohmann::ordered_json::array();
  for (const auto& set : stored.membership.configs) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (auto id : set) ids.push_back(id);
    configs.push_back(std::move(ids));
  }
  nlohmann::ordered_json nodes = nlohmann::ordered_json::object();
  for (const auto& [id, node] : stored.membership.nodes) {
    nlohmann::ordered_json entry;
    entry["addr"] = node.addr;
    entry["role"] = node_role_text(node.role);
    nodes[std::to_string(id)] = std::move(entry);
  }
  nlohmann::ordered_json membership;
  membership["configs"] = std::move(configs);
  membership["nodes"] = std::move(nodes);
  nlohmann::ordered_json out;
  out["log_id"] = stored.log_id ? log_id_value(*stored.log_id) : nlohmann::ordered_json(nullptr);
  out["membership"] = std::move(membership);
  return out.dump();
}

ResultOf<StoredMembership, std::string> parse_stored_membership(std::string_view text) {
  StoredMembership out;
  auto st = record::read_json_text(text, [&](Deserializer& d) { return read_stored_membership(d, out); });
  if (!st) return fail(st.error().to_string());
  return out;
}

}  // namespace kyr::core::mesh
