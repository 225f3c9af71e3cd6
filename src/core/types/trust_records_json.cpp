#include "core/types/trust_records_json.hpp"

#include <array>
#include <limits>
#include <string>

#include "core/formats/record/standard_readers.hpp"
#include "core/formats/uuid.hpp"
#include "core/types/json_writing.hpp"
#include "core/types/module_records_json.hpp"

namespace kyr::core {

namespace {

using record::Deserializer;
using record::Error;
using record::SeqAccess;
using record::Status;
using record::Visitor;

constexpr std::array<std::string_view, kTrustTierCount> kTierNames = {"Core", "Trusted", "Vendor", "Deprecated"};
constexpr std::array<std::string_view, kOnRevokePolicyCount> kOnRevokeNames = {"BlockFuture", "Quarantine",
                                                                               "Terminate"};

class UuidVisitor final : public Visitor {
 public:
  explicit UuidVisitor(UuidBytes& out) : out_(out) {}
  std::string expecting() const override { return "a formatted UUID string"; }
  Status visit_str(std::string_view text) override {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::unexpected(Error::custom(uuid.error().to_string()));
    out_ = uuid->as_bytes();
    return {};
  }

 private:
  UuidBytes& out_;
};

// Exactly 32 integers 0-255; more are refused by the format after the 32nd.
class PublicKeyVisitor final : public Visitor {
 public:
  explicit PublicKeyVisitor(std::array<std::uint8_t, 32>& out) : out_(out) {}
  std::string expecting() const override { return "an array of length 32"; }
  Status visit_seq(SeqAccess& seq) override {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto got = seq.next_element([&](Deserializer& d) { return record::read(d, bytes[i]); });
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return std::unexpected(Error::invalid_length(i, expecting()));
    }
    out_ = bytes;
    return {};
  }

 private:
  std::array<std::uint8_t, 32>& out_;
};

Status read_public_key(Deserializer& d, std::array<std::uint8_t, 32>& out) {
  PublicKeyVisitor v(out);
  return d.deserialize_seq(v);
}

Status read_time_point(Deserializer& d, TimePoint& out) {
  record::SecondsNanos value;
  if (auto st = record::read_system_time(d, value); !st) return st;
  // read_system_time keeps the seconds within the signed range.
  out = TimePoint{static_cast<std::int64_t>(value.secs), value.nanos};
  return {};
}

}  // namespace

Status read_uuid_text(Deserializer& d, UuidBytes& out) {
  UuidVisitor v(out);
  return d.deserialize_str(v);
}

JsonWrite<nlohmann::ordered_json> serialize_trust_policy(const TrustPolicy& policy) {
  return json_writing::guarded([&] { return json_writing::trust_policy_json(policy); });
}

JsonWrite<nlohmann::ordered_json> serialize_operator(const Operator& op) {
  return json_writing::guarded([&] { return json_writing::operator_json(op); });
}

JsonWrite<nlohmann::ordered_json> serialize_subscription_metadata(const SubscriptionMetadata& metadata) {
  return json_writing::guarded([&] { return json_writing::subscription_metadata_json(metadata); });
}

JsonWrite<nlohmann::ordered_json> serialize_actor_context(const ActorContext& actor) {
  return json_writing::guarded([&] { return json_writing::actor_context_json(actor); });
}

namespace json_writing {

Json time_point_json(const TimePoint& time) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const __int128 secs = static_cast<__int128>(time.secs) + time.nanos / kNanosPerSecond;
  if (secs < 0) throw Unwritable{RecordWriteError(RecordWriteError::Kind::TimeBeforeEpoch)};
  if (secs > std::numeric_limits<std::int64_t>::max()) {
    throw Unwritable{RecordWriteError(RecordWriteError::Kind::TimeOverflow)};
  }
  return Json{{"secs_since_epoch", static_cast<std::uint64_t>(secs)},
              {"nanos_since_epoch", time.nanos % kNanosPerSecond}};
}

