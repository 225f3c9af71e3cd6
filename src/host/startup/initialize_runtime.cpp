#include "host/startup/initialize_runtime.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "host/master_key.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "kyr_host";
}  // namespace

asio::awaitable<HostResult<std::shared_ptr<HostRuntime>>> initialize_runtime(std::optional<HostConfig> config,
                                                                              StartupOptions options) {
  (void)options;
  HostConfig effective = config ? std::move(*config) : HostConfig{};
  if (auto key = load_master_key(effective); !key) {
    co_return core::fail(HostError::operation_failed(fmt::format("Master key error: {}", key.error().to_string())));
  }
  auto runtime = std::make_shared<HostRuntime>(std::move(effective));
  runtime->ready.store(true);
  KYR_LOG_INFO(kTarget, "Runtime initialization complete");
  co_return runtime;
}

}  // namespace kyr::host
