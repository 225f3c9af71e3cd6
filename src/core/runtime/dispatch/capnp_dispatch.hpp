#pragma once
// Service calls whose request is a Cap'n Proto message: a process module's service
// requests and a native module's non-JSON calls. Both answer the same services with the
// same request structs and texts; DispatchSide selects the few rules where they differ.
//
// Each call yields the answer payload (possibly empty) or one error text, never both and
// never anything else; a failure before the service call leaves every service untouched.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/dispatch/dispatch_side.hpp"
#include "core/runtime/dispatch/service_context.hpp"

namespace kyr::core::dispatch {

// Borrowed arguments must outlive the awaiting of the call.
boost::asio::awaitable<DispatchResult> dispatch_capnp(const ProcessServiceContext& ctx, DispatchSide side,
                                                      std::string_view service, std::string_view method,
                                                      std::span<const std::uint8_t> payload);

// A process module's ServiceRequest; the caller sends an error text as a failed response.
boost::asio::awaitable<DispatchResult> dispatch_service_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                std::string service, std::string method,
                                                                std::vector<std::uint8_t> payload);

// The kvstore and localstore services alone, as the process dispatch hands them on.
boost::asio::awaitable<DispatchResult> dispatch_kvstore_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                std::string method,
                                                                std::vector<std::uint8_t> payload);
boost::asio::awaitable<DispatchResult> dispatch_localstore_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                   std::string method,
                                                                   std::vector<std::uint8_t> payload);

// A native module's call in Cap'n Proto.
boost::asio::awaitable<DispatchResult> dispatch_capnp_service_call(std::shared_ptr<const NativeServiceContext> ctx,
                                                                   std::string service, std::string method,
                                                                   std::vector<std::uint8_t> request);

}  // namespace kyr::core::dispatch
