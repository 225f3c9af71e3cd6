// libFuzzer target for the Raft readers of the transport: every request and reply kind
// read into the engine's messages, snapshot chunks reassembled across inputs (one inbox
// lives for the whole run, with a small cap). No crash, no leak, no sanitizer report.
#include <cstdint>
#include <span>
#include <string>

#include "core/mesh/raft/raft_network.hpp"

namespace m = kyr::core::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static m::RaftInbox inbox(1 << 20);
  static const unsigned short kTypes[] = {RAFT_IO_APPEND_ENTRIES, RAFT_IO_APPEND_ENTRIES_RESULT, RAFT_IO_REQUEST_VOTE,
                                          RAFT_IO_REQUEST_VOTE_RESULT, RAFT_IO_INSTALL_SNAPSHOT};
  static const std::string kPeers[] = {"alpha", "beta"};
  if (size < 2) return 0;
  const auto& peer = kPeers[data[1] & 1];
  m::RaftFrame frame{kTypes[data[0] % 5], m::Bytes(data + 2, data + size)};
  auto message = inbox.receive(m::raft_node_id_of(peer), peer, frame);
  if (data[1] & 2) inbox.forget(m::raft_node_id_of(peer));
  return 0;
}
