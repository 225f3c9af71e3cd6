#pragma once
// The socket a module connects back to. It lives in a private 0700 directory of its own,
// so no other user can reach it, and only a connection from the expected child (checked
// by its peer credentials) is taken; another peer is closed and logged, and accepting
// goes on until the caller's deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/runtime/process/ipc.hpp"

namespace kyr::core::process {

// "/tmp/kyr-module-{owner}-{uuid}/ipc.sock" ("/tmp/kyr-module-{uuid}/ipc.sock" without an
// owner): a fresh directory per listener. The owner marks the host that made it, so that
// its next start can tell what a crash left of its own from another host's.
[[nodiscard]] std::string new_ipc_socket_path(std::string_view owner = {});

// Removes the socket directories named for `owner` that are still there, whatever they
// hold: the caller's earlier runs', when it knows that no run of it still lives. Only real
// directories owned by this user or by `module_uid` (the user a root host's modules run
// as); links are removed, never followed. One that cannot go is logged and left. Answers
// how many went; none without an owner.
std::size_t remove_leftover_ipc_directories(std::string_view owner, std::optional<uid_t> module_uid);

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