Json trust_policy_json(const TrustPolicy& p) {
  Json out = Json::object();
  out["fingerprint"] = p.fingerprint;
  out["public_key"] = p.public_key;
  out["name"] = p.name;
  out["tier"] = trust_tier_name(p.tier);
  out["on_revoke"] = on_revoke_policy_name(p.on_revoke);
  out["contact"] = optional_json(p.contact);
  out["added_at"] = p.added_at;
  out["added_by"] = p.added_by;
  out["expires_at"] = optional_json(p.expires_at);
  out["notes"] = optional_json(p.notes);
  out["revoked"] = p.revoked;
  out["revoked_at"] = optional_json(p.revoked_at);
  out["revoked_by"] = optional_json(p.revoked_by);
  return out;
}

Json operator_json(const Operator& op) {
  Json out = Json::object();
  out["fingerprint"] = op.fingerprint;
  out["name"] = op.name;
  out["public_key_pem"] = op.public_key_pem;
  out["capabilities"] = op.capabilities;
  out["created_at"] = op.created_at;
  out["updated_at"] = op.updated_at;
  return out;
}

Json subscription_metadata_json(const SubscriptionMetadata& m) {
  Json out = Json::object();
  out["id"] = Uuid(m.id).to_string();
  out["module_id"] = module_id_json(m.module_id);
  out["topic_pattern"] = m.topic_pattern;
  out["node_id"] = m.node_id;
  out["created_at"] = time_point_json(m.created_at);
  return out;
}

Json actor_context_json(const ActorContext& actor) {
  Json out = Json::object();
  out["fingerprint"] = actor.fingerprint;
  out["name"] = actor.name;
  out["source_addr"] = optional_json(actor.source_addr);
  return out;
}

}  // namespace json_writing

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<TrustTier>::read(Deserializer& d, TrustTier& out) {
  auto index = read_unit_enum(d, EnumShape{"TrustTier", kTierNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<TrustTier>(*index);
  return {};
}

Status Reader<OnRevokePolicy>::read(Deserializer& d, OnRevokePolicy& out) {
  auto index = read_unit_enum(d, EnumShape{"OnRevokePolicy", kOnRevokeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<OnRevokePolicy>(*index);
  return {};
}

Status Reader<TrustPolicy>::read(Deserializer& d, TrustPolicy& out) {
  return read_struct(d, {.name = "TrustPolicy"}, field("fingerprint", out.fingerprint),
                     field("public_key", out.public_key).read_with(read_public_key), field("name", out.name),
                     field("tier", out.tier), field("on_revoke", out.on_revoke), field("contact", out.contact),
                     field("added_at", out.added_at), field("added_by", out.added_by),
                     field("expires_at", out.expires_at), field("notes", out.notes), field("revoked", out.revoked),
                     field("revoked_at", out.revoked_at), field("revoked_by", out.revoked_by));
}

Status Reader<Operator>::read(Deserializer& d, Operator& out) {
  return read_struct(d, {.name = "Operator"}, field("fingerprint", out.fingerprint), field("name", out.name),
                     field("public_key_pem", out.public_key_pem), field("capabilities", out.capabilities),
                     field("created_at", out.created_at), field("updated_at", out.updated_at));
}

Status Reader<SubscriptionMetadata>::read(Deserializer& d, SubscriptionMetadata& out) {
  return read_struct(d, {.name = "SubscriptionMetadata"}, field("id", out.id).read_with(read_uuid_text),
                     field("module_id", out.module_id), field("topic_pattern", out.topic_pattern),
                     field("node_id", out.node_id), field("created_at", out.created_at).read_with(read_time_point));
}

Status Reader<ActorContext>::read(Deserializer& d, ActorContext& out) {
  return read_struct(d, {.name = "ActorContext"}, field("fingerprint", out.fingerprint), field("name", out.name),
                     field("source_addr", out.source_addr));
}

}  // namespace kyr::core::record
