#pragma once
// RaftNetwork: the network half of the consensus engine's I/O. The engine's one-way
// messages travel as the mesh's Raft kinds: 2 append entries (and every append-entries
// result, which also answers a snapshot), 3 vote, 4 snapshot chunk.
//
// Threading: start, send and stop are called on the Raft loop thread, and the receive
// callback runs there too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/raft/raft_io_types.hpp"
#include "core/mesh/transport/mesh_message.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kRaftNetworkTarget = "kyr_core::mesh::raft_v2::network";

// Snapshots travel in chunks of this size, and are reassembled up to the cap.
inline constexpr std::size_t kSnapshotChunkBytes = 3 * 1024 * 1024;
inline constexpr std::uint64_t kSnapshotReassemblyCap = 1024ULL * 1024 * 1024;
// What all partial snapshots together may announce, and how long one may wait for its
// next chunk before it is forgotten.
inline constexpr std::uint64_t kPartialSnapshotsLimit = kSnapshotReassemblyCap;
inline constexpr std::chrono::milliseconds kPartialSnapshotIdle{30000};

// One message on its way: the engine's message type and the body in its wire form.
struct RaftFrame {
  unsigned short type = 0;  // RAFT_IO_*
  Bytes body;
  bool operator==(const RaftFrame&) const = default;
};

// Encodes `message` for its destination (`message.server_id`), as sent by the node whose
// address text is `own_address`: one frame, or a snapshot's chunks. None for a message
// type the mesh does not carry (leadership transfer), or one that cannot be encoded.
std::optional<std::vector<RaftFrame>> encode_raft_frames(const raft_message& message, std::string_view own_address,
                                                          std::size_t chunk_bytes = kSnapshotChunkBytes);

// The engine's requests in the transport's records; a snapshot as its chunks.
AppendEntriesRequest append_request_of(const raft_append_entries& append, std::string_view own_address);
VoteRequest vote_request_of(const raft_request_vote& vote, std::string_view own_address);
std::vector<InstallSnapshotRequest> snapshot_chunks_of(const raft_install_snapshot& snapshot,
                                                       std::string_view own_address,
                                                       std::size_t chunk_bytes = kSnapshotChunkBytes);

// A received message with what it points to; the engine takes the entries, the snapshot
// data and its configuration in `recv`, and the rest goes with this object.
class ReceivedRaftMessage {
 public:
  ReceivedRaftMessage(raft_id from, std::string_view from_address) : address_(from_address) {
    message_ = raft_message{};
    message_.server_id = from;
    message_.server_address = address_.c_str();
  }
  ReceivedRaftMessage(const ReceivedRaftMessage&) = delete;
  ReceivedRaftMessage& operator=(const ReceivedRaftMessage&) = delete;
  // Frees the parts the engine did not take (see release_to_engine).
  ~ReceivedRaftMessage();

  raft_message* get() { return &message_; }
  [[nodiscard]] const raft_message& message() const { return message_; }
  // After `recv`: the entries, the snapshot data and configuration are the engine's.
  void release_to_engine() { owned_ = false; }

 private:
  raft_message message_;
  std::string address_;  // server_address points here
  bool owned_ = true;
};

// The receiving side for one node: checks the sender, decodes frames into the engine's
// messages and reassembles snapshots per (peer, index, term). A frame that does not
// decode, names another sender or breaks a snapshot's sequence is dropped with a WARN.
class RaftInbox {
 public:
  using Clock = std::chrono::steady_clock;
  // `reassembly_cap`: the largest snapshot; `partial_limit`: what the snapshots being
  // reassembled may announce together (a first chunk past it is refused); `idle`: how
  // long a partial snapshot waits for its next chunk.
  explicit RaftInbox(std::uint64_t reassembly_cap = kSnapshotReassemblyCap,
                     std::uint64_t partial_limit = kPartialSnapshotsLimit,
                     std::chrono::milliseconds idle = kPartialSnapshotIdle)
      : cap_(reassembly_cap), partial_limit_(partial_limit), idle_(idle) {}

