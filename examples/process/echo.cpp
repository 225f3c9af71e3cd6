// A process module: the host starts it with KYR_IPC_SOCKET naming a Unix socket, and the
// two exchange envelopes of the host's IPC schema (a 4-byte little-endian length, then one
// Cap'n Proto message). Its one service answers every request with the request's payload.
// It needs only the published schema process_ipc.capnp, compiled with `capnp compile
// -oc++`, and the Cap'n Proto library: see doc/modules/process.md.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_ipc.capnp.h"

namespace {

namespace s = kyr::schema::process;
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
constexpr std::uint32_t kMaxIpcMessageBytes = 64U * 1024U * 1024U;

struct Envelope {
  IpcMessageType type = IpcMessageType::Init;
  std::string request_id;
  Bytes payload;
};

bool read_all(int fd, void* buffer, std::size_t size) {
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

bool write_all(int fd, const void* buffer, std::size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The host's frames are whole Cap'n Proto words; a length it could not have sent ends the
// stream before anything is allocated for it.
bool receive(int fd, Envelope& out) {
  unsigned char prefix[4];
  if (!read_all(fd, prefix, sizeof prefix)) return false;
  const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t(prefix[3]) << 24);
  if (length == 0 || length > kMaxIpcMessageBytes || length % sizeof(capnp::word) != 0) return false;
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(length / sizeof(capnp::word));
  if (!read_all(fd, words.begin(), length)) return false;
  capnp::FlatArrayMessageReader reader(words);
  auto envelope = reader.getRoot<s::IpcEnvelope>();
  out.type = static_cast<IpcMessageType>(envelope.getMessageType());
  out.request_id = envelope.getRequestId();
  auto payload = envelope.getPayload();
  out.payload.assign(payload.begin(), payload.end());
  return true;
}

Bytes flat(capnp::MessageBuilder& builder) {
  auto words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

bool send(int fd, IpcMessageType type, const std::string& request_id, const Bytes& payload) {
  capnp::MallocMessageBuilder builder;
  auto envelope = builder.initRoot<s::IpcEnvelope>();
  envelope.setMessageType(static_cast<std::uint16_t>(type));
  envelope.setRequestId(request_id);
  const char* module_id = std::getenv("KYR_MODULE_ID");
  envelope.setModuleId(module_id != nullptr ? module_id : "");
  envelope.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
  // The prefix goes in front of the body so the frame leaves in one write: the host then
  // wakes once for it instead of once for each part.
  Bytes frame(4);
  auto words = capnp::messageToFlatArray(builder);
  auto body = words.asBytes();
  const auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<std::uint8_t>(n);
  frame[1] = static_cast<std::uint8_t>(n >> 8);
  frame[2] = static_cast<std::uint8_t>(n >> 16);
  frame[3] = static_cast<std::uint8_t>(n >> 24);
  frame.insert(frame.end(), body.begin(), body.end());
  return write_all(fd, frame.data(), frame.size());
}

Bytes success(const Bytes& data) {
  capnp::MallocMessageBuilder builder;
  auto response = builder.initRoot<s::ResponsePayload>();
  response.setSuccess(true);
  response.setData(capnp::Data::Reader(data.data(), data.size()));
  return flat(builder);
}

Bytes healthy() {
  capnp::MallocMessageBuilder builder;
  builder.initRoot<s::HealthStatus>().setHealthy(true);
  return flat(builder);
}

// The request's own bytes out of its HandlePayload; nothing when it is not one.
Bytes request_body(const Bytes& payload) {
  if (payload.empty() || payload.size() % sizeof(capnp::word) != 0) return {};
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(payload.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), payload.data(), payload.size());
  try {
    capnp::FlatArrayMessageReader reader(words);
    auto data = reader.getRoot<s::HandlePayload>().getPayload();
    return {data.begin(), data.end()};
  } catch (...) {
    return {};
  }
}

int connect_to_host() {
  const char* path = std::getenv("KYR_IPC_SOCKET");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  const int fd = connect_to_host();
  if (fd < 0) {
    std::fprintf(stderr, "echo-process: cannot connect to the host: %s\n", std::strerror(errno));
    return 1;
  }
  Envelope in;
  try {
    while (receive(fd, in)) {
      bool sent = true;
      switch (in.type) {
        case IpcMessageType::Init:
        case IpcMessageType::OnReady:
          sent = send(fd, IpcMessageType::Response, in.request_id, success({}));
          break;
        case IpcMessageType::Handle:
          sent = send(fd, IpcMessageType::Response, in.request_id, success(request_body(in.payload)));
          break;
        case IpcMessageType::HealthCheck:
          sent = send(fd, IpcMessageType::Response, in.request_id, success(healthy()));
          break;
        case IpcMessageType::Shutdown:
          return 0;
        default:
          break;
      }
      if (!sent) return 1;
    }
  } catch (const std::exception& e) {
    // A malformed message from the host ends the module rather than the stream's framing.
    std::fprintf(stderr, "echo-process: %s\n", e.what());
    return 1;
  }
  return 0;
}
