/*
 * Turns the parsed cluster, node, labels, caps and policy subcommands into JSON requests for the
 * host, sends them and prints the outcome. The constructor registers the subcommands and binds
 * their options to members; after CLI11 has parsed, chosen() tells whether one of them was given
 * and call() builds a ClusterCall, the verb together with its requests, from those members.
 * run_cluster_call() then sends the requests in order over the session and stops at the first
 * failure or refusal. Replies are matched to requests by position, and some output is taken from
 * the request itself, so the request shapes built in call() and the fields read in verb_text() and
 * verb_json() must change together.
 */
#include "cli/cluster_commands.hpp"

#include <charconv>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/bundle_tool.hpp"
#include "cli/cluster_format.hpp"
#include "cli/expiry_time.hpp"
#include "cli/kyr_command.hpp"
#include "cli/reply_format.hpp"
#include "core/formats/debug_format.hpp"
#include "core/security/trust_store.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/kyr_command_json.hpp"
#include "core/types/trust_policy.hpp"
#include "host/admin/command_actor.hpp"
#include "host/text.hpp"

namespace kyr::cli {

using nlohmann::json;

namespace {

// A non-negative whole number, as --expires and --limit take it.
std::optional<std::int64_t> whole_number(const std::string& text) {
  // from_chars takes no leading space or plus sign and reports overflow through ec. The end check
  // rejects trailing text: "30" gives 30, while "30s" stops at the s and gives nullopt, as do ""
  // and "-5".
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The tier as the host stores it, "Core" ... "Deprecated", whatever the letters' case.
std::optional<std::string> tier_name(const std::string& text) {
  // The result is the spelling from this table, not the user's: "vendor" gives "Vendor".
  // tier_value() compares names exactly, so it depends on this.
  static constexpr std::array<std::string_view, 4> kTiers{"Core", "Trusted", "Vendor", "Deprecated"};
  for (const auto tier : kTiers) {
    if (text.size() != tier.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Only ASCII letters are folded, so the comparison does not depend on the locale.
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = same && lower(text[i]) == lower(tier[i]);
    }
    if (same) return std::string(tier);
  }
  return std::nullopt;
}

// The revocation action as the host stores it, whatever the letters' case.
std::optional<core::OnRevokePolicy> on_revoke_policy(const std::string& text) {
  // The names to compare with come from the enum itself, so there is no second list of spellings
  // to keep in step; a new policy still has to be added to this loop to be accepted.
  for (const auto policy : {core::OnRevokePolicy::BlockFuture, core::OnRevokePolicy::Quarantine,
                            core::OnRevokePolicy::Terminate}) {
    const std::string_view name = core::on_revoke_policy_name(policy);
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = same && lower(text[i]) == lower(name[i]);
    }
    if (same) return policy;
  }
  return std::nullopt;
}

// The tier's enum from its stored name.
core::TrustTier tier_value(std::string_view name) {
  for (const auto tier : {core::TrustTier::Core, core::TrustTier::Trusted, core::TrustTier::Vendor,
                          core::TrustTier::Deprecated}) {
    if (core::trust_tier_name(tier) == name) return tier;
  }
  // An unmatched name falls back to Trusted rather than failing, so user input has to pass through
  // tier_name() first, which rejects unknown names.
  return core::TrustTier::Trusted;
}

// A proposeCommand request carrying `command` as the host reads commands.
TextResult<json> propose_request(const core::KyrCommand& command) {
  auto text = core::serialize_kyr_command(command);
  if (!text) return core::fail(fmt::format("Cannot write the command: {}", text.error().to_string()));
  // The serialized command is dumped and parsed again so that it becomes a nested value of the
  // request, not a string inside it; verb_text() and verb_json() later read fields out of it.
  return json{{"method", "proposeCommand"}, {"command", json::parse(text->dump())}};
}

// Joins words with a comma and a space: "a" and "b" give "a, b", and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Returns a reference into the request, which must outlive it. at() and get_ref() throw when
// "method" is missing or not a string, so each request built in call() carries one.
const std::string& method_of(const json& request) { return request.at("method").get_ref<const std::string&>(); }

// The leader to name beside a not-leader refusal: from its text, else from nodeStatus.
std::string leader_line(std::string_view refusal, OperatorSession& session) {
  std::optional<std::string> leader = leader_in_refusal(refusal);
  // The extra nodeStatus request is sent only when the refusal names no leader. If that call
  // fails, leader stays empty; if the reply has no string leader_id, it becomes "unknown". Both
  // end in the same "none known" line, so a failed lookup never hides the refusal already printed.
  if (!leader) {
    if (auto status = session.call(json{{"method", "nodeStatus"}}); status && status->is_object()) {
      const auto it = status->find("leader_id");
      leader = it != status->end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
    }
  }
  if (!leader || *leader == "unknown") return "Leader: none known (an election may be under way; try again shortly)\n";
  // The id comes from the host, so control characters are escaped before it reaches the terminal.
  return fmt::format("Leader: {} (run the command on its host)\n", core::escape_control_chars(*leader));
}

// `node leave` on a follower: leaving there removes nothing, and leaving on the leader
// would take the leader out; the removal of this node on the leader does it.
std::string leave_pointer(std::string_view refusal, OperatorSession& session) {
  std::optional<std::string> leader = leader_in_refusal(refusal);
  // Stands in the printed command when nodeStatus fails or has no node_id, so the hint still shows
  // which argument to give.
  std::string self = "<this node's id>";
  // Unlike in leader_line(), the status is requested even when the refusal names the leader,
  // because this node's own id is needed too. A leader taken from the refusal is kept over the one
  // in the status.
  if (auto status = session.call(json{{"method", "nodeStatus"}}); status && status->is_object()) {
    if (const auto it = status->find("node_id"); it != status->end() && it->is_string()) self = it->get<std::string>();
    if (!leader) {
      const auto it = status->find("leader_id");
      if (it != status->end() && it->is_string()) leader = it->get<std::string>();
    }
  }
  self = core::escape_control_chars(self);
  if (!leader || *leader == "unknown") {
    return fmt::format("To take {} out of the cluster, run `kyr node remove {}` on the leader's host once one is known\n",
                       self, self);
  }
  return fmt::format("To take {} out of the cluster, run `kyr node remove {}` on the leader {}'s host\n", self, self,
                     core::escape_control_chars(*leader));
}

// Builds the text shown without --json. It expects one accepted reply for each request, in request
// order; replies.at() and replies.back() rely on that, and run_cluster_call() calls it only after
// its loop has finished.
std::string verb_text(const ClusterCall& call, const std::vector<json>& replies) {
  const json& reply = replies.back();
  const json& first = call.requests.front();
  switch (call.verb) {
    // The positions follow the request order set in call(): nodeStatus, clusterInfo,
    // clusterHealth. Reordering them there would hand each formatter argument the wrong reply.
    case ClusterVerb::ClusterStatus: return format_cluster_status(replies.at(0), replies.at(1), replies.at(2));
    case ClusterVerb::ClusterValidate: return format_cluster_validation(reply);
    case ClusterVerb::ClusterMetrics: return format_cluster_metrics(reply);
    case ClusterVerb::NodeAdd:
    case ClusterVerb::NodeRemove:
    case ClusterVerb::NodeLeave: {
      // The host's own message is preferred; a reply without a string "message" is printed whole
      // instead.
      const auto it = reply.find("message");
      return it != reply.end() && it->is_string() ? core::escape_control_chars(it->get<std::string>()) + "\n"
                                                   : format_reply(reply);
    }
    case ClusterVerb::LabelsGet:
    case ClusterVerb::LabelsSet:
    case ClusterVerb::LabelsRemove: return format_node_labels(reply);
    case ClusterVerb::CapsList: return format_capabilities(first.at("module_name").get<std::string>(), reply);
    case ClusterVerb::CapsGrant:
    case ClusterVerb::CapsRevoke: {
      // The sentence is built from the request, not from the reply. Granting a and b to echo with
      // --expires 60 prints "Granted a, b to echo for 60 s". A revoke request never carries
      // "expires", so it gets no duration.
      const bool grant = call.verb == ClusterVerb::CapsGrant;
      std::string out = fmt::format("{} {} {} {}", grant ? "Granted" : "Revoked",
                                    joined(first.at("capabilities").get<std::vector<std::string>>()),
                                    grant ? "to" : "from", first.at("module_name").get<std::string>());
      if (const auto it = first.find("expires"); it != first.end()) out += fmt::format(" for {} s", it->dump());
      return out + "\n";
    }
    case ClusterVerb::CapsClear:
      return fmt::format("Cleared the capability overrides of {}\n", first.at("module_name").get<std::string>());
    case ClusterVerb::PolicyList: return format_trust_policies(reply);
    // A reply without "policy" passes a null value on to the formatter instead of throwing from
    // at().
    case ClusterVerb::PolicyGet: return format_trust_policy(reply.contains("policy") ? reply.at("policy") : json());
    case ClusterVerb::PolicyAudit: return format_trust_audit(reply);
    case ClusterVerb::PolicyAdd:
    case ClusterVerb::PolicyRevoke: {
      // The command is read back from the request under the name of its variant, which depends on
      // whether a policy was added or revoked. The verb and the command inside the request must
      // agree, or at() throws.
      const json& command = first.at("command");
      const bool add = call.verb == ClusterVerb::PolicyAdd;
      const json& fingerprint = add ? command.at("AddTrustPolicy").at("policy").at("fingerprint")
                                    : command.at("RevokeTrustPolicy").at("fingerprint");
      return fmt::format("{} the trust policy of {}\n", add ? "Added" : "Revoked", fingerprint.get<std::string>());
    }
  }
  return format_reply(reply);
}

// --json: the one reply as it came, or the replies of a composite verb by method.
std::string verb_json(const ClusterCall& call, const std::vector<json>& replies) {
  if (call.verb == ClusterVerb::PolicyAdd || call.verb == ClusterVerb::PolicyRevoke) {
    // The reply names no policy; the fingerprint the command carried is what a script wants.
    json out = replies.back();
    // This branch also runs for a refused proposal, since run_cluster_call() prints the JSON
    // before the error; the fingerprint is then added beside the refusal.
    const json& command = call.requests.front().at("command");
    out["fingerprint"] = call.verb == ClusterVerb::PolicyAdd ? command.at("AddTrustPolicy").at("policy").at("fingerprint")
                                                             : command.at("RevokeTrustPolicy").at("fingerprint");
    return format_json(out);
  }
  if (call.requests.size() == 1) return format_json(replies.back());
  json out = json::object();
  // The loop runs over the replies, not the requests, because a composite call may be refused part
  // way. If clusterInfo is refused, the object holds nodeStatus and clusterInfo and has no
  // clusterHealth key. Methods within one call must differ, or a later reply would replace an
  // earlier one.
  for (std::size_t i = 0; i < replies.size(); ++i) out[method_of(call.requests[i])] = replies[i];
  return format_json(out);
}

}  // namespace

// CLI11 keeps references to the bound members and writes to them while parsing, so this object
// must stay at the same address until the parse is over. Several subcommands share a member, such
// as words_, key_, tier_ and expires_; that works because call() reads it for the one subcommand
// that was parsed. Values are checked in call(), not here.
ClusterCommands::ClusterCommands(CLI::App& app) {
  auto* cluster = app.add_subcommand("cluster", "The mesh cluster as this host's node sees it");
  // Makes a bare group name such as `kyr cluster` a parse error; exactly one subcommand must
  // follow.
  cluster->require_subcommand(1);
  sub_.cluster_status = cluster->add_subcommand("status", "This node, the leader, the members and the cluster's health");
  sub_.cluster_validate = cluster->add_subcommand("validate", "Check the cluster's state (fails when a check fails)");
  sub_.cluster_metrics = cluster->add_subcommand("metrics", "Routing, failover, registry, Raft and node counters");

  auto* node = app.add_subcommand("node", "Members of the cluster (run on the leader's host)");
  node->require_subcommand(1);
  sub_.node_add = node->add_subcommand("add", "Add a node: it joins as a learner and is promoted to voter");
  sub_.node_add->add_option("id", node_id_, "The node's id, e.g. node-2")->required();
  sub_.node_add->add_option("address", address_, "Its mesh transport address, host:port")->required();
  sub_.node_remove = node->add_subcommand("remove", "Remove a node from the cluster");
  sub_.node_remove->add_option("id", node_id_, "The node's id")->required();
  sub_.node_leave = node->add_subcommand("leave", "Take this host's node out of the cluster");

  auto* labels = app.add_subcommand("labels", "Labels of this host's node, which placement selects on");
  labels->require_subcommand(1);
  sub_.labels_get = labels->add_subcommand("get", "List the node's labels");
  sub_.labels_set = labels->add_subcommand("set", "Add or change labels");
  sub_.labels_set->add_option("labels", words_, "KEY=VALUE ...")->required();
  sub_.labels_remove = labels->add_subcommand("remove", "Remove labels");
  sub_.labels_remove->add_option("keys", words_, "KEY ...")->required();

  auto* caps = app.add_subcommand("caps", "Capability overrides of modules, beyond their manifests");
  caps->require_subcommand(1);
  const std::string module_help = "Module NAME (its module-wide override) or NAME@VERSION";
  sub_.caps_list = caps->add_subcommand("list", "Declared, granted, revoked and effective capabilities");
  sub_.caps_list->add_option("module", module_, module_help)->required();
  sub_.caps_grant = caps->add_subcommand("grant", "Grant capabilities");
  sub_.caps_grant->add_option("module", module_, module_help)->required();
  sub_.caps_grant->add_option("capabilities", words_, "CAPABILITY ...")->required();
  // The same member serves `policy add --expires`, which takes more forms. Here call() accepts
  // whole seconds only, so "1h" is refused for a grant.
  sub_.caps_grant->add_option("--expires", expires_, "Seconds until the override expires");
  sub_.caps_revoke = caps->add_subcommand("revoke", "Revoke capabilities");
  sub_.caps_revoke->add_option("module", module_, module_help)->required();
  sub_.caps_revoke->add_option("capabilities", words_, "CAPABILITY ...")->required();
  sub_.caps_clear = caps->add_subcommand("clear", "Delete the module's override");
  sub_.caps_clear->add_option("module", module_, module_help)->required();

  auto* policy = app.add_subcommand("policy", "Trust policies of module-signing keys");
  policy->require_subcommand(1);
  sub_.policy_list = policy->add_subcommand("list", "List the trust policies, newest first");
  sub_.policy_list->add_option("--tier", tier_, "Only this tier: Core, Trusted, Vendor or Deprecated");
  sub_.policy_list->add_flag("--revoked", revoked_, "List revoked policies too");
  sub_.policy_get = policy->add_subcommand("get", "One policy by fingerprint, fingerprint prefix or name prefix");
  // key_ means something different in each policy subcommand: a search text here, a fingerprint
  // for audit and revoke, and a public key or file name for add. Only call() knows which one
  // applies.
  sub_.policy_get->add_option("key", key_, "Fingerprint, its start, or the start of a name")->required();
  sub_.policy_audit = policy->add_subcommand("audit", "The trust policies' audit log, newest first");
  sub_.policy_audit->add_option("--key", key_, "Only the entries of this fingerprint");
  sub_.policy_audit->add_option("--limit", limit_, "At most this many entries; default 50");
  sub_.policy_add = policy->add_subcommand("add", "Trust a module-signing key (a policy for its fingerprint)");
  sub_.policy_add->add_option("--key", key_, "Its public key: 64 hex digits, or a file holding them")->required();
  sub_.policy_add->add_option("--name", name_, "Who or what the key is, shown in the listings")->required();
  sub_.policy_add->add_option("--tier", tier_, "Core, Trusted, Vendor or Deprecated; default Trusted");
  sub_.policy_add->add_option("--expires", expires_,
                              "When the policy ends: seconds from now (3600, 30s, 15m, 1h) or an RFC 3339 time");
  sub_.policy_add->add_option("--on-revoke", on_revoke_,
                              "What revoking does to modules signed with the key: BlockFuture (default), "
                              "Quarantine or Terminate");
  sub_.policy_add->add_option("--contact", contact_, "Contact of the key's holder");
  sub_.policy_add->add_option("--notes", notes_, "Free notes");
  sub_.policy_revoke = policy->add_subcommand("revoke", "Revoke the trust policy of a signing key");
  sub_.policy_revoke->add_option("fingerprint", key_, "The key's fingerprint, 64 hex digits (kyr policy list)")
      ->required();
}

// True when one of the subcommands registered here was parsed. The list is written out by hand: a
// new subcommand has to be added here as well as to the constructor and call(), or it would parse
// and yet count as not chosen.
bool ClusterCommands::chosen() const {
  for (const CLI::App* sub :
       {sub_.cluster_status, sub_.cluster_validate, sub_.cluster_metrics, sub_.node_add, sub_.node_remove,
        sub_.node_leave, sub_.labels_get, sub_.labels_set, sub_.labels_remove, sub_.caps_list, sub_.caps_grant,
        sub_.caps_revoke, sub_.caps_clear, sub_.policy_list, sub_.policy_get, sub_.policy_audit, sub_.policy_add,
        sub_.policy_revoke}) {
    if (sub->parsed()) return true;
  }
  return false;
}

// Builds the requests for the parsed subcommand without contacting the host, so bad arguments fail
// before anything is sent. The error is the text to show the user. Optional fields are left out of
// a request, not sent empty, when their option was not given.
TextResult<ClusterCall> ClusterCommands::call(const VerbContext& context) const {
  // Wraps a single request; verb_json() prints a call of this kind as the bare reply, without a
  // method key around it.
  const auto one = [](ClusterVerb verb, json request) { return ClusterCall{verb, {std::move(request)}}; };
  if (sub_.cluster_status->parsed()) {
    // All three replies are needed for one report. Their order is fixed by verb_text(), which
    // reads them by position.
    return ClusterCall{ClusterVerb::ClusterStatus,
                       {json{{"method", "nodeStatus"}}, json{{"method", "clusterInfo"}}, json{{"method", "clusterHealth"}}}};
  }
  if (sub_.cluster_validate->parsed()) return one(ClusterVerb::ClusterValidate, {{"method", "clusterValidate"}});
  if (sub_.cluster_metrics->parsed()) return one(ClusterVerb::ClusterMetrics, {{"method", "clusterMetrics"}});
  if (sub_.node_add->parsed()) {
    return one(ClusterVerb::NodeAdd, {{"method", "addNode"}, {"node_id", node_id_}, {"address", address_}});
  }
  if (sub_.node_remove->parsed()) return one(ClusterVerb::NodeRemove, {{"method", "removeNode"}, {"node_id", node_id_}});
  if (sub_.node_leave->parsed()) return one(ClusterVerb::NodeLeave, {{"method", "nodeLeave"}});
  if (sub_.labels_get->parsed()) return one(ClusterVerb::LabelsGet, {{"method", "getNodeLabels"}});
  if (sub_.labels_set->parsed()) {
    json labels = json::object();
    for (const auto& pair : words_) {
      // The split is at the first equals sign, so a value may contain more of them: "path=a=b"
      // gives the key path with the value "a=b". "zone=" gives an empty value, and when a key is
      // repeated the last value wins.
      const auto eq = pair.find('=');
      if (eq == std::string::npos) return core::fail(fmt::format("A label is KEY=VALUE, got '{}'", pair));
      labels[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return one(ClusterVerb::LabelsSet, {{"method", "setNodeLabels"}, {"labels", std::move(labels)}});
  }
  if (sub_.labels_remove->parsed()) return one(ClusterVerb::LabelsRemove, {{"method", "removeNodeLabels"}, {"keys", words_}});
  if (sub_.caps_list->parsed()) return one(ClusterVerb::CapsList, {{"method", "capabilityList"}, {"module_name", module_}});
  if (sub_.caps_grant->parsed()) {
    json request{{"method", "capabilityGrant"}, {"module_name", module_}, {"capabilities", words_}};
    // count() tells an option that was not given from one given with an empty value: the first
    // leaves "expires" out of the request, the second is refused by whole_number(). Zero is
    // accepted and sent.
    if (sub_.caps_grant->count("--expires") > 0) {
      const auto seconds = whole_number(expires_);
      if (!seconds) return core::fail(fmt::format("--expires needs a whole number of seconds, got '{}'", expires_));
      request["expires"] = *seconds;
    }
    return one(ClusterVerb::CapsGrant, std::move(request));
  }
  if (sub_.caps_revoke->parsed()) {
    return one(ClusterVerb::CapsRevoke,
               {{"method", "capabilityRevoke"}, {"module_name", module_}, {"capabilities", words_}});
  }
  if (sub_.caps_clear->parsed()) return one(ClusterVerb::CapsClear, {{"method", "capabilityClear"}, {"module_name", module_}});
  if (sub_.policy_list->parsed()) {
    json request{{"method", "queryTrustPolicies"}};
    if (sub_.policy_list->count("--tier") > 0) {
      const auto tier = tier_name(tier_);
      if (!tier) return core::fail(fmt::format("--tier is Core, Trusted, Vendor or Deprecated, got '{}'", tier_));
      // The host reads the tier as JSON text: the name in double quotes.
      request["tier"] = json(*tier).dump();
    }
    if (revoked_) request["show_revoked"] = true;
    return one(ClusterVerb::PolicyList, std::move(request));
  }
  if (sub_.policy_get->parsed()) return one(ClusterVerb::PolicyGet, {{"method", "getTrustPolicy"}, {"key", key_}});
  if (sub_.policy_audit->parsed()) {
    json request{{"method", "queryTrustAuditLog"}};
    if (sub_.policy_audit->count("--key") > 0) request["key"] = key_;
    // No limit is filled in here when the option is absent, so the default named in the help text
    // has to be applied by the host.
    if (sub_.policy_audit->count("--limit") > 0) {
      const auto limit = whole_number(limit_);
      if (!limit) return core::fail(fmt::format("--limit needs a whole number, got '{}'", limit_));
      request["limit"] = *limit;
    }
    return one(ClusterVerb::PolicyAudit, std::move(request));
  }
  if (sub_.policy_add->parsed() || sub_.policy_revoke->parsed()) {
    // Both proposals record who made them, so without an operator key they stop here, with the
    // reason the context carries for its absence. The other verbs do not look at the key.
    if (context.operator_key.empty()) return core::fail(context.identity_problem);
    const std::string operator_name = host::admin::operator_actor(context.operator_key).name;
    core::KyrCommand command;
    if (sub_.policy_revoke->parsed()) {
      // A fingerprint has the same form as a public key, 64 hex digits, so the key parser reads it
      // too. Unlike `policy get`, a prefix is not enough to revoke.
      const auto fingerprint = host::parse_public_key_hex(key_);
      if (!fingerprint) return core::fail(fmt::format("A key fingerprint is 64 hex digits (kyr policy list), got '{}'", key_));
      command.value = core::KyrCommand::RevokeTrustPolicy{*fingerprint, operator_name};
    } else {
      auto key = read_public_key(key_, "--key");
      if (!key) return core::fail(std::move(key.error()));
      core::TrustPolicy policy;
      policy.public_key = *key;
      // The fingerprint is computed from the key just read and never taken from the user, so the
      // two in one policy always belong together.
      policy.fingerprint = core::security::key_fingerprint(*key);
      policy.name = name_;
      // The default is set explicitly and replaced only when --tier was given. on_revoke, contact,
      // notes and expires_at instead keep the initial values of TrustPolicy when their options are
      // absent.
      policy.tier = core::TrustTier::Trusted;
      if (sub_.policy_add->count("--tier") > 0) {
        const auto tier = tier_name(tier_);
        if (!tier) return core::fail(fmt::format("--tier is Core, Trusted, Vendor or Deprecated, got '{}'", tier_));
        // tier_name() has already accepted the text, so the fallback in tier_value() is not what
        // decides the tier of a mistyped name.
        policy.tier = tier_value(*tier);
      }
      if (sub_.policy_add->count("--on-revoke") > 0) {
        const auto action = on_revoke_policy(on_revoke_);
        if (!action) {
          return core::fail(fmt::format("--on-revoke is BlockFuture, Quarantine or Terminate, got '{}'", on_revoke_));
        }
        policy.on_revoke = *action;
      }
      if (sub_.policy_add->count("--contact") > 0) policy.contact = contact_;
      if (sub_.policy_add->count("--notes") > 0) policy.notes = notes_;
      if (sub_.policy_add->count("--expires") > 0) {
        // The same context.now is the base for a relative expiry and the added_at stamp below, so
        // both times come from one clock reading.
        auto at = parse_expiry(expires_, context.now);
        if (!at) return core::fail(std::move(at.error()));
        policy.expires_at = *at;
      }
      policy.added_at = context.now;
      policy.added_by = operator_name;
      command.value = core::KyrCommand::AddTrustPolicy{std::move(policy)};
    }
    auto request = propose_request(command);
    if (!request) return core::fail(std::move(request.error()));
    // The verb is chosen from the same subcommand as the command above; the output functions use
    // it to decide which command name to look up in the request.
    return one(sub_.policy_add->parsed() ? ClusterVerb::PolicyAdd : ClusterVerb::PolicyRevoke, std::move(*request));
  }
  // Reached when none of the subcommands was parsed, which a caller can rule out beforehand with
  // chosen().
  return core::fail(std::string("No cluster command given"));
}

// Sends the requests one after another and returns the exit code: kExitNoSession when a call
// itself fails, kExitFailed when the host refuses or validation fails, and kExitOk otherwise.
// Results go to io.out and errors to io.err, so a script can read the output on its own.
int run_cluster_call(const ClusterCall& call, OperatorSession& session, const CommandOutput& io) {
  std::vector<json> replies;
  for (const auto& request : call.requests) {
    auto reply = session.call(request);
    if (!reply) {
      // No reply came, so nothing is written to io.out, even with --json; replies to earlier
      // requests of the same call are dropped.
      io.err << "Error: " << reply.error() << "\n";
      return kExitNoSession;
    }
    // The reply is stored before it is checked, so that with --json a refused reply is still
    // printed in full.
    replies.push_back(std::move(*reply));
    std::optional<std::string> refusal = reply_refusal(replies.back());
    // For getTrustPolicy, a refusal whose "error" is null or absent is reported as no match, in
    // words that repeat the key that was searched for. A refusal with an error of its own keeps
    // its text.
    if (call.verb == ClusterVerb::PolicyGet && refusal && replies.back().value("error", json()).is_null()) {
      refusal = fmt::format("No trust policy matches '{}'", request.value("key", ""));
    }
    if (refusal) {
      if (io.json) io.out << verb_json(call, replies);
      io.err << "Error: " << core::escape_control_chars(*refusal, true) << "\n";
      if (is_not_leader_refusal(*refusal)) {
        // Both helpers may send nodeStatus on the same session, after the refusal was printed.
        // Leaving gets its own hint, because repeating `node leave` on the leader's host would
        // remove the leader instead of this node.
        io.err << (call.verb == ClusterVerb::NodeLeave ? leave_pointer(*refusal, session) : leader_line(*refusal, session));
      }
      return kExitFailed;
    }
  }
  // Reached only when every request was answered without a refusal, so replies and requests have
  // the same length here.
  io.out << (io.json ? verb_json(call, replies) : verb_text(call, replies));
  // A failed validation is an accepted reply, not a refusal, so the report is printed first and
  // the failure shows in the exit code and on io.err. This holds with --json too.
  if (call.verb == ClusterVerb::ClusterValidate && validation_failed(replies.back())) {
    io.err << "Error: the cluster did not pass validation\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kyr::cli
