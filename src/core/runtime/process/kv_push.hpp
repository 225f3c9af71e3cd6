#pragma once
// Delivers a module's push-mode watch changes: each (subscription id, change) from the
// module's push channel is written to it as one KvChangeNotification envelope, under the
// module's mutex so that it never lands between a request and its answer.
#include <boost/asio/awaitable.hpp>

#include "core/runtime/process/shared_handle.hpp"
#include "core/services/kv_watch_manager.hpp"

namespace kyr::core::process {

// The notification payload: the layout of one KvWatchEvent of a poll answer.
[[nodiscard]] Bytes encode_kv_notification(std::string_view subscription_id, const services::KvChangeEvent& change);

// Ends when the channel is closed and drained (silently) or at the first failed push
// (one debug line; the changes still queued are dropped with the receiver).
boost::asio::awaitable<void> push_kv_notifications(ModuleId module_id, services::KvPushReceiver input,
                                                   SharedProcessHandle handle);

}  // namespace kyr::core::process
