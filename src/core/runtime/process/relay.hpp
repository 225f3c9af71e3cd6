#pragma once
// The module's handler on the message bus: takes the messages addressed to it one at a
// time, hands each to the module under its mutex and answers on the message's own reply
// channel.
#include <boost/asio/awaitable.hpp>

#include "core/message_bus/bus_message.hpp"
#include "core/runtime/process/shared_handle.hpp"

namespace kyr::core::process {

// Returns when the channel is closed and drained; an abort stops it at its next wait
// (a message cut short gets no reply, so its requester sees the channel closed).
boost::asio::awaitable<void> relay_bus_messages(ModuleId module_id, message_bus::HandlerReceiver input,
                                                SharedProcessHandle handle);

}  // namespace kyr::core::process
