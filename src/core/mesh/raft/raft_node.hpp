#pragma once
// RaftNode: one consensus engine on its own loop (the `kyr-raft` thread, or a loop the
// caller runs). Every engine call and callback happens on that loop; other threads post
// to it and await a oneshot, which the engine's callback sets and which they wait for
// 10 s at most.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/raft_handle.hpp"
#include "core/mesh/raft/raft_io.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/raft/state_machine.hpp"

namespace kyr::core::mesh {

class MeshTransport;
class FsmAdapter;

inline constexpr std::string_view kRaftServerTarget = "kyr_core::mesh::raft_v2::server";

// The loop's published view of the engine.
struct RaftMetrics {
  struct Server {
    raft_id id = 0;
    std::string address;
    int role = RAFT_VOTER;
    bool operator==(const Server&) const = default;
  };
  int state = RAFT_UNAVAILABLE;
  raft_id leader_id = 0;
  std::string leader_address;
  raft_term term = 0;
  raft_id voted_for = 0;  // this term's vote, 0 for none; never a leader
  raft_index last_index = 0;
  raft_index last_applied = 0;
  raft_index commit_index = 0;
  std::uint64_t leaderless_ms = 0;  // how long no leader has been known (0 while one is)
  std::vector<Server> configuration;
};

struct RaftNodeOptions {
  raft_id id = 0;
  std::string address;
  std::unique_ptr<LogStorage> storage;  // opened on `loop`'s executor (see below)
  std::shared_ptr<RaftNetwork> network;
  raft_fsm* fsm = nullptr;               // lives as long as the node
  // Instead of `fsm`: the command state machine, attached to the engine; proposals are
  // answered with its reply (with `fsm`, Success).
  FsmAdapter* command_fsm = nullptr;
  // Where a follower sends proposals for the leader (kind 6 to `__raft_propose`); none:
  // a follower answers NotLeader.
  std::shared_ptr<MeshTransport> transport;
  // Unix milliseconds stamped into each envelope; default the system clock.
  std::function<std::int64_t()> wall_clock_ms;
  // Null: the node runs its own `kyr-raft` thread. Otherwise the caller runs this loop
  // (a test driving a manual clock); the storage must post to it.
  boost::asio::io_context* external_loop = nullptr;
  RaftManualClock* manual_clock = nullptr;
  BlockingPool* blocking = nullptr;
  // Voters to bootstrap with when the database holds no Raft state yet; empty: join.
  std::vector<RaftMetrics::Server> bootstrap;
  unsigned election_timeout_ms = 1000;
  unsigned heartbeat_ms = 100;
  unsigned snapshot_threshold = 1000;
  unsigned snapshot_trailing = 1000;
  unsigned install_snapshot_timeout_ms = 30000;
  std::chrono::milliseconds request_limit{10000};
  // With `command_fsm` and the node on its own thread: the state machine applies on a
  // thread beside the loop. Worth it when the loop serves peers, whose exchanges would
  // otherwise wait behind the database; a node alone would only pay two more thread
  // wake-ups per write.
  bool apply_thread = false;
  // With `command_fsm`: applied entries commit together, at these bounds or once the
  // loop (or the apply thread) has nothing else queued; a proposal is answered only
  // after its commit.
  BatchLimits apply_batch{.entries = 256, .age = std::chrono::milliseconds(20)};
};

class RaftNode final : public RaftHandle {
 public:
  // The loop's executor, for opening the storage before start.
  static boost::asio::any_io_executor loop_executor_for(boost::asio::io_context& own);

  // Starts the engine (bootstrapping when asked and possible). Errors: the engine's text.
  static ResultOf<std::unique_ptr<RaftNode>, std::string> start(RaftNodeOptions options,
                                                               std::unique_ptr<boost::asio::io_context> own_loop = {});
  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;
  ~RaftNode() override;

  // Appends the engine buffer `command` on the leader and returns once this node has
  // applied it. Errors: NoLeader after an election timeout without one, NotLeader (with
  // its address) on a follower, LeadershipLost, Timeout (outcome unknown), Refused.
  boost::asio::awaitable<RaftNodeResult<void>> propose(std::vector<std::uint8_t> command);
  // Wraps `command` in the envelope (term, this node, now, `request_id`) when it
  // appends it here; on a follower it goes to the leader's `__raft_propose` when a
  // transport is set, and the leader answers once it applied it. Errors as `propose`,
  // plus Unreachable (outcome unknown), NotSent (not applied) and Unauthorized from a
  // forward.
  boost::asio::awaitable<RaftNodeResult<RaftProposal>> propose_command(RequestId request_id, KyrCommand command);
  boost::asio::awaitable<RaftNodeResult<RaftProposal>> client_write(RequestId request_id, KyrCommand command) override;
  [[nodiscard]] std::uint64_t current_leader() const override { return metrics().leader_id; }
  [[nodiscard]] std::chrono::milliseconds leaderless_for() const override {
    return std::chrono::milliseconds(metrics().leaderless_ms);
  }
  // The engine draws its timeout from [T, 2T).
  [[nodiscard]] std::chrono::milliseconds max_election_timeout() const override {
    return std::chrono::milliseconds(2ULL * options_.election_timeout_ms);
  }
  // Whether `node_id` (a handshake-authenticated sender) is a server of the current
  // configuration, by raft id and address.
  [[nodiscard]] bool is_member(std::string_view node_id) const override;
  // Serves `__raft_propose` on `transport` for as long as `node` lives: proposals from
  // members are appended when this node leads; others are refused.
  static void serve_forwarded_proposals(MeshTransport& transport, const std::shared_ptr<RaftNode>& node);
  // Adds a node, lets it catch up as standby, then makes it a voter. Resumes from the
  // role the configuration gives the node already (a voter: nothing to do).
  boost::asio::awaitable<RaftNodeResult<void>> add_voter(raft_id id, std::string address);
  boost::asio::awaitable<RaftNodeResult<void>> remove_node(raft_id id);
  [[nodiscard]] RaftMetrics metrics() const;
  // Whether this start created the cluster (false: the database already held one, or
  // no bootstrap was asked for).
  [[nodiscard]] bool bootstrapped() const { return bootstrapped_.load(); }
  // Waits for the storage's queued writes (for callers that run the loop themselves).
  void wait_for_storage() { io_->storage().drain(); }
  // Closes the engine and ends the loop thread; idempotent.
  void stop();

