#include "core/mesh/registry/submit_support.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::mesh::registry {

namespace asio = boost::asio;

SubmitClock SubmitClock::steady() {
  return SubmitClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
      },
  };
}

RequestId random_request_id() {
  const auto uuid = Uuid::new_v4();
  RequestId id{};
  std::copy(uuid.as_bytes().begin(), uuid.as_bytes().end(), id.begin());
  return id;
}

std::string debug_form(const CommandResponse& response) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CommandResponse::Success>) {
          return "Success";
        } else if constexpr (std::is_same_v<V, CommandResponse::Error>) {
          return fmt::format("Error({:?})", v.text);
        } else if constexpr (std::is_same_v<V, CommandResponse::KvGetResult>) {
          return v.value ? fmt::format("KvGetResult {{ value: Some({} bytes) }}", v.value->size())
                         : std::string("KvGetResult { value: None }");
        } else if constexpr (std::is_same_v<V, CommandResponse::KvDeleteResult>) {
          return fmt::format("KvDeleteResult {{ existed: {} }}", v.existed);
        } else if constexpr (std::is_same_v<V, CommandResponse::KvCompareAndSwapResult>) {
          return fmt::format("KvCompareAndSwapResult {{ swapped: {} }}", v.swapped);
        } else {
          return fmt::format("KvBatchResult {{ count: {} }}", v.count);
        }
      },
      response.value);
}

MeshResult<CommandResponse> reply_result(CommandResponse response) {
  if (auto* error = std::get_if<CommandResponse::Error>(&response.value)) {
    return std::unexpected(MeshRegistryError::consensus(std::move(error->text)));
  }
  if (!std::holds_alternative<CommandResponse::Success>(response.value)) {
    KYR_LOG_DEBUG(kDistributedRegistryTarget, "Command executed successfully", {{"response", debug_form(response)}});
  }
  return response;
}

}  // namespace kyr::core::mesh::registry
