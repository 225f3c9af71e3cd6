/*
 * Routes a Cap'n Proto service call by service name to its dispatcher in capnp_services and passes
 * back the answer or error text. dispatch_capnp does the routing on borrowed arguments. The
 * coroutines after it are the owning entry points: they take the context as a shared pointer and
 * the strings and bytes by value, so what they lend stays alive in their frame until the awaited
 * call ends.
 */
#include "core/runtime/dispatch/capnp_dispatch.hpp"

#include "core/runtime/dispatch/capnp_services.hpp"

namespace kyr::core::dispatch {

// The side goes only to the dispatchers that take one, so localstore, messagebus, blobstore and
// assets cannot differ between process and native callers.
boost::asio::awaitable<DispatchResult> dispatch_capnp(const ProcessServiceContext& ctx, DispatchSide side,
                                                      std::string_view service, std::string_view method,
                                                      std::span<const std::uint8_t> payload) {
  namespace c = capnp_services;
  if (service == "kvstore") co_return co_await c::kvstore(ctx, side, method, payload);
  if (service == "localstore") co_return co_await c::localstore(ctx, method, payload);
  if (service == "messagebus") co_return co_await c::messagebus(ctx, method, payload);
  if (service == "eventbus") co_return co_await c::eventbus(ctx, side, method, payload);
  if (service == "registry") co_return co_await c::registry(ctx, side, method, payload);
  if (service == "blobstore") co_return co_await c::blobstore(ctx, method, payload);
  if (service == "assets") co_return co_await c::assets(ctx, method, payload);
  // This and observability return a finished result rather than an awaitable, hence no co_await.
  if (service == "logging") co_return c::logging(ctx, side, method, payload);
  if (service == "observability") co_return c::observability(ctx, side, method, payload);
  co_return std::unexpected(fmt::format("Unknown service: {}", service));
}

boost::asio::awaitable<DispatchResult> dispatch_service_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                std::string service, std::string method,
                                                                std::vector<std::uint8_t> payload) {
  co_return co_await dispatch_capnp(*ctx, DispatchSide::Process, service, method, payload);
}

// Goes straight to the kvstore dispatcher, so the unknown-service text cannot arise here.
boost::asio::awaitable<DispatchResult> dispatch_kvstore_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                std::string method,
                                                                std::vector<std::uint8_t> payload) {
  co_return co_await capnp_services::kvstore(*ctx, DispatchSide::Process, method, payload);
}

boost::asio::awaitable<DispatchResult> dispatch_localstore_request(std::shared_ptr<const ProcessServiceContext> ctx,
                                                                   std::string method,
                                                                   std::vector<std::uint8_t> payload) {
  co_return co_await capnp_services::localstore(*ctx, method, payload);
}

// The one entry point that runs with the native side's rules.
boost::asio::awaitable<DispatchResult> dispatch_capnp_service_call(std::shared_ptr<const NativeServiceContext> ctx,
                                                                   std::string service, std::string method,
                                                                   std::vector<std::uint8_t> request) {
  co_return co_await dispatch_capnp(ctx->services, DispatchSide::Native, service, method, request);
}

}  // namespace kyr::core::dispatch
