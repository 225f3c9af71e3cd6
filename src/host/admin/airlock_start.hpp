#pragma once
// Starting the admin server: bind kyr.sock, record the listener and a fresh stop
// broadcast in the server record and start the accept loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "host/admin/admin_context.hpp"
#include "host/admin/airlock_server.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

// Holds the record's lock throughout. Fails with HostError::OperationFailed:
// "Failed to remove stale socket: {}", "Invalid socket path: {}", "Failed to create
// listener: {}" or "Socket file was not created on filesystem"; on failure the record
// is unchanged and nothing is left bound. The accept loop runs on `executor`.
[[nodiscard]] boost::asio::awaitable<HostResult<void>> start_airlock_server(SharedAirlockServer server,
                                                                            std::shared_ptr<AdminContext> admin_context,
                                                                            boost::asio::any_io_executor executor);

}  // namespace kyr::host
