/*
 * Copies the operators' capability overrides from the replicated storage into the grants the host
 * consults. One read at start fills the modules that have rows, and later reads each replace a
 * single module's rows as a whole. Reads can overlap, so each draws a ticket from the shared
 * grants before it touches the storage and hands it back with the result, which lets a late, older
 * read be told from a newer one.
 */
#include "host/startup/operator_grants_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "core/log/log.hpp"
#include "core/mesh/storage/capability_override_rows.hpp"

namespace kyr::host {
namespace {

constexpr std::string_view kTarget = "kyr_host::capabilities";

core::OperatorGrant grant_of(core::mesh::CapabilityOverride value) {
  return core::OperatorGrant{std::move(value.grants), std::move(value.revokes), value.expires_at};
}

using ModuleRows = std::vector<std::pair<std::optional<std::string>, core::OperatorGrant>>;

// The parameters are taken by value because the coroutine runs detached: the shared pointers and
// the name must live on after refresh_operator_grants has returned.
boost::asio::awaitable<void> refresh(std::shared_ptr<core::mesh::SqliteStorage> storage,
                                     std::shared_ptr<core::OperatorGrants> grants, std::string module_name,
                                     std::uint64_t ticket) {
  auto rows = co_await core::mesh::list_capability_overrides(*storage, module_name);
  if (!rows) {
    // Safer to act on none than on stale ones: a revoke must take effect.
    KYR_LOG_WARN(kTarget, "Failed to read capability overrides; the module keeps no operator grant",
                 {{"module", module_name}, {"error", rows.error().to_string()}});
    grants->replace_module(module_name, {}, ticket);
    co_return;
  }
  ModuleRows found;
  for (auto& row : *rows) found.emplace_back(std::move(row.module_version), grant_of(std::move(row.value)));
  // An empty result is handed over too: that is how removing a module's last override takes its
  // grants away.
  grants->replace_module(module_name, std::move(found), ticket);
}

}  // namespace

boost::asio::awaitable<void> load_operator_grants(core::mesh::SqliteStorage& storage, core::OperatorGrants& grants) {
  // Drawn before the read, so a refresh that starts while this one waits gets a later ticket and
  // its newer rows are kept.
  const auto ticket = grants.next_ticket();
  auto rows = co_await core::mesh::list_capability_overrides(storage, std::nullopt);
  if (!rows) {
    KYR_LOG_WARN(kTarget, "Failed to read capability overrides; modules keep no operator grant",
                 {{"error", rows.error().to_string()}});
    co_return;
  }
  std::map<std::string, ModuleRows> by_module;
  for (auto& row : *rows) {
    by_module[row.module_name].emplace_back(std::move(row.module_version), grant_of(std::move(row.value)));
  }
  for (auto& [name, module_rows] : by_module) grants.replace_module(name, std::move(module_rows), ticket);
}

void refresh_operator_grants(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<core::mesh::SqliteStorage> storage,
                             std::shared_ptr<core::OperatorGrants> grants, std::string module_name) {
  // Drawn in the caller and not in the coroutine, so tickets follow the order of the changes. If
  // the second of two refreshes finishes first, the first one's older rows do not replace its
  // result.
  const auto ticket = grants->next_ticket();
  boost::asio::co_spawn(executor, refresh(std::move(storage), std::move(grants), std::move(module_name), ticket),
                        boost::asio::detached);
}

}  // namespace kyr::host
