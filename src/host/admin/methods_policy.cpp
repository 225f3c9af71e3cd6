// The methods that write policy into the mesh or read it back: raw command proposal,
// the signing-key trust queries, capability overrides and node labels. Each reaches
// the node only through the cluster interface.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include "core/async/blocking_pool.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/storage/capability_override_rows.hpp"
#include "core/mesh/storage/node_audit.hpp"
#include "core/mesh/storage/trust_policy_rows.hpp"
#include "core/types/kyr_command_json.hpp"
#include "core/types/trust_records_json.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/admin/command_actor.hpp"
#include "host/node_labels.hpp"

namespace kyr::host::admin {

namespace {

// The "{}" in the two audit texts below takes the reason. They are passed as plain string views,
// so their single placeholder is not checked at compile time.
constexpr std::string_view kNoNodes = "Mesh cluster has no available nodes";
constexpr std::string_view kNoStorage = "mesh storage not available on this node";
constexpr std::string_view kLabelsStandalone = "Mesh not available (standalone mode)";
constexpr std::string_view kNoLabelNode = "No mesh node available";
constexpr std::string_view kAuditSetFailure = "Failed to emit audit for label set: {}";
constexpr std::string_view kAuditRemoveFailure = "Failed to emit audit for label removal: {}";

// What an operator may put straight into the log. The other commands are written by the
// host's own code paths, which check them: a raw KvPut could replace the session
// secret, a raw AddOperator could make its sender an operator of the cluster.
constexpr std::array<std::string_view, 7> kProposable = {
    "AddTrustPolicy",  "UpdateTrustPolicy", "RevokeTrustPolicy", "AddAnnotation",
    "UpdateAnnotation", "RemoveAnnotation", "MarkNodeHealthy"};

// The client write's failure text, or nothing when the state machine took it.
// `no_raft` is set when the node has no engine (answered before any write).
struct WriteOutcome {
  // Empty means the command was applied. Callers test no_raft first and then this field.
  std::optional<std::string> failure;
  // Set only together with failure, which is why callers dereference failure without a check when
  // this is true.
  bool no_raft = false;
};

// Folds two layers of failure into one outcome: the write itself may fail, or it may go through
// and the state machine may refuse the command. Callers need no knowledge of the mesh's error
// types.
boost::asio::awaitable<WriteOutcome> write_command(core::mesh::RuntimeMesh& node, core::KyrCommand command) {
  auto written = co_await node.client_write(std::move(command));
  if (!written) {
    const auto& error = written.error();
    // The Configuration kind is taken as the sign that no engine exists. The handlers return that
    // text unchanged and unlogged, while other failures get a prefix and an error entry.
    if (error.kind() == core::mesh::MeshError::Kind::Configuration) co_return WriteOutcome{error.message(), true};
    co_return WriteOutcome{error.message(), false};
  }
  // A write that returns a value is not yet a success; without this check a refused command would
  // be answered as done.
  if (const auto* refused = std::get_if<core::mesh::CommandResponse::Error>(&written->value)) {
    co_return WriteOutcome{fmt::format("State machine error: {}", refused->text), false};
  }
  co_return WriteOutcome{};
}

// The "capabilities" array of a grant or revoke; the error text otherwise.
std::variant<std::vector<std::string>, std::string> capabilities_param(const Json& request) {
  // The variant's string alternative is the error and the vector is the result. An empty array is
  // refused here, so a grant or revoke always carries at least one capability.
  const auto it = request.find("capabilities");
  if (it == request.end()) return std::string("Missing 'capabilities' parameter");
  if (!it->is_array()) return std::string("capabilities must be an array");
  if (it->empty()) return std::string("capabilities array cannot be empty");
  std::vector<std::string> out;
  for (const auto& element : *it) {
    // One element of another type rejects the whole array, so no partial list is granted or
    // revoked.
    if (!element.is_string()) return std::string("capabilities array must contain strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// "name@version" at the first "@"; without one, no version.
std::pair<std::string, std::optional<std::string>> split_module_name(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  // Parsed non-negative integers are stored as unsigned, so the signed branch serves values built
  // in code. A number such as 5.0 is a float to the parser and gives nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Selects the texts, the parameter checks and the command inside capability_method, which serves
// all three operations.
enum class CapabilityChange { Grant, Revoke, Clear };

// failed is a format string with one placeholder for the reason; method and done are logged as
// they stand.
struct ChangeTexts {
  std::string_view method;
  std::string_view failed;
  std::string_view done;
};

// Each case returns directly; the return after the switch covers a value outside the enumerators,
// so the function cannot end without a result.
ChangeTexts texts_of(CapabilityChange change) {
  switch (change) {
    case CapabilityChange::Grant:
      return {"capabilityGrant", "Failed to grant capabilities: {}", "Capability grant successful"};
    case CapabilityChange::Revoke:
      return {"capabilityRevoke", "Failed to revoke capabilities: {}", "Capability revoke successful"};
    case CapabilityChange::Clear:
      return {"capabilityClear", "Failed to clear capability overrides: {}", "Capability clear successful"};
  }
  return {"capabilityClear", "Failed to clear capability overrides: {}", "Capability clear successful"};
}

// Only a trailing star counts: "net.*" and "*" are wildcards, "net.*.read" is not.
bool is_wildcard(const std::string& capability) { return capability.ends_with('*'); }

// Shared path of grant, revoke and clear: check the parameters, build one command with the
// session's key as actor, then write it through the first mesh node. Nothing is written until all
// parameters have passed.
boost::asio::awaitable<Json> capability_method(const Json& request, const AdminSession& session, Context context,
                                               CapabilityChange change) {
  const auto texts = texts_of(change);
  KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Handling {} RPC", texts.method));
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto module_name = string_param(request, "module_name");
  if (!module_name) co_return error_reply("Missing 'module_name' parameter");
  auto [name, version] = split_module_name(*module_name);
  std::vector<std::string> capabilities;
  // A clear is addressed by name and version alone, so a "capabilities" value in its request is
  // not read and the list stays empty.
  if (change != CapabilityChange::Clear) {
    auto caps = capabilities_param(request);
    if (auto* text = std::get_if<std::string>(&caps)) co_return error_reply(*text);
    capabilities = std::move(std::get<std::vector<std::string>>(caps));
  }
  std::optional<std::int64_t> expires_at;
  // The wildcard rule and the expiry apply to grants only. Revoke and clear skip both, and their
  // commands have no expiry field.
  if (change == CapabilityChange::Grant) {
    // A wildcard grant opens every capability below it: an Admin's decision.
    const bool wildcard = std::any_of(capabilities.begin(), capabilities.end(), is_wildcard);
    // Roles are compared by order, so this depends on Admin ranking above every role that must be
    // refused. One wildcard in the list is enough to refuse the entire grant.
    if (wildcard && session.role < core::Role::Admin) {
      co_return error_reply("Granting wildcard capabilities requires Admin");
    }
    // The parameter is a duration in seconds from now, and the command stores an absolute time. At
    // 1,700,000,000 an "expires" of 3600 becomes 1,700,003,600.
    if (const auto expires = non_negative_integer(request, "expires")) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // A clock set before the epoch counts as 0, since a negative value would turn into a huge
      // unsigned one.
      const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
      // Compares by subtraction because adding first could pass the signed range. base never
      // exceeds kMax, so the subtraction cannot wrap, and the sum below fits the signed type.
      if (*expires > kMax - base) co_return error_reply("Invalid 'expires' parameter: out of range");
      expires_at = static_cast<std::int64_t>(base + *expires);
    }
  }
  // The actor comes from the session's public key and not from the request, so a caller cannot
  // name someone else as the author of the change.
  auto actor = operator_actor(session.public_key);
  core::KyrCommand command;
  // Only one branch runs, so each may move the capabilities and the actor out. After this switch
  // neither variable may be read again.
  switch (change) {
    case CapabilityChange::Grant:
      command.value = core::KyrCommand::GrantCapabilities{name, version, std::move(capabilities), expires_at,
                                                          std::move(actor)};
      break;
    case CapabilityChange::Revoke:
      command.value = core::KyrCommand::RevokeCapabilities{name, version, std::move(capabilities), std::move(actor)};
      break;
    case CapabilityChange::Clear:
      command.value = core::KyrCommand::ClearCapabilityOverrides{name, version, std::move(actor)};
      break;
  }
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto outcome = co_await write_command(*node, std::move(command));
  // Must be tested before the general failure below, because failure is set in this case too and
  // would otherwise be logged and prefixed.
  if (outcome.no_raft) co_return error_reply(*outcome.failure);
  if (outcome.failure) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format(fmt::runtime(texts.failed), *outcome.failure));
    co_return error_reply(fmt::format("Command failed: {}", *outcome.failure));
  }
  KYR_LOG_INFO(kAdminServiceTarget, std::string(texts.done));
  co_return success_reply();
}

// A policy as the replies show it; absent values are null.
Json policy_json(const core::TrustPolicy& p) {
  // Both arms are wrapped in Json so that the conditional has one type; an absent value becomes
  // null and its key stays in the object.
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  // Shared by the list and the single lookup, so both show a policy with the same keys. Enum
  // fields go out as their names, not as numbers.
  return Json{{"added_at", p.added_at},
              {"added_by", p.added_by},
              {"contact", optional_text(p.contact)},
              {"expires_at", optional_int(p.expires_at)},
              {"fingerprint", p.fingerprint},
              {"name", p.name},
              {"notes", optional_text(p.notes)},
              {"on_revoke", core::on_revoke_policy_name(p.on_revoke)},
              {"public_key", p.public_key},
              {"revoked", p.revoked},
              {"revoked_at", optional_int(p.revoked_at)},
              {"revoked_by", optional_text(p.revoked_by)},
              {"tier", core::trust_tier_name(p.tier)}};
}

}  // namespace

// Decodes the command, checks its kind against the allowed list, stamps it with the session's key,
// and only then writes it. The refusal comes before a node is even looked up.
Reply propose_command(const Json& request, const AdminSession& session, Context context) {
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling proposeCommand RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  if (!request.is_object() || !request.contains("command")) co_return error_reply("Missing 'command' parameter");
  nlohmann::ordered_json value;
  try {
    // The deserializer takes the insertion-ordered JSON type, and going through text converts to
    // it. Invalid UTF-8 is replaced in the dump instead of throwing.
    value = nlohmann::ordered_json::parse(request.at("command").dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    co_return error_reply(fmt::format("Invalid command format: {}", e.what()));
  }
  auto command = core::deserialize_kyr_command(value);
  if (!command) {
    const auto error = command.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to deserialize command: {}", error));
    co_return error_reply(fmt::format("Invalid command format: {}", error));
  }
  const auto variant = command->name();
  // The name is taken from the decoded command, so the check covers what would really be written
  // and not a label in the request. A kind not in the list is refused, which means a newly added
  // command stays closed until it is listed.
  if (std::find(kProposable.begin(), kProposable.end(), variant) == kProposable.end()) {
    KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Refused proposeCommand of {}", variant));
    co_return error_reply(fmt::format("Command {} is not allowed through proposeCommand", variant));
  }
  // Stamping has to come before the write, since the stamped copy is what goes into the log. The
  // decoded command is moved from here and must not be used afterwards.
  auto stamped = stamp_command_actor(std::move(*command), operator_actor(session.public_key));
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto outcome = co_await write_command(*node, std::move(stamped));
  if (outcome.no_raft) co_return error_reply(*outcome.failure);
  if (outcome.failure) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to propose command: {}", *outcome.failure));
    co_return error_reply(fmt::format("Command proposal failed: {}", *outcome.failure));
  }
  co_return success_reply();
}

// Reads the policies from the storage of the first mesh node and proposes nothing. A filter that
// does not parse widens the result; it does not fail the request.
Reply query_trust_policies(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling queryTrustPolicies RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  // The tier is the JSON text of its name, as the table stores it; anything else
  // leaves the filter off.
  std::optional<core::TrustTier> tier;
  if (const auto text = string_param(request, "tier")) {
    if (auto parsed = core::record::from_json_text<core::TrustTier>(*text)) tier = *parsed;
  }
  // Only a JSON true shows revoked policies. The text "true" or the number 1 counts as false, and
  // the type test comes before get, which would throw on another type.
  const bool show_revoked = request.is_object() && request.contains("show_revoked") &&
                            request.at("show_revoked").is_boolean() && request.at("show_revoked").get<bool>();
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto storage = node->mesh_storage();
  // A node can exist without storage, so this is checked separately from the node itself.
  if (!storage) co_return error_reply(fmt::format("Query failed: {}", kNoStorage));
  auto policies = co_await core::mesh::query_trust_policies(*storage, show_revoked, tier);
  if (!policies) {
    const auto error = policies.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to query trust policies: {}", error));
    co_return error_reply(fmt::format("Query failed: {}", error));
  }
  Json list = Json::array();
  for (const auto& p : *policies) list.push_back(policy_json(p));
  co_return Json{{"error", nullptr}, {"policies", std::move(list)}, {"success", true}};
}

// Separates a failed lookup from an absent policy: a query failure has an error text, while a key
// with no policy gives "found" false with "error" and "policy" both null.
Reply get_trust_policy(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling getTrustPolicy RPC");
  if (!context->mesh_cluster) co_return Json{{"error", kMeshModeRequired}, {"found", false}};
  const auto key = string_param(request, "key");
  if (!key) co_return Json{{"error", "Missing 'key' parameter"}, {"found", false}};
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto storage = node->mesh_storage();
  if (!storage) co_return Json{{"error", fmt::format("Query failed: {}", kNoStorage)}, {"found", false}};
  auto found = co_await core::mesh::find_trust_policy(*storage, *key);
  if (!found) {
    const auto error = found.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to get trust policy: {}", error));
    co_return Json{{"error", fmt::format("Query failed: {}", error)}, {"found", false}};
  }
  // The outer result has already been checked, so this tests the inner optional, which is empty
  // when the query worked but matched nothing.
  if (!*found) co_return Json{{"error", nullptr}, {"found", false}, {"policy", nullptr}};
  co_return Json{{"error", nullptr}, {"found", true}, {"policy", policy_json(**found)}};
}

// Unlike the single policy lookup, the key is optional here: an absent one is passed to the query
// as an empty optional and does not end the request.
Reply query_trust_audit_log(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling queryTrustAuditLog RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto key = string_param(request, "key");
  // An absent, negative or non-integer limit becomes 50. An explicit 0 is passed on, and no upper
  // bound is applied here.
  const auto limit = non_negative_integer(request, "limit").value_or(50);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto storage = node->mesh_storage();
  if (!storage) co_return error_reply(fmt::format("Query failed: {}", kNoStorage));
  auto entries = co_await core::mesh::query_trust_audit_log(*storage, key, limit);
  if (!entries) {
    const auto error = entries.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to query audit log: {}", error));
    co_return error_reply(fmt::format("Query failed: {}", error));
  }
  Json list = Json::array();
  for (const auto& e : *entries) {
    // Each entry has the same six keys; missing details are written as null so that readers need
    // not test for the key.
    list.push_back(Json{{"details", e.details ? Json(*e.details) : Json(nullptr)},
                        {"fingerprint", e.fingerprint},
                        {"id", e.id},
                        {"operation", core::mesh::trust_audit_operation_name(e.operation)},
                        {"performed_by", e.performed_by},
                        {"timestamp", e.timestamp}});
  }
  co_return Json{{"entries", std::move(list)}, {"error", nullptr}, {"success", true}};
}

// Passes the session on because the wildcard check needs its role as well as its key.
Reply capability_grant(const Json& request, const AdminSession& session, Context context) {
  co_return co_await capability_method(request, session, std::move(context), CapabilityChange::Grant);
}

// Needs a non-empty "capabilities" array like a grant, but the Admin check on wildcards does not
// apply.
Reply capability_revoke(const Json& request, const AdminSession& session, Context context) {
  co_return co_await capability_method(request, session, std::move(context), CapabilityChange::Revoke);
}

// Needs only "module_name", and without a version the command carries none.
Reply capability_clear(const Json& request, const AdminSession& session, Context context) {
  co_return co_await capability_method(request, session, std::move(context), CapabilityChange::Clear);
}

// Computes the effective set from two sources: the capabilities the registry records for the
// module, and the override row in mesh storage. The reply shows both inputs next to the result, so
// a caller can see why a capability is present or absent.
Reply capability_list(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  KYR_LOG_DEBUG(kAdminServiceTarget, "Handling capabilityList RPC");
  if (!context->mesh_cluster) co_return error_reply(kMeshModeRequired);
  const auto module_name = string_param(request, "module_name");
  if (!module_name) co_return error_reply("Missing 'module_name' parameter");
  auto [name, version] = split_module_name(*module_name);
  if (!context->registry) co_return error_reply("Failed to query registry: registry unavailable");
  auto listed = co_await context->registry->list_modules();
  if (!listed) {
    const auto error = listed.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to list modules: {}", error));
    co_return error_reply(fmt::format("Failed to query registry: {}", error));
  }
  // Points into listed, which must stay unchanged while the pointer is used in the await below.
  // Without a version in the request, the first listed module with that name is taken.
  const core::ModuleId* found = nullptr;
  for (const auto& id : *listed) {
    if (id.name == name && (!version || id.version == *version)) {
      found = &id;
      break;
    }
  }
  // The version is shown only when the caller gave one, so the text names what was really searched
  // for.
  if (!found) co_return error_reply(fmt::format("Module '{}' not found in registry", version ? *module_name : name));
  auto caps = co_await context->registry->get_capabilities(*found);
  if (!caps) {
    const auto error = caps.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to get module capabilities: {}", error));
    co_return error_reply(fmt::format("Failed to query capabilities: {}", error));
  }
  // The module was listed a moment ago, but the registry was awaited in between and may no longer
  // have its capabilities, so the empty case is handled as not found.
  if (!*caps) co_return error_reply(fmt::format("Module '{}' not found in registry", *module_name));
  const auto base = (*caps)->provides;
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoNodes);
  auto storage = node->mesh_storage();
  if (!storage) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to query capability overrides: {}", kNoStorage));
    co_return error_reply(fmt::format("Failed to query overrides: {}", kNoStorage));
  }
  // The version goes on exactly as requested: plain "auth" looks up the row with no version, not
  // the version of the module found above.
  auto row = co_await core::mesh::get_capability_override(*storage, name, version);
  if (!row) {
    const auto error = row.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to query capability overrides: {}", error));
    co_return error_reply(fmt::format("Failed to query overrides: {}", error));
  }
  // Without a row, a default one with no grants and no revokes stands in, so the effective set is
  // the base set and no separate branch is needed.
  const auto override_row = row->value_or(core::mesh::CapabilityOverride{});
  // Grants are added first and revokes taken out last, so a revoke wins over both. Base a and b,
  // grant c, revokes b and c leave only a. The set also drops duplicates and sorts the result.
  std::set<std::string> effective(base.begin(), base.end());
  effective.insert(override_row.grants.begin(), override_row.grants.end());
  for (const auto& revoked : override_row.revokes) effective.erase(revoked);
  co_return Json{{"base_capabilities", base},
                 {"effective", std::vector<std::string>(effective.begin(), effective.end())},
                 {"error", nullptr},
                 {"expires_at", override_row.expires_at ? Json(*override_row.expires_at) : Json(nullptr)},
                 {"granted", override_row.grants},
                 {"revoked", override_row.revokes},
                 {"success", true}};
}

