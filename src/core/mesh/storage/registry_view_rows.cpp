/*
 * Keeps the key/value rows behind the registry view in step with the commands of the log.
 * ViewRowWriter::apply picks a branch by the command's variant, builds the row key and the encoded
 * value, and goes through put, get and remove, which seal or open the value with the writer's key.
 * The decoders answer nullopt for bytes that are not exactly one whole record, and the callers
 * here treat such a row as holding nothing. No transaction is opened here: a branch that reads a
 * row and writes it back relies on the caller's.
 */
#include "core/mesh/storage/registry_view_rows.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/uuid.hpp"
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/types/binary_codec.hpp"
#include "core/types/log_entry_codec.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::mesh {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Row times are whole seconds; a proposal time before 1970 floors.
UnixSeconds seconds_of_ms(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1; }

// The deduced return type lets one helper serve put, get and list, whose results carry different
// value types.
auto db_fail(sqlite::SqliteError e) { return fail(db_error(std::move(e))); }

}  // namespace

// The node id is part of the key, so one service offered by the same module on two nodes has two
// rows.
std::string provider_row_key(std::string_view service, const ModuleId& module_id, std::string_view node_id) {
  // The log's texts are UTF-8 (its codec checks), so no replacement ever happens.
  return nlohmann::json::array({service, module_key(module_id), node_id})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Quoting keeps the parts apart: name "a" with version "1.0" gives ["a","1.0"], and a comma or
// quote inside a name cannot shift the border. The compact form is itself the stored key, so a
// change of spacing would miss rows already written.
std::string deployment_row_key(std::string_view name, std::string_view version) {
  return nlohmann::json::array({name, version}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text without an instance must give the same id each time. A random instance, as
// parse_module_key makes, would put each registration under a new row key.
ModuleId provider_module_id(std::string_view text) { return parse_module_id(text, MissingInstance::Empty); }

// Service "auth" gives the text "svc-auth", parsed by the same rule as a registration's text, so
// both sides arrive at one row key.
ModuleId unregistered_provider_module_id(std::string_view service) {
  return parse_module_id(fmt::format("svc-{}", service), MissingInstance::Empty);
}

Bytes encode_row_command(const KyrCommand& command) {
  ByteWriter out;
  // Only texts that are no UTF-8 fail, and the log never carries those.
  if (!encode_command(command, out)) return {};
  return std::move(out).take();
}

// Bytes left over after a command count as damage too, not only a command that fails to decode.
std::optional<KyrCommand> decode_row_command(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto command = decode_command(in);
  if (!command || in.remaining() != 0) return std::nullopt;
  return std::move(*command);
}

// Layout: registered time, updated time, then the command. decode_deployment_row reads in this
// order, so both must change together.
Bytes encode_deployment_row(const DeploymentRow& row) {
  ByteWriter out;
  out.put_zigzag(row.registered_at_ms);
  out.put_zigzag(row.last_updated_ms);
  // The record borrows the command codec for its name, version and config, also when an
  // UpdateModuleConfig made the row.
  KyrCommand command{KyrCommand::RegisterModuleWithConfig{row.module_name, row.module_version, row.deployment_config}};
  if (!encode_command(command, out)) return {};
  return std::move(out).take();
}

std::optional<DeploymentRow> decode_deployment_row(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto registered = in.get_zigzag();
  if (!registered) return std::nullopt;
  auto updated = in.get_zigzag();
  if (!updated) return std::nullopt;
  auto command = decode_command(in);
  if (!command || in.remaining() != 0) return std::nullopt;
  // A well-formed command of another variant is no deployment, so it is refused as well.
  auto* c = std::get_if<KyrCommand::RegisterModuleWithConfig>(&command->value);
  if (c == nullptr) return std::nullopt;
  return DeploymentRow{std::move(c->module_name), std::move(c->module_version), std::move(c->deployment_config),
                       *registered, *updated};
}

// An empty list is a valid row holding just the count 0, which is different from having no row.
Bytes encode_placement_row(const std::vector<std::string>& nodes) {
  ByteWriter out;
  out.put_varint(nodes.size());
  for (const auto& n : nodes) {
    if (!out.put_text(n)) return {};
  }
  return std::move(out).take();
}

std::optional<std::vector<std::string>> decode_placement_row(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto count = in.get_count();
  if (!count) return std::nullopt;
  std::vector<std::string> nodes;
  // The vector grows only by texts really read, so a count larger than the data ends at the first
  // failed get_text.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto n = in.get_text();
    if (!n) return std::nullopt;
    nodes.push_back(std::move(*n));
  }
  // More bytes than the count accounts for make the whole row unreadable.
  if (in.remaining() != 0) return std::nullopt;
  return nodes;
}

Bytes encode_node_row(std::int64_t marked_at_ms) {
  ByteWriter out;
  out.put_zigzag(marked_at_ms);
  return std::move(out).take();
}

std::optional<std::int64_t> decode_node_row(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto ms = in.get_zigzag();
  if (!ms || in.remaining() != 0) return std::nullopt;
  return *ms;
}

// Encryption comes first, so a failure there leaves the stored row untouched.
StorageResult<void> ViewRowWriter::put(std::string_view module, std::string_view row_key, const Bytes& value) {
  auto sealed = security::encrypt_value(key, value);
  if (!sealed) return fail(std::move(sealed.error()));
  // The row time comes from the log entry, not from this node's clock, so nodes applying one entry
  // store the same time: 1999 ms gives 1, -1 ms gives -1.
  if (auto ok = kv_put_row(c, module, row_key, *sealed, seconds_of_ms(now_ms)); !ok) return db_fail(std::move(ok.error()));
  return {};
}

StorageResult<void> ViewRowWriter::remove(std::string_view module, std::string_view row_key) {
  if (auto ok = kv_delete_row(c, module, row_key); !ok) return db_fail(std::move(ok.error()));
  return {};
}

// Three outcomes: an error, an empty optional for a missing row, or the clear value. A row that
// cannot be decrypted is an error, so apply stops instead of writing over it as if it were
// missing.
StorageResult<std::optional<Bytes>> ViewRowWriter::get(std::string_view module, std::string_view row_key) {
  auto row = kv_get_row(c, module, row_key, INT64_MIN);
  if (!row) return db_fail(std::move(row.error()));
  if (!*row) return std::optional<Bytes>{};
  auto clear = security::decrypt_value(key, **row);
  if (!clear) return fail(std::move(clear.error()));
  return std::optional<Bytes>(std::move(*clear));
}

StorageResult<std::vector<std::pair<std::string, Bytes>>> ViewRowWriter::list(std::string_view module) {
  std::vector<std::pair<std::string, Bytes>> out;
  auto stmt = c.cache.prepare(c.db, "SELECT key, value FROM kv_store WHERE module_id = ?1 ORDER BY key");
  if (!stmt) return db_fail(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, module); !ok) return db_fail(std::move(ok.error()));
  // The rows are copied out in full before any is decrypted. The caller gets a finished list and
  // may delete rows while walking it; one value that fails to decrypt fails the whole list.
  std::vector<std::pair<std::string, Bytes>> sealed;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return db_fail(std::move(row.error()));
    if (!*row) break;
    sealed.emplace_back((*stmt)->column_text(0), (*stmt)->column_blob(1));
  }
  for (auto& [k, v] : sealed) {
    auto clear = security::decrypt_value(key, v);
    if (!clear) return fail(std::move(clear.error()));
    out.emplace_back(std::move(k), std::move(*clear));
  }
  return out;
}

