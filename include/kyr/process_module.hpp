// What a process module in C++ needs to speak to the host: the connection named by
// KYR_IPC_SOCKET, the frames (a 4-byte little-endian length, then one Cap'n Proto message
// in the standard serialisation) and the envelope of the host's IPC schema, with the
// payloads a module answers most. Header-only, C++20, the Cap'n Proto library alone.
//
// It includes the code generated from the published schema process_ipc.capnp: compile it
// with `capnp compile -oc++:gen --src-prefix=SCHEMA_DIR SCHEMA_DIR/process_ipc.capnp`,
// then build with `-I gen` and gen/process_ipc.capnp.c++, linking -lcapnp -lkj.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_ipc.capnp.h"

namespace kyr::process_module {

namespace schema = kyr::schema::process;
using Bytes = std::vector<std::uint8_t>;

// The envelope's messageType values.
enum class IpcMessageType : std::uint16_t {
  Init = 0,
  Shutdown = 1,
  HealthCheck = 2,
  Handle = 3,
  ServiceRequest = 4,
  ServiceResponse = 5,
  Response = 6,
  OnReady = 7,
  KvChangeNotification = 8,
};

// The largest frame body either side sends: 64 MiB.
inline constexpr std::uint32_t kMaxIpcMessageBytes = 64U * 1024U * 1024U;

struct Envelope {
  IpcMessageType type = IpcMessageType::Init;
  std::string request_id;
  Bytes payload;
};

// Reads exactly `size` bytes; false at the end of the stream or on an error.
inline bool read_all(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all `size` bytes. MSG_NOSIGNAL: a host that went away is a false here, not a
// SIGPIPE that kills the module.
inline bool write_all(int fd, const void* buffer, std::size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One frame into `out`. False at the end of the stream, and for a length the host could
// not have sent (0, above 64 MiB, not whole words): the stream is then out of step, so
// the caller ends the connection, and nothing was allocated for that length. A frame
// that is not an envelope throws kj::Exception (a std::exception).
inline bool receive(int fd, Envelope& out) {
  unsigned char prefix[4];
  if (!read_all(fd, prefix, sizeof prefix)) return false;
  const std::uint32_t length = std::uint32_t(prefix[0]) | (std::uint32_t(prefix[1]) << 8) |
                               (std::uint32_t(prefix[2]) << 16) | (std::uint32_t(prefix[3]) << 24);
  if (length == 0 || length > kMaxIpcMessageBytes || length % sizeof(capnp::word) != 0) return false;
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(length / sizeof(capnp::word));
  if (!read_all(fd, words.begin(), length)) return false;
  capnp::FlatArrayMessageReader reader(words);
  auto envelope = reader.getRoot<schema::IpcEnvelope>();
  out.type = static_cast<IpcMessageType>(envelope.getMessageType());
  out.request_id = envelope.getRequestId();
  auto payload = envelope.getPayload();
  out.payload.assign(payload.begin(), payload.end());
  return true;
}

// A built message as the bytes of a payload.
inline Bytes flat(capnp::MessageBuilder& builder) {
  auto words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// One envelope as one frame; false when the connection is gone.
inline bool send(int fd, IpcMessageType type, const std::string& request_id, const Bytes& payload) {
  capnp::MallocMessageBuilder builder;
  auto envelope = builder.initRoot<schema::IpcEnvelope>();
  envelope.setMessageType(static_cast<std::uint16_t>(type));
  envelope.setRequestId(request_id);
  const char* module_id = std::getenv("KYR_MODULE_ID");
  envelope.setModuleId(module_id != nullptr ? module_id : "");
  envelope.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
  // The prefix goes in front of the body so the frame leaves in one write: the host then
  // wakes once for it instead of once for each part.
  auto words = capnp::messageToFlatArray(builder);
  auto body = words.asBytes();
  if (body.size() > kMaxIpcMessageBytes) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes frame{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 24)};
  frame.insert(frame.end(), body.begin(), body.end());
  return write_all(fd, frame.data(), frame.size());
}

// A Response's payload: success, with `data` as the answer's bytes.
inline Bytes success(const Bytes& data) {
  capnp::MallocMessageBuilder builder;
  auto response = builder.initRoot<schema::ResponsePayload>();
  response.setSuccess(true);
  response.setData(capnp::Data::Reader(data.data(), data.size()));
  return flat(builder);
}

// A HealthCheck's answer data.
inline Bytes healthy() {
  capnp::MallocMessageBuilder builder;
  builder.initRoot<schema::HealthStatus>().setHealthy(true);
  return flat(builder);
}

// The request's own bytes out of a Handle's HandlePayload; nothing when it is not one.
inline Bytes request_body(const Bytes& payload) {
  if (payload.empty() || payload.size() % sizeof(capnp::word) != 0) return {};
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(payload.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), payload.data(), payload.size());
  try {
    capnp::FlatArrayMessageReader reader(words);
    auto data = reader.getRoot<schema::HandlePayload>().getPayload();
    return {data.begin(), data.end()};
  } catch (...) {
    return {};
  }
}

// The connection to the host, from KYR_IPC_SOCKET; -1 (errno set) when it cannot be had.
inline int connect_to_host() {
  const char* path = std::getenv("KYR_IPC_SOCKET");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace kyr::process_module