namespace {

// An empty object passes. Checking every value here lets the later conversion to a string map run
// without a type error.
bool strings_object(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// An empty array passes too, so a removal with no keys still goes through the whole path.
bool strings_array(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Saves take turns, and each writes the labels as they are when its turn comes: two
// changes racing cannot leave the file with the older set.
std::mutex label_save_mutex;

// Writes through the blocking pool when there is one, so file work does not hold up the
// coroutine's executor. It returns nothing: a failed save is logged, and the labels already
// changed in the node stay changed.
boost::asio::awaitable<void> persist_labels(const AdminContext& context, std::shared_ptr<core::mesh::RuntimeMesh> node) {
  // The closure owns a copy of the directory and a share of the node, so what it uses on a pool
  // thread does not depend on the caller's variables. The labels are not captured, because they
  // are read under the lock.
  auto save = [data_dir = context.data_dir, node]() -> core::ResultOf<void, std::string> {
    std::lock_guard lock(label_save_mutex);
    return save_node_labels(data_dir, node->labels_snapshot());
  };
  core::ResultOf<void, std::string> saved;
  if (context.blocking_pool != nullptr) {
    auto joined = co_await core::run_blocking(*context.blocking_pool, save);
    // joined fails when the pool could not deliver a result, and the value inside it is the
    // outcome of the save itself. Both become one text error for the log line below.
    saved = joined ? std::move(*joined) : core::fail(joined.error().to_string());
  } else {
    // Without a pool the save runs on the current thread and blocks it until the file is written.
    saved = save();
  }
  if (!saved) KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Failed to persist labels: {}", saved.error()));
}

// Persist, announce, audit; each failure is only logged.
boost::asio::awaitable<Json> after_label_change(const AdminSession& session, Context context,
                                                std::shared_ptr<core::mesh::RuntimeMesh> node, std::string operation,
                                                Json details, std::string_view audit_failure) {
  // Taken before the first await, so the audit entry and the reply agree with each other even if
  // another change comes in while this one is being saved. The saved file may be newer, since it
  // reads the labels again.
  const auto labels = node->labels_snapshot();
  co_await persist_labels(*context, node);
  co_await node->broadcast_label_update();
  const auto node_id = node->node_id();
  details["node_id"] = node_id;
  // The callers put these keys in with an empty object to ask for the current labels. Only the key
  // that is present is filled, so one function serves both kinds of audit entry.
  if (details.contains("labels_set")) details["labels_set"] = labels;
  if (details.contains("remaining_labels")) details["remaining_labels"] = labels;
  auto storage = node->mesh_storage();
  if (!storage) {
    // A node without storage loses the audit entry but not the change, which has already been
    // saved and broadcast.
    KYR_LOG_WARN(kAdminServiceTarget, fmt::format(fmt::runtime(audit_failure), kNoStorage));
  } else {
    auto audited = co_await core::mesh::record_node_audit(
        *storage, std::move(operation), node_id, session.public_key, std::nullopt,
        details.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!audited) KYR_LOG_WARN(kAdminServiceTarget, fmt::format(fmt::runtime(audit_failure), audited.error().to_string()));
  }
  // Always a success, because the change to the node's labels was made before this function was
  // called.
  co_return Json{{"labels", labels}, {"success", true}};
}

}  // namespace

// Reads the labels held by the first node, not the saved file, so the reply includes a change
// whose save failed.
Reply get_node_labels(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoLabelNode);
  co_return Json{{"labels", node->labels_snapshot()}, {"node_id", node->node_id()}, {"success", true}};
}

// Merges the given labels into the node's set, then leaves saving, broadcast and audit to
// after_label_change. All checks come before the merge, so a malformed request changes nothing.
Reply set_node_labels(const Json& request, const AdminSession& session, Context context) {
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoLabelNode);
  const auto it = request.find("labels");
  if (it == request.end()) co_return error_reply("Missing 'labels' object in request");
  if (!strings_object(*it)) co_return error_reply("Invalid 'labels' format: expected object with string values");
  // Cannot throw on a value's type, because strings_object has already accepted the same value.
  const auto update = it->get<std::map<std::string, std::string>>();
  // A refused merge returns at once, before anything is saved, announced or audited.
  if (auto merged = node->merge_labels(update); !merged) co_return error_reply(merged.error().to_string());
  // Named first: g++ 12 cannot take literal arrays into a coroutine call's frame.
  std::string operation = "node.labels_set";
  // The empty object is a placeholder that after_label_change replaces with the node's full label
  // set, not just the labels given in this request.
  Json details = {{"labels_set", Json::object()}};
  co_return co_await after_label_change(session, std::move(context), std::move(node), std::move(operation),
                                        std::move(details), kAuditSetFailure);
}

