#include "host/deploy/registered_placement.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "host/bundle_rpc/bundle_client.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host";
constexpr std::chrono::milliseconds kCopyPoll{200};

}  // namespace

boost::asio::awaitable<RegisteredPlacement> registered_placement(core::registry::ModuleRegistry& registry,
                                                                 const std::string& node_id,
                                                                 const core::ModuleId& id) {
  RegisteredPlacement placement;
  auto nodes = co_await registry.placement_nodes(id);
  if (!nodes || nodes->empty()) co_return placement;
  placement.nodes = std::move(*nodes);
  placement.here = std::ranges::find(placement.nodes, node_id) != placement.nodes.end();
  for (const auto& node : placement.nodes) {
    if (node != node_id && std::ranges::find(placement.copies, node) == placement.copies.end()) {
      placement.copies.push_back(node);
    }
  }
  if (auto record = co_await registry.get_module(id); record && *record) {
    const auto& ext = (*record)->ext;
    if (auto keeper = ext.find(std::string(core::registry::kBundleKeeperExt)); keeper != ext.end()) {
      std::string name(keeper->second.begin(), keeper->second.end());
      if (!name.empty() && name != node_id && std::ranges::find(placement.copies, name) == placement.copies.end()) {
        placement.copies.push_back(std::move(name));
      }
    }
  }
  co_return placement;
}

boost::asio::awaitable<std::expected<void, std::string>> await_bundle_copy(std::shared_ptr<BundleClient> client,
                                                                           const RegisteredPlacement& placement,
                                                                           const core::ModuleId& id,
                                                                           std::string checksum,
                                                                           std::chrono::milliseconds limit) {
  if (placement.copies.empty()) co_return std::expected<void, std::string>{};
  const auto shown = id.to_string();
  const auto nodes = core::debug_list(placement.copies);
  if (!client) {
    co_return std::unexpected(
        fmt::format("Module {} has no second copy of its bundle: this node cannot reach {}", shown, nodes));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Waiting for a copy of the bundle of {} on {}", shown, nodes));
  const auto began = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto holding = co_await client->peers_holding(checksum, placement.copies);
    if (!holding.empty()) {
      KYR_LOG_INFO(kTarget, fmt::format("Bundle of {} held by {}", shown, core::debug_list(holding)));
      co_return std::expected<void, std::string>{};
    }
    if (std::chrono::steady_clock::now() - began >= limit) break;
    timer.expires_after(kCopyPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return std::unexpected(fmt::format("No other node holds the bundle of {} after {}s (asked {})", shown,
                                        std::chrono::duration_cast<std::chrono::seconds>(limit).count(), nodes));
}

}  // namespace kyr::host
