#pragma once
// TransportRaftNetwork: the engine's one-way messages over the mesh transport's Raft
// request/reply kinds.
//
// Outgoing requests wait in a FIFO per peer (256 frames, the oldest dropped when full)
// and go out on the peer's one Raft connection with up to `max_outstanding` awaiting
// their replies, each bounded by the election timeout; a snapshot chunk goes alone, with
// nothing else outstanding, under its own longer limit. Replies reach the engine in the
// order the peer gives them; one whose term is not 0 becomes that peer's result message.
// Incoming requests go to the engine, and the engine's next result of the same family to
// that peer is the reply; none within an election timeout answers term 0. A result
// nobody waits for is dropped. Queued appends that continue each other in one term
// travel as one request, up to `merge_bytes` of entries.
//
// Threading: start, send and stop on the Raft loop; the transport's handlers and the
// per-peer senders run on `io` and only post to the loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/async/deadline_wheel.hpp"
#include "core/async/oneshot_channel.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh {

class TransportRaftNetwork final : public RaftNetwork, public std::enable_shared_from_this<TransportRaftNetwork> {
 public:
  struct Options {
    std::shared_ptr<MeshTransport> transport;
    boost::asio::any_io_executor loop;  // the Raft loop
    boost::asio::any_io_executor io;    // where exchanges and handlers run
    std::chrono::milliseconds election_timeout{1000};
    std::chrono::milliseconds chunk_timeout{10000};
    std::size_t queue_limit = 256;
    std::size_t chunk_bytes = kSnapshotChunkBytes;
    std::size_t max_outstanding = 16;
    std::size_t merge_bytes = 1024 * 1024;
    // What the snapshots being reassembled may announce together, and how long one waits
    // for its next chunk.
    std::uint64_t partial_snapshots_limit = kPartialSnapshotsLimit;
    std::chrono::milliseconds partial_snapshot_idle = kPartialSnapshotIdle;
  };

  static std::shared_ptr<TransportRaftNetwork> create(Options options);

  void start(raft_id id, std::string address, Receive receive) override;
  void send(const raft_message& message) override;
  void stop() override;

  // Frames dropped because a peer's queue was full (for tests and metrics).
  [[nodiscard]] std::uint64_t dropped_frames() const;
  // The most requests that were ever awaiting their replies at once, to any one peer.
  [[nodiscard]] std::size_t peak_outstanding() const;

  // A peer's answer as it travels back to the engine: the append-entries result fields,
  // or the vote result's.
  struct Answer {
    std::uint64_t term = 0;
    std::uint64_t rejected = 0;
    std::uint64_t last_log_index = 0;
    bool vote_granted = false;
    std::uint8_t pre_vote = 0;
  };

 private:
  enum class Family { Append, Vote };
  using Outgoing = std::variant<AppendEntriesRequest, VoteRequest, InstallSnapshotRequest>;
  struct Awaited {
    RaftReplyReceiver reply;
    bool vote = false;
    bool snapshot = false;
    bool last_chunk = false;
    std::uint64_t index = 0;  // a chunk's snapshot
    std::uint64_t term = 0;
    // The last index the request vouches for: its previous index plus its entries, or the
    // snapshot's last index.
    std::uint64_t covers = 0;
  };
  struct PeerQueue {
    std::string address;
    std::deque<Outgoing> frames;
    bool sending = false;                // a writer runs
    std::deque<Awaited> outstanding;     // written, oldest first
    bool collecting = false;             // a collector runs
  };

  explicit TransportRaftNetwork(Options options)
      : options_(std::move(options)),
        inbox_(kSnapshotReassemblyCap, options_.partial_snapshots_limit, options_.partial_snapshot_idle) {}

  // Loop side: takes the configuration's members from the engine for the io side.
  void refresh_members();
  // Whether `from` belongs to the configuration (or there is none yet); loop side.
  [[nodiscard]] bool is_member(raft_id from) const;
  // io side: the same for a node id, from the members last taken.
  [[nodiscard]] bool admits_peer(const std::string& node_id) const;

  // Loop side.
  void deliver(std::unique_ptr<ReceivedRaftMessage> message, raft_id from, Family family,
               OneshotSender<Answer> reply);
  bool answer_pending(raft_id to, Family family, const Answer& answer);
  void enqueue(raft_id to, const std::string& address, std::vector<Outgoing> frames);
  // Joins `next` to the last queued request when it continues its entries in the same
  // term, so a slow peer gets one exchange instead of many.
  static bool merge_append(std::deque<Outgoing>& queued, Outgoing& next, std::size_t merge_bytes);
  // Whether the writer may take the next frame now (mutex_ held).
  bool may_write(const PeerQueue& peer) const;

  // io side.
  static boost::asio::awaitable<AppendEntriesResponse> on_append(std::weak_ptr<TransportRaftNetwork> weak,
                                                                 AppendEntriesRequest request);
  static boost::asio::awaitable<VoteResponse> on_vote(std::weak_ptr<TransportRaftNetwork> weak, VoteRequest request);
  static boost::asio::awaitable<InstallSnapshotResponse> on_snapshot(std::weak_ptr<TransportRaftNetwork> weak,
                                                                     InstallSnapshotRequest request);
  static boost::asio::awaitable<std::optional<Answer>> await_answer(std::weak_ptr<TransportRaftNetwork> weak,
                                                                    std::string from_address, Family family,
                                                                    std::variant<AppendEntriesRequest, VoteRequest,
                                                                                 InstallSnapshotRequest> request);
  static boost::asio::awaitable<void> drain_peer(std::shared_ptr<TransportRaftNetwork> self, raft_id to);
  static boost::asio::awaitable<void> collect_replies(std::shared_ptr<TransportRaftNetwork> self, raft_id to);

  Options options_;
  raft_id id_ = 0;
  std::string address_;
  Receive receive_;  // loop only
  bool running_ = false;
  RaftInbox inbox_;  // loop only
  // Sorted; null or empty admits every sender.
  std::atomic<std::shared_ptr<const std::vector<raft_id>>> members_;
  std::map<std::pair<raft_id, Family>, std::deque<OneshotSender<Answer>>> pending_;  // loop only

  // Keeps the limits of the engine's answers to incoming requests.
  std::shared_ptr<DeadlineWheel> deadlines_;
  mutable std::mutex mutex_;  // guards the fields below, shared with the senders
  std::map<raft_id, PeerQueue> peers_;
  std::uint64_t dropped_ = 0;
  std::size_t peak_outstanding_ = 0;
  bool stopped_ = false;
};

}  // namespace kyr::core::mesh