  // `from`/`from_address`: the sender as the connection authenticated it. None when the
  // frame is dropped or is a snapshot chunk that is not the last.
  std::unique_ptr<ReceivedRaftMessage> receive(raft_id from, std::string_view from_address, const RaftFrame& frame);
  // The same for requests the transport decoded already.
  std::unique_ptr<ReceivedRaftMessage> receive_append(raft_id from, std::string_view from_address,
                                                      const AppendEntriesRequest& request);
  std::unique_ptr<ReceivedRaftMessage> receive_vote(raft_id from, std::string_view from_address,
                                                    const VoteRequest& request);
  std::unique_ptr<ReceivedRaftMessage> receive_snapshot_chunk(raft_id from, std::string_view from_address,
                                                              InstallSnapshotRequest chunk);
  // Forgets partial snapshots of a peer (its connection went away).
  void forget(raft_id from);
  // Forgets partial snapshots that waited longer than the idle limit for a chunk.
  void expire(Clock::time_point now = Clock::now());
  [[nodiscard]] std::size_t pending_snapshots() const { return partial_.size(); }
  [[nodiscard]] bool has_partial(raft_id from) const;
  // Bytes the partial snapshots hold now.
  [[nodiscard]] std::uint64_t partial_bytes() const;

 private:
  struct Partial {
    InstallSnapshotRequest first;  // fields of the first chunk, without data
    Bytes data;
    Clock::time_point touched;
  };
  [[nodiscard]] std::uint64_t announced() const;
  std::unique_ptr<ReceivedRaftMessage> snapshot_chunk(raft_id from, std::string_view from_address,
                                                      InstallSnapshotRequest chunk);

  std::uint64_t cap_;
  std::uint64_t partial_limit_;
  std::chrono::milliseconds idle_;
  std::map<std::tuple<raft_id, std::uint64_t, std::uint64_t>, Partial> partial_;
};

// A peer's answer as the engine's result message.
std::unique_ptr<ReceivedRaftMessage> append_result_message(raft_id from, std::string_view from_address,
                                                           std::uint64_t term, std::uint64_t rejected,
                                                           std::uint64_t last_log_index);
std::unique_ptr<ReceivedRaftMessage> vote_result_message(raft_id from, std::string_view from_address,
                                                         const VoteResponse& reply);

// The engine's 64-bit id of a node-id text: the first 8 bytes of its BLAKE3 digest,
// most significant first.
raft_id raft_node_id_of(std::string_view node_id);

// Says at WARN that a message from `from` went nowhere, and why.
void drop_raft_message(std::string_view why, raft_id from, std::string_view detail = {});

// The engine's view of the network. Implementations: the mesh transport, and the
// in-process switch of the tests.
class RaftNetwork {
 public:
  using Receive = std::function<void(std::unique_ptr<ReceivedRaftMessage>)>;
  // Who may send requests to this node, asked on the loop. `members`: the node ids of the
  // current configuration (voters and learners), empty while it has none; `admits`: the
  // engine's last word on one decoded request (a vote of a higher term from a learner).
  struct Admission {
    std::function<std::vector<raft_id>()> members;
    std::function<bool(const raft_message&)> admits;
  };
  virtual ~RaftNetwork() = default;
  // Set before start; unset admits everyone.
  void set_admission(Admission admission) { admission_ = std::move(admission); }
  // Starts delivering messages for node `id` (address text `address`) to `receive`.
  virtual void start(raft_id id, std::string address, Receive receive) = 0;
  // Encodes at once and queues; never blocks. A message that cannot go is lost, as the
  // engine expects of a network.
  virtual void send(const raft_message& message) = 0;
  // No receive callback runs after it returns.
  virtual void stop() = 0;

 protected:
  Admission admission_;
};

}  // namespace kyr::core::mesh
