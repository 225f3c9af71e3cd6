/*
 * Carries registry commands into the Raft log and turns the outcome into a response or an error.
 * On a node without Raft that has not failed, a submission goes to the direct submitter; otherwise
 * it gets one request id and enters a retry loop that tries the local engine first and turns to
 * the leader only when the engine names one. An in-process forward re-enters that loop on the
 * leader's submitter; a forward to another process is encoded as a registry write and answered
 * there by a single engine write. NotLeader and Network errors from such a forward lead to another
 * attempt, other errors end the submission.
 */
#include "core/mesh/registry/raft_command_submitter.hpp"

#include <fmt/format.h>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/registry/forwarded_submission.hpp"
#include "core/mesh/transport/deadline.hpp"

namespace kyr::core::mesh::registry {

namespace asio = boost::asio;

namespace {

constexpr auto kTarget = kDistributedRegistryTarget;
constexpr int kAttemptTimeoutSecs = 10;
// A node that has known no leader for this many of the engine's longest election
// timeouts is on the minority side of a partition.
constexpr int kLeaderlessTimeouts = 2;

MeshResult<CommandResponse> to_response(MeshResult<RaftProposal> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->response);
}

}  // namespace

std::chrono::milliseconds RaftCommandSubmitter::backoff(int attempt) {
  // Attempts 0 to 4 give 200, 400, 800, 1600 and 3200 ms, and later ones stay at 3200. A
  // submission that backs off on all 15 attempts therefore sleeps 3000 + 11 × 3200 = 38200 ms in
  // total. A negative attempt would be an undefined shift.
  return std::chrono::milliseconds(200LL << std::min(attempt, 4));
}

RaftCommandSubmitter::RaftCommandSubmitter(Options options) : options_(std::move(options)) {
  if (!options_.new_request_id) options_.new_request_id = random_request_id;
}

void RaftCommandSubmitter::set_leader_provider(LeaderProvider provider) {
  std::lock_guard lock(provider_mutex_);
  provider_ = std::move(provider);
}

asio::awaitable<MeshResult<CommandResponse>> RaftCommandSubmitter::submit(KyrCommand command) {
  auto node = options_.node;
  // A node without Raft that is in state Failed does not apply directly: it falls through to
  // submit_with_id(), which refuses it with NotLeader. A null node falls through too and gets its
  // configuration error there.
  if (node && !node->raft() && node->state() != MeshNodeState::Failed) {
    KYR_LOG_DEBUG(kTarget, "submit_command called");
    KYR_LOG_DEBUG(kTarget, "Single node mode: applying directly (no Raft)");
    if (!options_.direct) co_return std::unexpected(MeshRegistryError::configuration("No direct apply configured"));
    co_return co_await options_.direct->submit(std::move(command));
  }
  auto result = co_await submit_with_id(options_.new_request_id(), std::move(command));
  // The index belongs to the shared log, so this wait works as well when the leader committed the
  // entry: the caller then finds its own write in this node's view. The hook yields no value, so a
  // wait that gives up leaves the committed response in place.
  if (result && options_.wait_for_view) co_await options_.wait_for_view(result->index);
  co_return to_response(std::move(result));
}

