#pragma once
// The module's handler on the message bus: writes the messages addressed to it to the
// module in the channel's order without waiting for earlier replies (up to a bound of
// messages in flight), and answers each on its own reply channel once the module's reply
// with its request id comes.
#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "core/message_bus/bus_message.hpp"
#include "core/runtime/process/shared_handle.hpp"
#include "core/runtime/service_deadlines.hpp"

namespace kyr::core::process {

// How many of the relay's messages may wait for the module's replies at once. The relay
// takes no further message off the bus while all are out, so the rest wait in the
// handler's queue and the bus's own back-pressure applies.
inline constexpr std::size_t kMaxRelayedInFlight = 256;

// Returns when the channel is closed and drained; an abort stops it at its next wait
// (a message cut short gets no reply, so its requester sees the channel closed). Messages
// already written are still answered: by the reply, their time limit or the stream's end.
// While the module has no stream (lost, and not restarted yet), every message waiting in
// the channel is failed together, without being encoded. A message waits for its reply
// at most the handle's time limit, or its service's declared time-out when shorter.
boost::asio::awaitable<void> relay_bus_messages(ModuleId module_id, message_bus::HandlerReceiver input,
                                                SharedProcessHandle handle, runtime::ServiceDeadlines deadlines = {});

}  // namespace kyr::core::process
