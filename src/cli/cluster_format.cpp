/*
 * Turns the host's JSON replies into the tables and aligned lines a terminal shows. The formatters
 * read a reply through `member`, which answers null instead of failing, and pass the values on to
 * cell helpers such as `text`, `seconds_cell` and `yes_no`, which also choose what an absent or
 * odd value prints as. The resulting strings go to `aligned` for name and value lines or to
 * `format_table` for rows. Nothing is kept between calls, and no formatter sends a request or
 * prints. The last two functions work the other way: they read a refusal's text to learn about the
 * leader.
 */
#include "cli/cluster_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include "cli/reply_format.hpp"
#include "cli/text_table.hpp"
#include "core/formats/debug_format.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/rfc3339.hpp"

namespace kyr::cli {

using nlohmann::json;

namespace {

// Gives null for a missing key and for a parent that is no object, so lookups can be nested
// without a check at each level. The result refers into `object` or to one shared null, so
// `object` must outlive it.
const json& member(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// What the host sent may hold terminal controls or line feeds that would break a table.
std::string safe(std::string_view raw) { return core::escape_control_chars(raw); }

// The escaping comes after the formatting, so it covers the whole cell whatever kind of value it
// came from.
std::string text(const json& value) { return safe(format_cell(value)); }

// A value that is no integer, or does not fit in signed 64 bits, gives nullopt, and the callers
// then print the raw value or leave the line out.
std::optional<std::int64_t> integer(const json& value) {
  if (value.is_number_integer()) {
    // JSON integers may be stored unsigned: 9223372036854775808 is one above the signed maximum
    // and would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

// Falls back to the plain cell when the value is no usable integer, so an unexpected timestamp
// stays visible in the output.
std::string seconds_cell(const json& value) {
  const auto s = integer(value);
  return s ? format_unix_seconds(*s) : text(value);
}

// Three outcomes, not two: a missing member, a null or a number such as 1 equals neither boolean
// and prints "-", so an unknown state is not shown as a "no".
std::string yes_no(const json& value, std::string_view yes, std::string_view no) {
  if (value == true) return std::string(yes);
  if (value == false) return std::string(no);
  return "-";
}

// "name:  value" lines, the values lined up.
std::string aligned(const std::vector<std::pair<std::string, std::string>>& lines) {
  // The extra one is for the colon. With "Cluster" as the longest name the width is 8, so "Node:"
  // is padded to 8 and each value starts after two more spaces.
  std::size_t width = 0;
  for (const auto& [name, value] : lines) width = std::max(width, name.size() + 1);
  std::string out;
  for (const auto& [name, value] : lines) out += fmt::format("{:<{}}  {}\n", name + ":", width, value);
  return out;
}

// A titled list of texts, each on its own indented line; nothing for an empty list.
std::string text_list(std::string_view title, const json& list) {
  // Callers test the result for emptiness to decide whether to put a blank line before the list,
  // so an absent list must give no title either.
  if (!list.is_array() || list.empty()) return {};
  std::string out = fmt::format("{}:\n", title);
  for (const auto& item : list) out += "  " + text(item) + "\n";
  return out;
}

}  // namespace

std::string format_unix_seconds(std::int64_t seconds) {
  // Within about ±290 years of 1970 the nanosecond clock holds it.
  constexpr std::int64_t kLimit = 9'000'000'000;
  // 9,000,000,000 seconds are 9.0e18 nanoseconds, just under the signed 64-bit maximum of about
  // 9.22e18. A larger count, such as 10000000000, would overflow in the conversion and is printed
  // as the bare number.
  if (seconds > kLimit || seconds < -kLimit) return std::to_string(seconds);
  return core::format_rfc3339(core::UtcNanos(std::chrono::seconds(seconds)), core::UtcOffsetForm::Z);
}

// The same range as for seconds, a thousand times larger because the unit is a thousandth: 9e12
// milliseconds are 9e9 seconds.
std::string format_unix_millis(std::int64_t millis) {
  constexpr std::int64_t kLimit = 9'000'000'000'000;
  if (millis > kLimit || millis < -kLimit) return std::to_string(millis);
  return core::format_rfc3339(core::UtcNanos(std::chrono::milliseconds(millis)), core::UtcOffsetForm::Z);
}

std::string format_cluster_status(const json& node_status, const json& cluster_info, const json& cluster_health) {
  const json& leader = member(cluster_info, "leader_id");
  const json& uptime = member(node_status, "uptime_seconds");
  std::string up = "-";
  // The bound is tested by division because the product is what could overflow: an uptime above
  // 18446744073709551 seconds would wrap when multiplied by 1000. Such a value, like a missing
  // one, leaves "-".
  if (uptime.is_number_unsigned() && uptime.get<std::uint64_t>() <= std::numeric_limits<std::uint64_t>::max() / 1000) {
    up = format_duration_ms(uptime.get<std::uint64_t>() * 1000);
  }
  const json& nodes = member(cluster_info, "nodes");
  // A count of zero stands for a missing list as well as an empty one, and it selects both the
  // quorum text here and the sentence printed in place of the table below.
  const std::size_t members = nodes.is_array() ? nodes.size() : 0;
  std::string quorum = "no members known";
  if (members > 0) {
    // Learners do not vote: the quorum is counted among the others.
    std::size_t learners = 0;
    // A node without a role counts as a voter. Each node adds at most one, so the subtraction
    // below cannot go under zero.
    for (const auto& node : nodes) learners += member(node, "role") == "Learner" ? 1 : 0;
    const std::size_t voters = members - learners;
    // The needed number is the host's own `quorum_size`; only the voters are counted here. Three
    // nodes with one learner and a quorum size of 2 give "2 of 2 voters needed; has quorum (1
    // learner besides)". An absent `has_quorum` reads as "no quorum".
    quorum = fmt::format("{} of {} voter{} needed; {}", text(member(cluster_info, "quorum_size")), voters,
                         voters == 1 ? "" : "s", member(cluster_info, "has_quorum") == true ? "has quorum" : "no quorum");
    if (learners > 0) quorum += fmt::format(" ({} learner{} besides)", learners, learners == 1 ? "" : "s");
  }
  const std::string health = fmt::format("{}, {} of {} nodes healthy",
                                         yes_no(member(cluster_health, "healthy"), "healthy", "unhealthy"),
                                         text(member(cluster_health, "healthy_nodes")),
                                         text(member(cluster_health, "total_nodes")));
  std::string out = aligned({{"Node", text(member(node_status, "node_id"))},
                             {"Role", text(member(node_status, "role"))},
                             {"Leader", leader.is_null() ? "none known" : text(leader)},
                             {"Uptime", up},
                             {"Cluster", text(member(cluster_info, "cluster_id"))},
                             {"Quorum", quorum},
                             {"Health", health}});
  out += "\n";
  if (members == 0) {
    out += "No members known: Raft does not run on this node.\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& node : nodes) {
      rows.push_back({text(member(node, "node_id")), text(member(node, "address")), text(member(node, "role")),
                      text(member(node, "status"))});
    }
    out += format_table({"NODE", "ADDRESS", "ROLE", "STATUS"}, rows);
  }
  // This section and the warnings bring their own leading blank line, so a healthy cluster's
  // output ends with the table.
  const json& unhealthy = member(cluster_health, "unhealthy_nodes");
  if (unhealthy.is_array() && !unhealthy.empty()) {
    std::string names;
    for (const auto& node : unhealthy) names += (names.empty() ? "" : ", ") + text(node);
    out += fmt::format("\nUnhealthy nodes: {}\n", names);
  }
  if (const std::string warnings = text_list("Warnings", member(cluster_health, "warnings")); !warnings.empty()) {
    out += "\n" + warnings;
  }
  return out;
}

// A check fails the validation only when its flag is exactly false; a flag the reply leaves out
// does not count, and is printed as "-" by the formatter. Warnings do not count either.
bool validation_failed(const json& reply) {
  const json& errors = member(reply, "errors");
  return (errors.is_array() && !errors.empty()) || member(reply, "raft_logs_ok") == false ||
         member(reply, "kv_consistent") == false || member(reply, "registry_consistent") == false;
}

std::string format_cluster_validation(const json& reply) {
  std::string out = aligned({{"Raft logs", yes_no(member(reply, "raft_logs_ok"), "ok", "not ok")},
                             {"KV store", yes_no(member(reply, "kv_consistent"), "consistent", "inconsistent")},
                             {"Registry", yes_no(member(reply, "registry_consistent"), "consistent", "inconsistent")}});
  // Both lists are built before anything is appended, because the closing sentence depends on the
  // two being empty together.
  const std::string errors = text_list("Errors", member(reply, "errors"));
  const std::string warnings = text_list("Warnings", member(reply, "warnings"));
  if (errors.empty() && warnings.empty()) return out + "\nNo problems found.\n";
  if (!errors.empty()) out += "\n" + errors;
  if (!warnings.empty()) out += "\n" + warnings;
  return out;
}

// Prints the known groups in a fixed order and, within each, the known metrics first. A metric the
// host adds to a known group still appears, after the others, but a new group needs an entry in
// `kGroups` to be shown.
std::string format_cluster_metrics(const json& reply) {
  struct Group {
    std::string_view key;
    std::string_view title;
    std::vector<std::string_view> order;
  };
  // The collector's own order, which reads better than the reply's alphabetical one.
  static const std::array<Group, 5> kGroups{{
      {"routing", "Routing",
       {"total_requests", "local_requests", "remote_requests", "failed_requests", "local_avg_latency_us",
        "remote_avg_latency_us"}},
      {"failover", "Failover",
       {"total_failovers", "successful_failovers", "failed_failovers", "avg_failover_time_ms",
        "last_failover_time_ms", "failed_nodes_count", "modules_rescheduled"}},
      {"registry", "Registry",
       {"total_modules", "total_services", "total_registrations", "total_deregistrations", "total_lookups",
        "failed_operations", "avg_operation_time_us", "replication_lag_ms", "replication_errors"}},
      {"raft", "Raft",
       {"leader_elections", "current_term", "is_leader", "log_entries_committed", "log_entries_pending",
        "log_size_bytes", "avg_commit_latency_ms", "total_proposals", "failed_proposals"}},
      {"node", "Nodes", {"healthy_nodes", "unhealthy_nodes", "total_nodes", "nodes_with_modules"}},
  }};
  const json& metrics = member(reply, "metrics");
  std::vector<std::vector<std::string>> rows;
  for (const auto& group : kGroups) {
    const json& values = member(metrics, group.key);
    if (!values.is_object()) continue;
    // Starts from the preferred order and appends the names it lacks. For a reply with
    // `failed_requests`, `total_requests` and an unlisted `x`, the rows come out as
    // `total_requests`, `failed_requests`, `x`.
    std::vector<std::string> names(group.order.begin(), group.order.end());
    for (const auto& [name, value] : values.items()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Cleared only once a row has been added, so the group title lands on the first metric present
    // even when the preferred first one is missing from the reply.
    bool first = true;
    for (const auto& name : names) {
      if (!values.contains(name)) continue;
      const json& value = values.at(name);
      rows.push_back({first ? std::string(group.title) : std::string(), safe(name),
                      value.is_boolean() ? yes_no(value, "yes", "no") : text(value)});
      first = false;
    }
  }
  std::string out = format_table({"GROUP", "METRIC", "VALUE"}, rows);
  // The snapshot time is an object whose seconds are one member. If any level is missing the
  // lookup ends in null, `integer` gives nullopt and the line is left out.
  const json& secs = member(member(metrics, "timestamp"), "secs_since_epoch");
  if (const auto s = integer(secs)) out += fmt::format("\nTaken at {}\n", format_unix_seconds(*s));
  return out;
}

std::string format_node_labels(const json& reply) {
  std::string out;
  if (const json& node = member(reply, "node_id"); !node.is_null()) out += fmt::format("Node: {}\n\n", text(node));
  const json& labels = member(reply, "labels");
  // The node line is kept in front of this text, so the reader still sees which node has no
  // labels.
  if (!labels.is_object() || labels.empty()) return out + "No labels.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& [key, value] : labels.items()) rows.push_back({safe(key), text(value)});
  return out + format_table({"KEY", "VALUE"}, rows);
}

// Merges the reply's four lists into one row per name. The effective column is copied from the
// reply, not worked out from the other three, so it shows what the host reports.
std::string format_capabilities(std::string_view module, const json& reply) {
  const auto names_of = [&](std::string_view key) {
    // A set drops duplicates and sorts the names, which gives the rows their order. Items that are
    // not strings are skipped.
    std::set<std::string> names;
    const json& list = member(reply, key);
    if (list.is_array()) {
      for (const auto& item : list) {
        if (item.is_string()) names.insert(safe(item.get_ref<const std::string&>()));
      }
    }
    return names;
  };
  const auto base = names_of("base_capabilities");
  const auto granted = names_of("granted");
  const auto revoked = names_of("revoked");
  const auto effective = names_of("effective");
  std::set<std::string> all;
  // The union keeps a name that appears in one list alone. A capability declared and revoked, but
  // no longer effective, gives the row "yes, -, yes, -".
  for (const auto* set : {&base, &granted, &revoked, &effective}) all.insert(set->begin(), set->end());

  const json& expires = member(reply, "expires_at");
  std::string override_text = "none";
  // The expiry belongs to the override, so it is read only when something is granted or revoked;
  // otherwise the text stays "none" whatever `expires_at` holds.
  if (!granted.empty() || !revoked.empty()) override_text = expires.is_null() ? "never expires" : "expires " + seconds_cell(expires);
  std::string out = aligned({{"Module", safe(module)}, {"Override", override_text}});
  out += "\n";
  if (all.empty()) return out + "No capabilities.\n";
  const auto mark = [](const std::set<std::string>& set, const std::string& name) {
    return set.contains(name) ? std::string("yes") : std::string("-");
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& name : all) {
    rows.push_back({name, mark(base, name), mark(granted, name), mark(revoked, name), mark(effective, name)});
  }
  return out + format_table({"CAPABILITY", "DECLARED", "GRANTED", "REVOKED", "EFFECTIVE"}, rows);
}

namespace {

// One cell carries both state and time: "-" when not revoked, the time when it is known, and a
// plain "yes" when the policy is revoked without one.
std::string revoked_cell(const json& policy) {
  if (member(policy, "revoked") != true) return "-";
  const json& at = member(policy, "revoked_at");
  return at.is_null() ? std::string("yes") : seconds_cell(at);
}

// The key's 32 bytes as hex, from the array of integers the reply carries.
std::string public_key_cell(const json& bytes) {
  if (!bytes.is_array()) return text(bytes);
  std::vector<std::uint8_t> raw;
  for (const auto& b : bytes) {
    // A single item outside 0 to 255 makes the whole value print as it came, since a cast would
    // silently cut it to a byte and show a different key.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return text(bytes);
    raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return core::hex_encode(raw);
}

}  // namespace

std::string format_trust_policies(const json& reply) {
  const json& policies = member(reply, "policies");
  if (!policies.is_array() || policies.empty()) return "No trust policies.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : policies) {
    rows.push_back({text(member(p, "fingerprint")), text(member(p, "name")), text(member(p, "tier")),
                    text(member(p, "on_revoke")), seconds_cell(member(p, "added_at")), text(member(p, "added_by")),
                    seconds_cell(member(p, "expires_at")), revoked_cell(p)});
  }
  return format_table({"FINGERPRINT", "NAME", "TIER", "ON REVOKE", "ADDED", "ADDED BY", "EXPIRES", "REVOKED"}, rows);
}

// Unlike the table, this form has room for words: a missing expiry reads "never", and a revocation
// names who did it, as in "2030-01-02T03:04:05Z by node-2".
std::string format_trust_policy(const json& p) {
  std::string revoked = "no";
  if (member(p, "revoked") == true) {
    revoked = revoked_cell(p);
    if (const json& by = member(p, "revoked_by"); !by.is_null()) revoked += " by " + text(by);
  }
  return aligned({{"Fingerprint", text(member(p, "fingerprint"))},
                  {"Name", text(member(p, "name"))},
                  {"Public key", public_key_cell(member(p, "public_key"))},
                  {"Tier", text(member(p, "tier"))},
                  {"On revoke", text(member(p, "on_revoke"))},
                  {"Contact", text(member(p, "contact"))},
                  {"Added", seconds_cell(member(p, "added_at")) + " by " + text(member(p, "added_by"))},
                  {"Expires", member(p, "expires_at").is_null() ? "never" : seconds_cell(member(p, "expires_at"))},
                  {"Notes", text(member(p, "notes"))},
                  {"Revoked", revoked}});
}

std::string format_trust_audit(const json& reply) {
  const json& entries = member(reply, "entries");
  if (!entries.is_array() || entries.empty()) return "No trust audit entries.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries) {
    // Audit entries carry milliseconds, while the policies' own times are in seconds, so
    // `seconds_cell` would be wrong here by a factor of 1000.
    const auto at = integer(member(e, "timestamp"));
    rows.push_back({at ? format_unix_millis(*at) : text(member(e, "timestamp")), text(member(e, "operation")),
                    text(member(e, "fingerprint")), text(member(e, "performed_by")), text(member(e, "details"))});
  }
  return format_table({"TIME", "OPERATION", "FINGERPRINT", "BY", "DETAILS"}, rows);
}

// Takes what stands between the marker and the next closing parenthesis. In "not leader (leader:
// node-2)" the marker is 20 characters long, so the name runs from 20 up to 26. A missing
// parenthesis or an empty name gives nullopt.
std::optional<std::string> leader_in_refusal(std::string_view refusal) {
  static constexpr std::string_view kMarker = "not leader (leader: ";
  const auto at = refusal.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kMarker.size();
  const auto end = refusal.find(')', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return std::string(refusal.substr(start, end - start));
}

// Two wordings count: the one that names a leader and the one that does not. For the second,
// `leader_in_refusal` gives nullopt, so callers must not take a true result as a promise of a
// name.
bool is_not_leader_refusal(std::string_view refusal) {
  return leader_in_refusal(refusal).has_value() || refusal.find("this node is not the leader") != std::string_view::npos;
}

}  // namespace kyr::cli