asio::awaitable<MeshResult<RaftProposal>> RaftCommandSubmitter::submit_with_id(RequestId request_id,
                                                                              KyrCommand command) {
  KYR_LOG_DEBUG(kTarget, "submit_command called");
  const auto started = options_.clock.now();
  const auto& node = options_.node;
  if (!node) {
    KYR_LOG_ERROR(kTarget, "Mesh not initialized");
    co_return std::unexpected(MeshRegistryError::configuration("Mesh not initialized"));
  }
  // Being cut off is reported as NotLeader, the kind on which a forwarding submitter backs off and
  // tries again, instead of as a final error.
  auto minority = [&] {
    KYR_LOG_WARN(kTarget, "Rejecting write operation: node is in minority partition (state=Failed)",
                 {{"node_id", node->node_id()}});
    return std::unexpected(MeshRegistryError::not_leader());
  };
  if (node->state() == MeshNodeState::Failed) co_return minority();
  auto raft = node->raft();
  if (!raft) {
    // Reached only by a forward to a node without Raft: it has no log index to give.
    KYR_LOG_DEBUG(kTarget, "Single node mode: applying directly (no Raft)");
    co_return std::unexpected(MeshRegistryError::not_leader());
  }
  // Checked once, before the loop. With a longest election timeout of 300 ms, a node that has
  // known no leader for 600 ms refuses at once, while one that is 200 ms into an ordinary election
  // goes on to the retries.
  if (raft->leaderless_for() >= kLeaderlessTimeouts * raft->max_election_timeout()) co_return minority();

  KYR_LOG_DEBUG(kTarget, "Submitting command to Raft via client_write");
  // The error of the latest attempt that backed off, kept for the final message. Timed-out
  // attempts clear it, so a submission whose last attempt timed out ends with "Unknown error".
  std::optional<std::string> remembered;
  for (int n = 0; n < kAttempts; ++n) {
    const auto wait = backoff(n);
    // Holds `wait` and `remembered` by reference, and its coroutine uses the closure itself, so
    // the result has to be awaited within the same iteration.
    auto retry_later = [&](std::string error) -> asio::awaitable<void> {
      remembered = std::move(error);
      co_await options_.clock.sleep(wait);
    };
    auto written = co_await raft->client_write(request_id, command);
    if (written) {
      const double elapsed =
          std::chrono::duration<double, std::milli>(options_.clock.now() - started).count();
      if (options_.record_submit_time) options_.record_submit_time(elapsed);
      // The entry is committed at this point, so an error in the reply is the command's own result
      // and ends the loop instead of leading to another attempt.
      auto reply = reply_result(std::move(written->response));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      co_return RaftProposal{written->index, std::move(*reply)};
    }
    const auto& error = written.error();
    using EKind = RaftNodeError::Kind;
    if (error.kind() == EKind::Timeout) {
      KYR_LOG_WARN(kTarget, "Raft client_write timed out, retrying",
                   {{"attempt", n + 1}, {"max_retries", kAttempts}, {"timeout_secs", kAttemptTimeoutSecs}});
      remembered.reset();
      continue;
    }
    // Lost leadership leaves the outcome open; the request id makes a second try safe.
    const bool no_leader = error.kind() == EKind::NoLeader || error.kind() == EKind::LeadershipLost ||
                           (error.kind() == EKind::NotLeader && error.leader_id() == 0);
    // NotLeader with leader id 0 counts as no leader known, since there is nowhere to forward to;
    // with any other id it passes on to the forwarding below.
    if (no_leader) {
      KYR_LOG_DEBUG(kTarget, "Leader not yet known, retrying after backoff",
                    {{"attempt", n + 1}, {"max_retries", kAttempts}, {"backoff_ms", wait.count()}});
      co_await retry_later(error.to_string());
      continue;
    }
    if (error.kind() != EKind::NotLeader) {
      KYR_LOG_ERROR(kTarget, "Raft client_write failed", {{"error", error.to_string()}});
      co_return std::unexpected(MeshRegistryError::consensus(fmt::format("Raft error: {}", error.to_string())));
    }

    KYR_LOG_INFO(kTarget, "ForwardToLeader: This node is not the leader. Attempting to forward to leader.");
    // The metrics, not the error, say where the command goes.
    const auto leader_raft_id = raft->current_leader();
    // The leader may have changed or gone since the error was made, so the metrics can give 0 here
    // although the error named a leader. That, or an id the node cannot map, ends the submission.
    const auto leader = leader_raft_id == 0 ? std::nullopt : node->node_id_of(leader_raft_id);
    if (!leader) {
      KYR_LOG_ERROR(kTarget, "Raft client_write failed - ForwardToLeader with known leader but couldn't forward",
                    {{"error", error.to_string()}});
      co_return std::unexpected(MeshRegistryError::forward_to_leader(
          fmt::format("Raft error (need to forward to leader): {}", error.to_string())));
    }
    std::shared_ptr<RaftCommandSubmitter> in_process;
    {
      // The provider runs under the lock, so it must not call set_leader_provider() on this
      // submitter. The submitter it returns is kept in a local so that the lock is gone before
      // anything is awaited.
      std::lock_guard lock(provider_mutex_);
      if (provider_) in_process = provider_(*leader);
    }
    MeshResult<RaftProposal> forwarded = std::unexpected(MeshRegistryError::not_leader());
    if (in_process) {
      const auto& leader_node = in_process->node();
      if (leader_node && leader_node->state() == MeshNodeState::Failed) {
        KYR_LOG_INFO(kTarget, fmt::format("Leader {} is in Failed state (minority partition), triggering new election",
                                          *leader));
        // The engine has no call that starts an election; the cut-off leader steps down
        // on its own once it misses a majority, and the next attempt finds the new one.
        KYR_LOG_WARN(kTarget, "Failed to trigger election, will retry",
                     {{"error", "the engine starts elections only on its own timeout"}});
        co_await retry_later(error.to_string());
        continue;
      }
      KYR_LOG_DEBUG(kTarget, fmt::format("Forwarding command to leader {} via leader_registry_provider", *leader));
      // This one attempt can hold the leader's whole retry loop, with its own attempts and pauses.
      // The shared request id ties all of them to one submission.
      forwarded = co_await in_process->submit_with_id(request_id, command);
    } else if (options_.transport) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Forwarding command to leader {} via the registry write channel", *leader));
      auto answered = co_await forward_over_transport(*leader, request_id, command);
      if (!answered) {
        // As a timed-out write: the next attempt at once, nothing remembered.
        KYR_LOG_WARN(kTarget, fmt::format("Forward to leader {} timed out, retrying", *leader),
                     {{"attempt", n + 1},
                      {"max_retries", kAttempts},
                      {"timeout_ms", options_.forward_timeout.count()}});
        remembered.reset();
        continue;
      }
      forwarded = std::move(*answered);
      if (!forwarded && forwarded.error().kind() == MeshRegistryError::Kind::Network) {
        // The outcome is open, and the request id makes another attempt safe.
        KYR_LOG_INFO(kTarget, fmt::format("Forward to leader {} failed, retrying", *leader),
                     {{"error", forwarded.error().to_string()}});
        co_await retry_later(error.to_string());
        continue;
      }
    } else {
      KYR_LOG_DEBUG(kTarget, fmt::format("Leader is {}, but no provider available - retrying with backoff", *leader));
      co_await retry_later(error.to_string());
      continue;
    }
    if (!forwarded && forwarded.error().kind() == MeshRegistryError::Kind::NotLeader) {
      KYR_LOG_INFO(kTarget,
                   fmt::format("Leader {} returned NotLeader (possibly in minority partition), retrying", *leader));
      co_await retry_later(error.to_string());
      continue;
    }
    co_return forwarded;
  }
  KYR_LOG_ERROR(kTarget, "Raft client_write failed after all retries", {{"attempts", kAttempts}});
  co_return std::unexpected(MeshRegistryError::consensus(
      fmt::format("Raft error after {} retries: {}", kAttempts, remembered.value_or("Unknown error"))));
}

