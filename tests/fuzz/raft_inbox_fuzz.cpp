// libFuzzer target for the Raft readers of the transport: every request and reply kind
// read into the engine's messages, snapshot chunks reassembled across inputs (one inbox
// lives for the whole run, with a small cap). Half the inputs are raw frame bodies; the
// other half are well-formed records with fuzzed fields (terms, indexes, entry types,
// chunk offsets and lengths), which raw bytes rarely reach. No crash, no leak, no
// sanitizer report.
#include <cstdint>
#include <span>
#include <string>

#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace m = kyr::core::mesh;

namespace {

// Reads fixed-size fields from the input, zeros once it runs out.
struct Fields {
  std::span<const std::uint8_t> in;
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && !in.empty(); ++i) {
      v = (v << 8) | in.front();
      in = in.subspan(1);
    }
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(u64() & 0xff); }
  // Small values are the interesting ones for counts and lengths.
  std::uint64_t small() { return u8() % 8; }
  m::Bytes bytes() {
    const std::size_t wanted = small() * 3;
    const auto n = std::min(wanted, in.size());
    m::Bytes out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    return out;
  }
};

std::optional<m::Bytes> body_of(m::TransportResult<m::Bytes> body) {
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<m::Bytes> structured(unsigned short type, const std::string& peer, Fields& f) {
  const std::string claimed = f.u8() % 4 == 0 ? "mallory" : peer;
  switch (type) {
    case RAFT_IO_APPEND_ENTRIES: {
      m::AppendEntriesRequest r{claimed, {}, f.u64(), f.u64(), f.u64(), f.u64()};
      for (auto n = f.small(); n > 0; --n) r.entries.push_back({f.bytes(), f.bytes(), f.u64(), f.u64(), f.u8()});
      return body_of(m::encode_append_entries(r));
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      return body_of(m::encode_append_entries_reply({f.u64(), f.u64(), f.u8() % 2 == 0, f.u64(), f.u64()}));
    case RAFT_IO_REQUEST_VOTE:
      return body_of(
          m::encode_request_vote({claimed, f.u64(), f.u64(), f.u64(), f.u64(), f.u8() % 2 == 0, f.u8() % 2 == 0}));
    case RAFT_IO_REQUEST_VOTE_RESULT: return body_of(m::encode_vote_reply({f.u64(), f.u8() % 2 == 0, f.u8()}));
    default: {
      m::InstallSnapshotRequest r;
      r.term = f.small();
      r.leader_id = claimed;
      r.last_included_index = f.small();
      r.last_included_term = f.small();
      r.data = f.bytes();
      r.conf_index = f.small();
      r.offset = f.u8() % 2 == 0 ? f.small() * 3 : f.u64();
      r.total_len = f.u8() % 2 == 0 ? f.small() * 3 : f.u64();
      r.last = f.u8() % 2 == 0;
      for (auto n = f.small(); n > 0; --n) r.servers.push_back({f.u64(), f.u8() % 2 == 0 ? peer : "", f.u8()});
      return body_of(m::encode_install_snapshot(r));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static m::RaftInbox inbox(1 << 20);
  static const unsigned short kTypes[] = {RAFT_IO_APPEND_ENTRIES, RAFT_IO_APPEND_ENTRIES_RESULT, RAFT_IO_REQUEST_VOTE,
                                          RAFT_IO_REQUEST_VOTE_RESULT, RAFT_IO_INSTALL_SNAPSHOT};
  static const std::string kPeers[] = {"alpha", "beta"};
  if (size < 2) return 0;
  const auto& peer = kPeers[data[1] & 1];
  const auto type = kTypes[data[0] % 5];
  m::RaftFrame frame{type, m::Bytes(data + 2, data + size)};
  if (data[0] & 0x80) {
    Fields f{std::span(data + 2, size - 2)};
    auto body = structured(type, peer, f);
    if (!body) return 0;
    frame.body = std::move(*body);
  }
  auto message = inbox.receive(m::raft_node_id_of(peer), peer, frame);
  if (data[1] & 2) inbox.forget(m::raft_node_id_of(peer));
  return 0;
}