StorageResult<void> ViewRowWriter::forget_module(const ModuleId& id) {
  return forget_module_rows(module_key(id), [&id](const ModuleId& owner) { return owner == id; });
}

// The key text is not parsed back into an id, because parse_module_key invents an instance when
// there is none. Each owner is turned into key text instead and the texts are compared.
StorageResult<void> ViewRowWriter::forget_module_key(std::string_view registry_key) {
  return forget_module_rows(registry_key,
                            [registry_key](const ModuleId& owner) { return module_key(owner) == registry_key; });
}

StorageResult<void> ViewRowWriter::forget_module_rows(std::string_view registry_key,
                                                      const std::function<bool(const ModuleId&)>& owns) {
  if (auto ok = remove(kPlacementsModule, registry_key); !ok) return ok;
  // Subscription rows are keyed by subscription id, so the owning module is known only from the
  // decrypted command and every row has to be read.
  auto subscriptions = list(kSubscriptionsModule);
  if (!subscriptions) return fail(std::move(subscriptions.error()));
  for (const auto& [row_key, value] : *subscriptions) {
    auto command = decode_row_command(value);
    const auto* sub = command ? std::get_if<KyrCommand::RegisterEventSubscription>(&command->value) : nullptr;
    // Rows that do not decode, or hold another command, have no known owner and stay.
    if (sub != nullptr && owns(sub->metadata.module_id)) {
      if (auto ok = remove(kSubscriptionsModule, row_key); !ok) return ok;
    }
  }
  return {};
}

