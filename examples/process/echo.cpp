// A process module: the host starts it with KYR_IPC_SOCKET naming a Unix socket, and the
// two exchange envelopes of the host's IPC schema. Its one service answers every request
// with the request's payload. It needs only the installed header kyr/process_module.hpp,
// the published schema process_ipc.capnp compiled with `capnp compile -oc++`, and the
// Cap'n Proto library: see doc/modules/process.md.
#include <kyr/process_module.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

using namespace kyr::process_module;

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