// Mirrors set_node_labels with an array of keys: check first, change the node, then run the shared
// follow-up. The reply carries the labels that are left.
Reply remove_node_labels(const Json& request, const AdminSession& session, Context context) {
  if (!context->mesh_cluster) co_return error_reply(kLabelsStandalone);
  auto node = co_await context->mesh_cluster->first_node();
  if (!node) co_return error_reply(kNoLabelNode);
  const auto it = request.find("keys");
  if (it == request.end()) co_return error_reply("Missing 'keys' array in request");
  if (!strings_array(*it)) co_return error_reply("Invalid 'keys' format: expected array of strings");
  const auto keys = it->get<std::vector<std::string>>();
  // An error from the node ends the request here with its own text, so the follow-up runs only
  // after an accepted removal.
  if (auto removed = node->remove_labels(keys); !removed) co_return error_reply(removed.error().to_string());
  std::string operation = "node.labels_remove";
  // "keys_removed" records the keys as requested, whether or not each was present.
  // "remaining_labels" is the placeholder filled in with the labels afterwards.
  Json details = {{"keys_removed", keys}, {"remaining_labels", Json::object()}};
  co_return co_await after_label_change(session, std::move(context), std::move(node), std::move(operation),
                                        std::move(details), kAuditRemoveFailure);
}

}  // namespace kyr::host::admin