StorageResult<void> ViewRowWriter::apply(const KyrCommand& command) {
  using C = KyrCommand;
  if (const auto* c = std::get_if<C::RegisterModule>(&command.value)) {
    // With no target nodes the module is placed on node_id alone. The conditional yields a
    // temporary vector, which the const reference keeps alive.
    const auto& nodes = c->target_nodes.empty() ? std::vector<std::string>{c->node_id} : c->target_nodes;
    return put(kPlacementsModule, module_key(c->module_id), encode_placement_row(nodes));
  }
  if (const auto* c = std::get_if<C::BulkRegisterModules>(&command.value)) {
    // Bulk registration adds a node where RegisterModule replaces the list: stored [n1] with node
    // n2 becomes [n1, n2], and applying n2 again changes nothing. An unreadable row starts from an
    // empty list.
    for (const auto& e : c->modules) {
      const std::string k = module_key(e.module_id);
      auto stored = get(kPlacementsModule, k);
      if (!stored) return fail(std::move(stored.error()));
      std::vector<std::string> nodes;
      if (*stored) nodes = decode_placement_row(**stored).value_or(std::vector<std::string>{});
      if (std::find(nodes.begin(), nodes.end(), c->node_id) == nodes.end()) nodes.push_back(c->node_id);
      if (auto ok = put(kPlacementsModule, k, encode_placement_row(nodes)); !ok) return ok;
    }
    return {};
  }
  if (const auto* c = std::get_if<C::UpdateModule>(&command.value)) {
    // The update rewrites the registry row under a node named "update"; the module's
    // placements stay what they were, none when it had none.
    const std::string k = module_key(c->module_id);
    auto stored = get(kPlacementsModule, k);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return {};
    // The empty list is stored on purpose as a row, so a later update finds it and returns early.
    return put(kPlacementsModule, k, encode_placement_row({}));
  }
  if (const auto* c = std::get_if<C::ReplaceModulePlacement>(&command.value)) {
    const std::string k = module_key(c->module_id);
    auto stored = get(kPlacementsModule, k);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return {};
    auto nodes = decode_placement_row(**stored).value_or(std::vector<std::string>{});
    // The new node only ever takes the place of a listed one: [n1, n2] with n1 failed and n3 new
    // becomes [n2, n3], while a failed node that is not listed leaves the row as it is.
    if (std::erase(nodes, c->failed_node_id) == 0) return {};
    nodes.push_back(c->new_node_id);
    return put(kPlacementsModule, k, encode_placement_row(nodes));
  }
  if (const auto* c = std::get_if<C::RemoveModule>(&command.value)) return forget_module(c->module_id);
  if (const auto* c = std::get_if<C::RegisterEventSubscription>(&command.value)) {
    // The whole command is the value, since forget_module_rows needs the module id inside it.
    return put(kSubscriptionsModule, Uuid(c->subscription_id).to_string(), encode_row_command(command));
  }
  if (const auto* c = std::get_if<C::UnregisterEventSubscription>(&command.value)) {
    return remove(kSubscriptionsModule, Uuid(c->subscription_id).to_string());
  }
  if (const auto* c = std::get_if<C::RegisterModuleWithConfig>(&command.value)) {
    // Registering again restarts both times; only UpdateModuleConfig carries the first one over.
    DeploymentRow row{c->module_name, c->module_version, c->deployment_config, now_ms, now_ms};
    return put(kDeploymentsModule, deployment_row_key(c->module_name, c->module_version), encode_deployment_row(row));
  }
  if (const auto* c = std::get_if<C::UpdateModuleConfig>(&command.value)) {
    const std::string k = deployment_row_key(c->module_name, c->module_version);
    auto stored = get(kDeploymentsModule, k);
    if (!stored) return fail(std::move(stored.error()));
    DeploymentRow row{c->module_name, c->module_version, c->deployment_config, now_ms, now_ms};
    if (*stored) {
      // Registered at 1000 and updated at 5000 gives 1000 and 5000. Without a readable earlier row
      // both times are now_ms.
      if (auto earlier = decode_deployment_row(**stored)) row.registered_at_ms = earlier->registered_at_ms;
    }
    return put(kDeploymentsModule, k, encode_deployment_row(row));
  }
  if (const auto* c = std::get_if<C::RegisterServiceProvider>(&command.value)) {
    return put(kProvidersModule, provider_row_key(c->service_name, provider_module_id(c->module_id), c->node_id),
               encode_row_command(command));
  }
  if (const auto* c = std::get_if<C::UnregisterServiceProvider>(&command.value)) {
    return remove(kProvidersModule,
                  provider_row_key(c->service_name, unregistered_provider_module_id(c->service_name), c->node_id));
  }
  if (const auto* c = std::get_if<C::MarkNodeHealthy>(&command.value)) {
    // Marking a healthy node again renews its time.
    return put(kNodesModule, c->node_id, encode_node_row(now_ms));
  }
  if (const auto* c = std::get_if<C::MarkNodeFailed>(&command.value)) return remove(kNodesModule, c->node_id);
  // Commands that keep no view record succeed without touching a row.
  return {};
}

}  // namespace kyr::core::mesh
