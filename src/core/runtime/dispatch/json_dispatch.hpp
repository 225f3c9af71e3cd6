#pragma once
// Service calls of native modules whose request is JSON (empty, or starting with "{" or
// "["). The same services as the Cap'n Proto road, through the same implementations,
// with byte values in base64; logging and observability exist only in Cap'n Proto.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/dispatch/dispatch_side.hpp"
#include "core/runtime/dispatch/service_context.hpp"

namespace kyr::core::dispatch {

// Borrowed arguments must outlive the awaiting of the call.
boost::asio::awaitable<DispatchResult> dispatch_json(const ProcessServiceContext& ctx, std::string_view service,
                                                     std::string_view method, std::span<const std::uint8_t> request);

boost::asio::awaitable<DispatchResult> dispatch_json_service_call(std::shared_ptr<const NativeServiceContext> ctx,
                                                                  std::string service, std::string method,
                                                                  std::vector<std::uint8_t> request);

namespace json_services {
using Task = boost::asio::awaitable<DispatchResult>;
using Payload = std::span<const std::uint8_t>;
Task localstore(const ProcessServiceContext& ctx, std::string_view method, Payload request);
Task registry(const ProcessServiceContext& ctx, std::string_view method, Payload request);
Task kvstore(const ProcessServiceContext& ctx, std::string_view method, Payload request);
}  // namespace json_services

}  // namespace kyr::core::dispatch