// Keeps the outcomes apart: nothing for a timeout, a Network error for an exchange that broke or
// could not be read, and otherwise the leader's own result. The caller retries the first at once
// and the second after a pause. A command that cannot be encoded gives a configuration error,
// which is final.
asio::awaitable<std::optional<MeshResult<RaftProposal>>> RaftCommandSubmitter::forward_over_transport(
    const std::string& leader, RequestId request_id, const KyrCommand& command) {
  using Answer = MeshResult<RaftProposal>;
  auto payload = encode_forwarded_submission({request_id, command});
  if (!payload) co_return Answer(std::unexpected(MeshRegistryError::configuration(payload.error())));
  MeshMessage request{RegistryWrite{std::move(*payload), Uuid::new_v4().to_string()}};
  // Cut short, the exchange drops its connection, so a late reply answers nothing; the
  // request id makes the next attempt safe if the leader applied this one after all.
  auto sent = co_await within(options_.transport->send_mesh_message(leader, std::move(request)),
                              options_.forward_timeout);
  if (!sent) co_return std::nullopt;
  auto& reply = *sent;
  if (!reply) co_return Answer(std::unexpected(MeshRegistryError::network(reply.error().to_string())));
  const auto* result = std::get_if<RegistryWriteResult>(&*reply);
  if (result == nullptr) co_return Answer(std::unexpected(MeshRegistryError::network("Unexpected answer to a registry write")));
  // Two layers: the outer result says whether the reply could be read, the inner one is what the
  // leader answered.
  auto decoded = decode_submission_reply(result->success, result->error);
  if (!decoded) co_return Answer(std::unexpected(MeshRegistryError::network(decoded.error())));
  co_return std::move(*decoded);
}

