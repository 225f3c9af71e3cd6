#include "host/reconcile/status_file.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

bool runs_here(const HostRuntime& host, const core::ModuleId& id) {
  for (const auto& provider : {host.native_runtime, host.process_provider, host.wasm_provider}) {
    if (provider && provider->has_module(id)) return true;
  }
  return false;
}

// The mesh interface tells leader from the rest only.
boost::asio::awaitable<std::string> raft_state(const HostRuntime& host) {
  if (!host.mesh_cluster) co_return "Standalone";
  auto node = co_await host.mesh_cluster->first_node();
  if (!node) co_return "Standalone";
  co_return (co_await node->is_leader()) ? "Leader" : "Follower";
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> write_status_snapshot(
    std::shared_ptr<HostRuntime> host, std::filesystem::path path, std::chrono::system_clock::time_point started_at,
    std::chrono::system_clock::time_point now) {
  const auto uptime = now > started_at ? std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count() : 0;
  auto listed = co_await host->registry->list_modules();
  if (!listed) co_return std::unexpected(fmt::format("Failed to list modules: {}", listed.error().to_string()));
  auto modules = nlohmann::ordered_json::array();
  for (const auto& id : *listed) {
    auto record = co_await host->registry->get_module(id);
    if (!record || !*record) continue;
    nlohmann::ordered_json entry;
    entry["id"] = id.to_string();
    entry["version"] = (*record)->version;
    entry["status"] = runs_here(*host, id) ? "Running" : "Stopped";
    entry["restarts"] = 0;
    entry["last_error"] = nullptr;
    modules.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["node_id"] = host->config().node_id;
  doc["uptime_secs"] = static_cast<std::uint64_t>(uptime);
  doc["raft_state"] = co_await raft_state(*host);
  doc["modules"] = std::move(modules);
  // Texts from modules and the registry may hold bytes that are not UTF-8.
  const auto text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto write = [path, text] { return core::write_file_atomic(path, text); };
  if (host->blocking_pool != nullptr) {
    auto joined = co_await core::run_blocking(*host->blocking_pool, std::move(write));
    if (!joined) co_return std::unexpected(joined.error().to_string());
    if (!*joined) co_return std::unexpected(joined->error().to_string());
  } else if (auto written = write(); !written) {
    co_return std::unexpected(written.error().to_string());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kyr::host
