#pragma once
// The socket a module connects back to. It lives in a private 0700 directory of its own,
// so no other user can reach it, and only a connection from the expected child (checked
// by its peer credentials) is taken; another peer is closed and logged, and accepting
// goes on until the caller's deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/runtime/process/ipc.hpp"

namespace kyr::core::process {

// "/tmp/kyr-module-{uuid}/ipc.sock": a fresh directory per listener.
[[nodiscard]] std::string new_ipc_socket_path();

class IpcListener {
 public:
  IpcListener(boost::asio::local::stream_protocol::acceptor acceptor, std::string socket_path, bool owns_directory);
  IpcListener(IpcListener&&) noexcept;
  IpcListener& operator=(IpcListener&&) = delete;
  // Closes the socket and removes its file and private directory; accepted connections
  // stay open.
  ~IpcListener();

  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  [[nodiscard]] boost::asio::local::stream_protocol::acceptor& acceptor() { return *acceptor_; }

 private:
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::string socket_path_;
  bool owns_directory_;
};

// Creates the private directory (0700, refused when something else is already there),
// removes a stale file at the path, binds and listens. CoreError::Configuration or
// CoreError::Communication.
boost::asio::awaitable<Result<IpcListener>> create_ipc_listener(std::string socket_path);

// The first connection whose peer is `expected_pid` under this host's user, or none when
// `deadline` passes first. An accept failure is CoreError::Communication
// "Failed to accept IPC connection: {}".
boost::asio::awaitable<Result<std::optional<IpcStream>>> accept_ipc_connection(
    IpcListener& listener, int expected_pid, std::chrono::steady_clock::time_point deadline);

}  // namespace kyr::core::process