RegistryWriteHandler RaftCommandSubmitter::forwarded_submission_handler(std::weak_ptr<RaftCommandSubmitter> weak) {
  return [weak](std::string payload, std::string sender) -> asio::awaitable<HandlerOutcome> {
    auto self = weak.lock();
    if (!self) co_return HandlerOutcome{false, std::string("Registry stopped")};
    if (!is_forwarded_submission(payload)) co_return HandlerOutcome{false, std::string("Unsupported registry write request")};
    // Only a node of the cluster may write; the sender is the one the handshake
    // authenticated.
    auto raft = self->node() ? self->node()->raft() : nullptr;
    // Checked before the payload is decoded. The refusal is a configuration error, which the
    // forwarding side does not retry.
    if (!raft || !raft->is_member(sender)) {
      KYR_LOG_WARN(kTarget, "Forwarded submission refused: sender is not a cluster member", {{"sender", sender}});
      co_return encode_submission_reply(std::unexpected(
          MeshRegistryError::configuration(fmt::format("Unauthorized: node {} is not a member of the cluster", sender))));
    }
    auto proposal = decode_forwarded_submission(payload);
    if (!proposal) co_return encode_submission_reply(std::unexpected(MeshRegistryError::configuration(proposal.error())));
    co_return encode_submission_reply(co_await self->answer_forwarded(proposal->request_id, std::move(proposal->command)));
  };
}

asio::awaitable<MeshResult<RaftProposal>> RaftCommandSubmitter::answer_forwarded(RequestId request_id,
                                                                                KyrCommand command) {
  const auto& node = options_.node;
  auto raft = node ? node->raft() : nullptr;
  // The same cut-off test as in submit_with_id(), so a node on the minority side sends the
  // forwarder back to its retries instead of starting a write that cannot reach a majority.
  if (!raft || node->state() == MeshNodeState::Failed ||
      raft->leaderless_for() >= kLeaderlessTimeouts * raft->max_election_timeout()) {
    co_return std::unexpected(MeshRegistryError::not_leader());
  }
  auto written = co_await raft->client_write(request_id, std::move(command));
  if (written) {
    auto reply = reply_result(std::move(written->response));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return RaftProposal{written->index, std::move(*reply)};
  }
  using EKind = RaftNodeError::Kind;
  // The kind chosen here steers the forwarder: NotLeader and Network make it pause and try again,
  // Consensus ends its submission. A timeout becomes Network because the entry may still commit.
  switch (written.error().kind()) {
    case EKind::NotLeader:
    case EKind::NoLeader:
    case EKind::LeadershipLost: co_return std::unexpected(MeshRegistryError::not_leader());
    case EKind::Timeout: co_return std::unexpected(MeshRegistryError::network(written.error().to_string()));
    default:
      co_return std::unexpected(
          MeshRegistryError::consensus(fmt::format("Raft error: {}", written.error().to_string())));
  }
}

}  // namespace kyr::core::mesh::registry
