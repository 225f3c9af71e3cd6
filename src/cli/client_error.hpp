#pragma once
// The failures of the operator client's talk with a host over the admin socket.
#include <string>

#include "core/common/result.hpp"

namespace kyr::cli {

class ClientError {
 public:
  enum class Kind {
    Connect,    // nothing answers at the socket path (no host listening)
    Io,         // a read or write failed, or the host closed the connection
    Timeout,    // the host did not answer in time
    Oversized,  // a line longer than its limit
    Protocol,   // a line that is not the expected message
    Refused,    // the host answered the handshake with a refusal
  };

  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using ClientResult = core::ResultOf<T, ClientError>;

}  // namespace kyr::cli
