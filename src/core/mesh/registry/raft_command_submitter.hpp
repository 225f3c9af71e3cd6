#pragma once
// Command submission on a mesh node: refuses writes on a node cut off from the
// majority, applies directly on a node without Raft, otherwise proposes through the
// engine (up to 15 attempts, each bounded by the engine's 10 s request limit) and, when
// this node does not lead, forwards to the leader's submitter: in-process through the
// leader provider, across processes over the registry write channel (each such forward
// bounded by `forward_timeout`, so that a held link costs one attempt, not the
// transport's request deadline).
//
// Every attempt and forward of one submission carries the same request id, so the state
// machine applies it once however many of them reach the log. No lock is held across a
// wait on the engine, a timer or a forward.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/mesh/cluster/mesh_node_record.hpp"
#include "core/mesh/raft/raft_handle.hpp"
#include "core/mesh/registry/command_submitter.hpp"
#include "core/mesh/registry/submit_support.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh::registry {

class RaftCommandSubmitter final : public CommandSubmitter {
 public:
  static constexpr int kAttempts = 15;
  // One attempt's bound, the engine's request limit too.
  static constexpr std::chrono::milliseconds kDefaultForwardTimeout{10000};
  // 200 ms × 2^min(n, 4) for the 0-based attempt n.
  static std::chrono::milliseconds backoff(int attempt);

  // The leader's submitter when the leader runs in this process, else null.
  using LeaderProvider = std::function<std::shared_ptr<RaftCommandSubmitter>(const std::string& node_id)>;

  struct Options {
    std::shared_ptr<MeshNodeRecord> node;  // null: every submission fails "Mesh not initialized"
    std::shared_ptr<CommandSubmitter> direct;  // the direct apply, for a node without Raft
    std::shared_ptr<MeshTransport> transport;  // across processes: the registry write channel
    SubmitClock clock = SubmitClock::steady();
    // Returns once this node's view has applied the entry at the index.
    std::function<boost::asio::awaitable<void>(std::uint64_t index)> wait_for_view;
    // The elapsed milliseconds of each successful submission on this node's engine (the
    // registry's running average).
    std::function<void(double elapsed_ms)> record_submit_time;
    // A fresh request id per submission; default a random one.
    std::function<RequestId()> new_request_id;
    // How long one attempt waits for the leader's answer to a forward over the registry
    // write channel; past it the attempt counts as timed out.
    std::chrono::milliseconds forward_timeout{kDefaultForwardTimeout};
  };

  explicit RaftCommandSubmitter(Options options);

  boost::asio::awaitable<MeshResult<CommandResponse>> submit(KyrCommand command) override;
  // One submission under `request_id`, answered with the committed entry's index; what
  // a forward runs on the leader. The reply Error is already `Consensus` here.
  boost::asio::awaitable<MeshResult<RaftProposal>> submit_with_id(RequestId request_id, KyrCommand command);

  void set_leader_provider(LeaderProvider provider);
  [[nodiscard]] const std::shared_ptr<MeshNodeRecord>& node() const { return options_.node; }

  // The registry write handler answering forwarded submissions from mesh members
  // (authenticated senders in the current configuration); other payloads get
  // "Unsupported registry write request".
  static RegistryWriteHandler forwarded_submission_handler(std::weak_ptr<RaftCommandSubmitter> submitter);

 private:
  // A submission another process forwarded: one write on this node's engine, never a
  // forward onwards (two nodes with stale views of the leader would hand it back and
  // forth); anything but a commit or a refusal sends the caller back to its retries.
  boost::asio::awaitable<MeshResult<RaftProposal>> answer_forwarded(RequestId request_id, KyrCommand command);
  // Nothing when the leader did not answer within `forward_timeout`.
  boost::asio::awaitable<std::optional<MeshResult<RaftProposal>>> forward_over_transport(const std::string& leader,
                                                                                         RequestId request_id,
                                                                                         const KyrCommand& command);

  Options options_;
  mutable std::mutex provider_mutex_;
  LeaderProvider provider_;
};

}  // namespace kyr::core::mesh::registry