 private:
  struct Waiter;
  struct Change;
  explicit RaftNode(RaftNodeOptions options, std::unique_ptr<boost::asio::io_context> own_loop);
  boost::asio::any_io_executor loop() const;
  void publish();
  // Ends the engine; `closed` runs once it is gone.
  void close_engine(std::function<void()> closed);
  void on_tick();
  // Commits the state machine's open batch after what the loop has queued now.
  void schedule_commit();
  // Commits the open batch and answers the proposals it held back.
  void commit_applied();
  // After an engine call: as `commit_applied`, but a follower's queued entries wait
  // behind what the loop already holds (log completions, messages).
  void commit_after_engine();
  void commit_before_wait();
  // With the apply thread: what it committed, answered from the loop.
  void on_committed(std::vector<std::pair<std::uint64_t, CommandResponse>> replies, std::uint64_t committed);
  void answer_held();
  void answer(std::shared_ptr<Waiter> waiter, RaftNodeResult<RaftProposal> outcome);
  // Loop side of the requests.
  void submit(std::shared_ptr<Waiter> waiter);
  void try_apply(std::shared_ptr<Waiter> waiter);
  // Whether proposals go to the engine together (see `batched_`).
  [[nodiscard]] bool batches_proposals() const;
  // Hands the proposals queued this turn to the engine as one append.
  void apply_batched();
  // Answers the batch's entries the engine applied before the batch's last was committed,
  // once it is (or fails them when this node no longer leads in that term).
  void confirm_applied();
  void run_next_change();
  // Queues a membership change behind the others and waits for its outcome.
  boost::asio::awaitable<RaftNodeResult<void>> queue_change(std::shared_ptr<Change> change);
  void advance_change(std::shared_ptr<Change> change);
  void finish_change(std::shared_ptr<Change> change, RaftNodeResult<void> result);
  boost::asio::awaitable<RaftNodeResult<RaftProposal>> await_waiter(std::shared_ptr<Waiter> waiter);
  boost::asio::awaitable<RaftNodeResult<RaftProposal>> forward_to(std::string leader, RequestId request_id,
                                                                 KyrCommand command);

  RaftNodeOptions options_;
  std::unique_ptr<boost::asio::io_context> own_loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::unique_ptr<RaftIo> io_;
  std::unique_ptr<raft> raft_;
  std::atomic<bool> stopped_{false};  // set by stop() on any thread
  std::atomic<bool> bootstrapped_{false};

  // Loop only.
  std::deque<std::shared_ptr<Waiter>> waiting_for_leader_;
  std::deque<std::shared_ptr<Change>> changes_;
  bool change_running_ = false;
  std::uint64_t leader_seen_at_ = 0;  // engine time a leader was last known
  bool commit_posted_ = false;
  // Command proposals that reached the loop this turn while it leads: they go to the
  // engine as one append, so the leader writes them in one transaction and one sync and
  // sends them to each follower in one message, which the follower writes alike.
  std::vector<std::shared_ptr<Waiter>> batched_;
  bool batch_posted_ = false;
  // Entries of a batch applied here while later ones were not committed yet: the
  // engine's callback comes with the batch's first entry. Each is answered once the
  // commit index passes it in the term that appended it.
  struct Unconfirmed {
    std::shared_ptr<Waiter> waiter;
    RaftNodeResult<RaftProposal> outcome;
    raft_term term = 0;
  };
  std::deque<Unconfirmed> unconfirmed_;
  bool commit_failed_ = false;  // said once until a commit succeeds
  // Applied proposals whose batch has not committed yet, in index order.
  std::deque<std::pair<std::shared_ptr<Waiter>, RaftNodeResult<RaftProposal>>> held_;
  // With the apply thread: entries proposed here whose proposer is not answered yet, the
  // replies kept for them, and the index up to which replies have come.
  std::set<std::uint64_t> awaited_;
  std::map<std::uint64_t, CommandResponse> replies_;
  std::uint64_t replied_through_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by posted work

  mutable std::mutex metrics_mutex_;
  RaftMetrics metrics_;
};

}  // namespace kyr::core::mesh
