#pragma once
// The Cap'n Proto service dispatchers, one per group of services; the entry points are
// in capnp_dispatch.hpp. Each selects the method by its exact name, decodes, calls the
// shared implementation and writes the answer. Borrowed arguments outlive the call.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/runtime/dispatch/capnp_codec.hpp"
#include "core/runtime/dispatch/service_context.hpp"

namespace kyr::core::dispatch::capnp_services {

using Task = boost::asio::awaitable<DispatchResult>;
using Payload = std::span<const std::uint8_t>;

// Reads the request message, its root as S, and hands the root to `read`, which returns
// the decoded fields or the first failure text.
template <class S, class Read>
auto decode(Payload payload, std::string_view struct_name, Read&& read)
    -> decltype(read(std::declval<typename S::Reader>())) {
  auto message = CapnpRequest::read(payload, struct_name);
  if (!message) return std::unexpected(std::move(message.error()));
  auto root = (*message)->template root<S>();
  if (!root) return std::unexpected(std::move(root.error()));
  return read(*root);
}

// A request struct whose only field needed is one Text.
template <class S, class Get>
CallResult<std::string> decode_text(Payload payload, std::string_view struct_name, std::string_view field, Get get) {
  return decode<S>(payload, struct_name,
                   [&](typename S::Reader r) { return read_text(field, [&] { return get(r); }); });
}

Task messagebus(const ProcessServiceContext& ctx, std::string_view method, Payload payload);
Task eventbus(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload);
Task registry(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload);
Task blobstore(const ProcessServiceContext& ctx, std::string_view method, Payload payload);
Task assets(const ProcessServiceContext& ctx, std::string_view method, Payload payload);
DispatchResult logging(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload);
DispatchResult observability(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method,
                             Payload payload);
Task localstore(const ProcessServiceContext& ctx, std::string_view method, Payload payload);
Task kvstore(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload);

}  // namespace kyr::core::dispatch::capnp_services
