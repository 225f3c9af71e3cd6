#pragma once
// The two tasks that feed a native module's thread: the relay (bus messages in, the
// module's response back to the bus) and the key/value push (watch events in).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/async/sharded_map.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/runtime/native/module_thread.hpp"
#include "core/runtime/service_deadlines.hpp"
#include "core/services/kv_watch_manager.hpp"

namespace kyr::core::runtime::native {

inline constexpr std::string_view kRuntimeLogTarget = "kyr_core::runtime::native::runtime";
inline constexpr std::chrono::seconds kHandleTimeLimit{30};

using ModuleThreadTable = ShardedMap<ModuleId, std::shared_ptr<ModuleThreadHandle>>;

// The context of one delivery. The identity is the bus sender's, the only one the host
// vouches for; identity headers ("x-identity", "authorization", "x-forwarded-for", in
// any letter case) are neither trusted nor passed on in `attributes`.
[[nodiscard]] MessageContext build_message_context(const message_bus::HandlerEnvelope& item, const ModuleId& target);

// One delivery; always ends with one reply attempt. The thread handle is copied out of
// the table before the wait, so an unload is never held up by a slow module.
boost::asio::awaitable<void> deliver_native_message(ModuleId module_id, message_bus::HandlerEnvelope item,
                                                    std::shared_ptr<ModuleThreadTable> threads,
                                                    std::chrono::nanoseconds limit);

// Delivers every inbox item in turn until the bus drops the module's handler; each waits
// at most `limit`, or its service's declared time-out when that is shorter.
boost::asio::awaitable<void> relay_native_messages(ModuleId module_id, message_bus::HandlerReceiver inbox,
                                                   std::shared_ptr<ModuleThreadTable> threads,
                                                   std::chrono::nanoseconds limit,
                                                   runtime::ServiceDeadlines deadlines = {});

// Forwards watch events as KvChange commands until the event channel closes or the
// module thread is gone.
boost::asio::awaitable<void> kv_push_delivery(std::string module_name, services::KvPushReceiver events,
                                              ModuleCommandSender commands);

}  // namespace kyr::core::runtime::native
