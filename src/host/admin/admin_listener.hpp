#pragma once
// The admin server's bound Unix-domain listener and its path. The socket file is private
// to the owner (0600) before the socket listens. Dropping the last handle closes the
// socket and removes the socket file, unless another listener has since been bound at
// that path.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/common/result.hpp"

namespace kyr::host {

inline constexpr std::string_view kAirlockIpcTarget = "kyr_host::airlock::ipc";

// Why a listener could not be made; `text` is the system's wording.
struct AdminListenerError {
  enum class Kind {
    InvalidPath,     // the path holds a zero byte
    RemoveStale,     // something at the path could not be removed, or a live host answers on it
    Bind,            // creating, binding, restricting or listening failed
    SocketMissing,   // the socket file was gone right after binding
  };
  Kind kind;
  std::string text;
};

class AdminListener {
 public:
  using Acceptor = boost::asio::local::stream_protocol::acceptor;

  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;
  ~AdminListener();

  // Removes what is left at `path` when nothing answers on it (a dead socket, a regular
  // file, a link; never a directory, never a socket a live process accepts on), binds a
  // stream socket there, makes the file 0600 and listens. Logs the ipc steps.
  [[nodiscard]] static core::ResultOf<std::shared_ptr<AdminListener>, AdminListenerError> bind(
      const boost::asio::any_io_executor& executor, const std::filesystem::path& path);

  [[nodiscard]] Acceptor& acceptor() { return acceptor_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  AdminListener(Acceptor acceptor, std::string path, dev_t device, ino_t inode);

  Acceptor acceptor_;
  std::string path_;
  // The socket file this listener created; only that file is removed on drop.
  dev_t device_;
  ino_t inode_;
};

}  // namespace kyr::host
