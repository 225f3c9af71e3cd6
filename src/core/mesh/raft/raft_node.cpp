#include "core/mesh/raft/raft_node.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "core/async/oneshot_channel.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/forwarded_proposal.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/handoff_count.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/deadline.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

std::string RaftNodeError::to_string() const {
  switch (kind_) {
    case Kind::NoLeader:
      return "No leader known";
    case Kind::NotLeader:
      return fmt::format("Not the leader; the leader is {}", detail_);
    case Kind::LeadershipLost:
      return "Leadership lost; outcome unknown";
    case Kind::Timeout:
      return "Timeout, outcome unknown";
    case Kind::Refused:
      return fmt::format("Refused by the consensus engine: {}", detail_);
    case Kind::Stopped:
      return "Raft node stopped";
    case Kind::Unreachable:
      return fmt::format("Leader unreachable; outcome unknown: {}", detail_);
    case Kind::Unauthorized:
      return fmt::format("Unauthorized: node {} is not a member of the cluster", detail_);
    case Kind::NotSent:
      return fmt::format("Leader unreachable; not sent: {}", detail_);
  }
  return "Raft node error";
}

struct RaftNode::Waiter {
  std::vector<std::uint8_t> command;
  // Set for a command: the envelope is stamped and encoded when it is appended.
  std::optional<CommandEnvelope> envelope;
  std::optional<OneshotSender<RaftNodeResult<RaftProposal>>> reply;
  std::uint64_t leader_deadline = 0;  // engine time after which "No leader known"
  std::uint64_t index = 0;            // of its entry, once appended

  void complete(RaftNodeResult<RaftProposal> result) {
    if (!reply) return;
    count_raft_handoff(RaftHandoff::ToProposer);
    (void)std::move(*reply).send(std::move(result));
    reply.reset();
  }
  void complete(RaftNodeResult<void> result) {
    complete(result ? RaftNodeResult<RaftProposal>{RaftProposal{}}
                    : RaftNodeResult<RaftProposal>{fail(std::move(result.error()))});
  }
};

struct RaftNode::Change {
  enum class Kind { Add, Remove };
  Kind kind = Kind::Add;
  raft_id id = 0;
  std::string address;
  int step = 0;
  std::shared_ptr<Waiter> waiter;
};

namespace {

// What an engine status means to the proposer.
RaftNodeResult<void> outcome_of(int status) {
  if (status == 0) return {};
  if (status == RAFT_LEADERSHIPLOST || status == RAFT_NOTLEADER) {
    return fail(RaftNodeError(RaftNodeError::Kind::LeadershipLost));
  }
  return fail(RaftNodeError(RaftNodeError::Kind::Refused, raft_strerror(status)));
}

struct ApplyContext {
  RaftNode* node;
  std::shared_ptr<void> keep;  // the waiter
};

// Runs a callback the engine's C frames call, which must not be unwound; false when it
// threw (logged).
template <class F>
bool engine_callback(const char* what, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    try {
      KYR_LOG_ERROR(kRaftServerTarget, "Raft callback failed", {{"callback", what}, {"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
  }
  return false;
}

// Stamps the envelope with the term and time of the leader that appends it and encodes
// it into the waiter's command; the refusal when it does not encode.
template <class W>
std::optional<RaftNodeError> stamp_envelope(W& waiter, raft_term term, const RaftNodeOptions& options) {
  waiter.envelope->term = term;
  waiter.envelope->leader_id = options.id;
  waiter.envelope->proposed_at_ms =
      options.wall_clock_ms ? options.wall_clock_ms()
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  auto bytes = encode_command_envelope(*waiter.envelope);
  if (!bytes) return RaftNodeError(RaftNodeError::Kind::Refused, bytes.error().to_string());
  waiter.command = std::move(*bytes);
  return std::nullopt;
}

// Bounds of one batched append: a message to a follower stays a few MiB at most.
constexpr std::size_t kMaxBatchedEntries = 256;
constexpr std::size_t kMaxBatchedBytes = std::size_t{4} << 20;

}  // namespace

boost::asio::any_io_executor RaftNode::loop_executor_for(asio::io_context& own) { return own.get_executor(); }

RaftNode::RaftNode(RaftNodeOptions options, std::unique_ptr<asio::io_context> own_loop)
    : options_(std::move(options)), own_loop_(std::move(own_loop)) {}

asio::any_io_executor RaftNode::loop() const {
  return options_.external_loop != nullptr ? options_.external_loop->get_executor() : own_loop_->get_executor();
}

ResultOf<std::unique_ptr<RaftNode>, std::string> RaftNode::start(RaftNodeOptions options,
                                                                std::unique_ptr<asio::io_context> own_loop) {
  if (options.external_loop == nullptr && !own_loop) own_loop = std::make_unique<asio::io_context>(1);
  std::unique_ptr<RaftNode> node(new RaftNode(std::move(options), std::move(own_loop)));
  RaftNode* self = node.get();
  auto& o = self->options_;
  self->io_ = std::make_unique<RaftIo>(RaftIoOptions{.storage = std::move(o.storage),
                                                     .network = o.network,
                                                     .loop = self->loop(),
                                                     .manual_clock = o.manual_clock,
                                                     .blocking = o.blocking,
                                                     .seed = o.id,
                                                     .after_tick = [self] { self->on_tick(); },
                                                     // Applied entries commit as soon as the engine is done with
                                                     // what applied them, so no write lock is held across loop turns.
                                                     .after_engine = [self] { self->commit_after_engine(); },
                                                     // The writer needs the database's write lock.
                                                     .before_wait = [self] { self->commit_before_wait(); }});
  self->raft_ = std::make_unique<raft>();
  // The engine is set up on the loop thread, like every later call.
  auto setup = [self]() -> std::string {
    auto& o = self->options_;
    raft* r = self->raft_.get();
    if (o.command_fsm != nullptr) o.fsm = o.command_fsm->fsm();
    if (int rv = raft_init(r, self->io_->get(), o.fsm, o.id, o.address.c_str()); rv != 0) {
      return fmt::format("raft_init: {}", raft_strerror(rv));
    }
    self->io_->attach_engine(r);
    if (o.command_fsm != nullptr) {
      o.command_fsm->attach(r);
      o.command_fsm->state_machine().set_batch_limits(o.apply_batch);
      o.command_fsm->set_batch_open_hook([self] { self->schedule_commit(); });
      o.command_fsm->set_deferred_apply(true);
      // Applied on a thread beside the loop, so the engine never waits for the database;
      // a caller-run loop (tests) applies in its own turns.
      if (o.apply_thread && o.external_loop == nullptr) {
        o.command_fsm->start_apply_thread([self, alive = self->alive_](FsmAdapter::Committed done) {
          count_raft_handoff(RaftHandoff::ToLoop);
          asio::post(self->loop(), [self, alive, done = std::move(done)]() mutable {
            if (*alive) self->on_committed(std::move(done.replies), done.committed);
          });
        });
      }
    }
    raft_set_election_timeout(r, o.election_timeout_ms);
    raft_set_heartbeat_timeout(r, o.heartbeat_ms);
    raft_set_pre_vote(r, true);
    raft_set_snapshot_threshold(r, o.snapshot_threshold);
    raft_set_snapshot_trailing(r, o.snapshot_trailing);
    raft_set_install_snapshot_timeout(r, o.install_snapshot_timeout_ms);
    if (!o.bootstrap.empty()) {
      raft_configuration conf;
      raft_configuration_init(&conf);
      for (const auto& s : o.bootstrap) (void)raft_configuration_add(&conf, s.id, s.address.c_str(), s.role);
      const int rv = raft_bootstrap(r, &conf);
      raft_configuration_close(&conf);
      if (rv != 0 && rv != RAFT_CANTBOOTSTRAP) return fmt::format("raft_bootstrap: {}", raft_errmsg(r));
      self->bootstrapped_.store(rv == 0);
    }
    if (int rv = raft_start(r); rv != 0) return fmt::format("raft_start: {}", raft_errmsg(r));
    self->leader_seen_at_ = r->io->time(r->io);
    self->publish();
    return {};
  };
  std::string failed;
  if (o.external_loop != nullptr) {
    failed = setup();
  } else {
    self->guard_.emplace(self->own_loop_->get_executor());
    self->thread_ = std::thread([self] {
      pthread_setname_np(pthread_self(), "kyr-raft");
      self->own_loop_->run();
    });
    std::promise<std::string> done;
    asio::post(self->loop(), [&done, &setup] { done.set_value(setup()); });
    failed = done.get_future().get();
  }
  if (!failed.empty()) {
    self->stop();
    return fail(std::move(failed));
  }
  return node;
}

RaftNode::~RaftNode() { stop(); }

void RaftNode::stop() {
  if (stopped_.exchange(true)) return;
  auto close = [this](std::function<void()> closed) {
    // Applied entries commit before the engine goes; answers held back for them go too.
    if (options_.command_fsm != nullptr && options_.command_fsm->has_apply_thread()) {
      (void)options_.command_fsm->settle();
      // The thread's replies were posted before this: they are answered first.
      asio::post(loop(), [this, closed = std::move(closed)]() mutable { close_engine(std::move(closed)); });
      return;
    }
    commit_applied();
    close_engine(std::move(closed));
  };
  if (options_.external_loop != nullptr) {
    bool closed = false;
    close([&closed] { closed = true; });
    for (int i = 0; i < 100000 && !closed; ++i) {
      io_->storage().drain();
      options_.external_loop->restart();
      options_.external_loop->poll();
    }
  } else if (thread_.joinable()) {
    std::promise<void> done;
    asio::post(loop(), [&] { close([&done] { done.set_value(); }); });
    done.get_future().wait();
    guard_.reset();
    own_loop_->stop();
    thread_.join();
  }
  if (options_.command_fsm != nullptr) options_.command_fsm->stop_apply_thread();
  raft_.reset();
  io_.reset();
}

void RaftNode::close_engine(std::function<void()> closed) {
  *alive_ = false;
  // Waiters still queued hear that the node stopped when their senders go.
  waiting_for_leader_.clear();
  changes_.clear();
  held_.clear();
  batched_.clear();
  unconfirmed_.clear();
  if (raft_->io == nullptr) {  // never initialised
    closed();
    return;
  }
  raft_->data = new std::function<void()>(std::move(closed));
  raft_close(raft_.get(), [](raft* r) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(r->data));
    engine_callback("close", [&] { (*fn)(); });
  });
}

void RaftNode::publish() {
  raft* r = raft_.get();
  RaftMetrics m;
  m.state = raft_state(r);
  const char* address = nullptr;
  raft_leader(r, &m.leader_id, &address);
  if (address != nullptr) m.leader_address = address;
  // Stopped by a storage failure: the engine's memory no longer speaks for this node.
  if (io_->stopped()) {
    m.state = RAFT_UNAVAILABLE;
    m.leader_id = 0;
    m.leader_address.clear();
  }
  m.term = r->current_term;
  m.voted_for = r->voted_for;
  m.last_index = raft_last_index(r);
  m.last_applied = raft_last_applied(r);
  // Applied here means visible to readers: committed by the state machine.
  if (options_.command_fsm != nullptr) {
    m.last_applied = std::min<raft_index>(m.last_applied, options_.command_fsm->state_machine().committed_index());
  }
  m.commit_index = r->commit_index;
  const std::uint64_t now = r->io->time(r->io);
  if (m.leader_id != 0 || leader_seen_at_ > now) leader_seen_at_ = now;
  m.leaderless_ms = now - leader_seen_at_;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    const auto& s = r->configuration.servers[i];
    m.configuration.push_back({.id = s.id, .address = s.address == nullptr ? "" : s.address, .role = s.role});
  }
  std::lock_guard lock(metrics_mutex_);
  metrics_ = std::move(m);
}

RaftMetrics RaftNode::metrics() const {
  std::lock_guard lock(metrics_mutex_);
  return metrics_;
}

void RaftNode::schedule_commit() {
  if (commit_posted_) return;
  commit_posted_ = true;
  asio::post(loop(), [this, alive = alive_] {
    if (!*alive) return;
    commit_posted_ = false;
    commit_applied();
  });
}

void RaftNode::commit_after_engine() {
  if (options_.command_fsm == nullptr) return;
  if (!unconfirmed_.empty()) confirm_applied();
  if (options_.command_fsm->has_apply_thread()) {
    options_.command_fsm->release();
    return;
  }
  // Only entries queued unapplied: no answer waits for them and no write lock is held,
  // while the completions behind this call carry the leader's acknowledgements.
  if (held_.empty() && !options_.command_fsm->state_machine().has_pending() && options_.command_fsm->has_queued()) {
    schedule_commit();
    return;
  }
  commit_applied();
}

void RaftNode::commit_applied() {
  if (options_.command_fsm == nullptr) return;
  if (options_.command_fsm->has_apply_thread()) {
    options_.command_fsm->release();
    return;
  }
  auto& sm = options_.command_fsm->state_machine();
  if (options_.command_fsm->has_queued() || sm.has_pending()) {
    // What did apply commits even when a queued entry failed.
    auto drained = options_.command_fsm->drain();
    auto ok = sm.flush();
    if (ok && !drained) ok = std::move(drained);
    if (!ok) {
      // Tried again each tick; the held answers wait (or time out, outcome unknown).
      if (!commit_failed_) {
        KYR_LOG_ERROR(kRaftServerTarget, "Commit of applied entries failed, will be retried",
                      {{"error", ok.error().to_string()}});
      }
      commit_failed_ = true;
    } else {
      commit_failed_ = false;
    }
  }
  const std::uint64_t committed = sm.committed_index();
  bool answered = false;
  while (!held_.empty() && held_.front().second->index <= committed) {
    if (!answered) publish();
    answered = true;
    auto [waiter, outcome] = std::move(held_.front());
    held_.pop_front();
    waiter->complete(std::move(outcome));
  }
}

void RaftNode::commit_before_wait() {
  // Inside an engine call: commit only; the answers go once the engine returned. The
  // apply thread commits on its own, so the writer gets the lock without the loop.
  if (options_.command_fsm == nullptr || options_.command_fsm->has_apply_thread() ||
      !options_.command_fsm->state_machine().has_pending()) {
    return;
  }
  if (auto ok = options_.command_fsm->state_machine().flush(); !ok) {
    KYR_LOG_ERROR(kRaftServerTarget, "Commit of applied entries failed, will be retried", {{"error", ok.error().to_string()}});
    commit_failed_ = true;
  }
  schedule_commit();
}

void RaftNode::answer(std::shared_ptr<Waiter> waiter, RaftNodeResult<RaftProposal> outcome) {
  if (options_.command_fsm != nullptr && options_.command_fsm->has_apply_thread()) {
    if (!outcome) {
      awaited_.erase(waiter->index);
      replies_.erase(waiter->index);
    } else {
      // Its reply comes from the apply thread with the commit, before or after this.
      held_.emplace_back(std::move(waiter), std::move(outcome));
      answer_held();
      return;
    }
  }
  if (options_.command_fsm != nullptr && outcome) {
    // No answer leaves before other connections can read what it says was applied.
    held_.emplace_back(std::move(waiter), std::move(outcome));
    commit_applied();
    return;
  }
  publish();
  waiter->complete(std::move(outcome));
}

void RaftNode::on_committed(std::vector<std::pair<std::uint64_t, CommandResponse>> replies, std::uint64_t committed) {
  // Only replies a proposer here waits for are kept (not a follower's entries, nor
  // other nodes' proposals); the engine may hand the proposer its answer before or
  // after this.
  for (auto& [index, response] : replies) {
    if (awaited_.contains(index)) replies_.insert_or_assign(index, std::move(response));
  }
  replied_through_ = std::max(replied_through_, committed);
  answer_held();
}

void RaftNode::answer_held() {
  bool answered = false;
  while (!held_.empty() && held_.front().second->index <= replied_through_) {
    auto [waiter, outcome] = std::move(held_.front());
    held_.pop_front();
    const std::uint64_t index = outcome->index;
    awaited_.erase(waiter->index);
    if (auto found = replies_.find(index); found != replies_.end()) {
      outcome->response = std::move(found->second);
      replies_.erase(found);
    } else {
      // Applied, but its reply is not known here: never a made-up one.
      outcome = fail(RaftNodeError(RaftNodeError::Kind::Timeout));
    }
    if (!answered) publish();
    answered = true;
    waiter->complete(std::move(outcome));
  }
}

void RaftNode::on_tick() {
  publish();
  if (!unconfirmed_.empty()) confirm_applied();
  commit_applied();
  if (waiting_for_leader_.empty()) return;
  std::deque<std::shared_ptr<Waiter>> waiting;
  waiting.swap(waiting_for_leader_);
  for (auto& w : waiting) try_apply(std::move(w));
  run_next_change();
}

asio::awaitable<RaftNodeResult<void>> RaftNode::propose(std::vector<std::uint8_t> command) {
  auto waiter = std::make_shared<Waiter>();
  waiter->command = std::move(command);
  auto done = co_await await_waiter(std::move(waiter));
  if (!done) co_return fail(std::move(done.error()));
  co_return RaftNodeResult<void>{};
}

asio::awaitable<RaftNodeResult<RaftProposal>> RaftNode::client_write(RequestId request_id, KyrCommand command) {
  auto waiter = std::make_shared<Waiter>();
  waiter->envelope.emplace();
  waiter->envelope->request_id = request_id;
  waiter->envelope->command = std::move(command);
  co_return co_await await_waiter(std::move(waiter));
}

asio::awaitable<RaftNodeResult<RaftProposal>> RaftNode::propose_command(RequestId request_id, KyrCommand command) {
  auto local = co_await client_write(request_id, command);
  if (local || local.error().kind() != RaftNodeError::Kind::NotLeader || !options_.transport) co_return local;
  co_return co_await forward_to(local.error().detail(), request_id, std::move(command));
}

asio::awaitable<RaftNodeResult<RaftProposal>> RaftNode::forward_to(std::string leader, RequestId request_id,
                                                                   KyrCommand command) {
  auto bytes = encode_forwarded_proposal({request_id, std::move(command)});
  if (!bytes) co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, bytes.error()));
  MeshMessage request{ServiceRequest{std::string(kRaftProposeService), hex_encode(request_id),
                                     ServiceMessage{.topic = std::string(kRaftProposeService), .payload = std::move(*bytes)}}};
  auto transport = options_.transport;
  auto send = transport->send_mesh_message(leader, std::move(request));
  auto reply = co_await within(std::move(send), options_.request_limit);
  if (!reply) co_return fail(RaftNodeError(RaftNodeError::Kind::Timeout));
  if (!*reply) {
    // A forward that never left is known not applied: the caller may try again freely.
    const auto kind = reply->error().failed_before_sending() ? RaftNodeError::Kind::NotSent : RaftNodeError::Kind::Unreachable;
    co_return fail(RaftNodeError(kind, fmt::format("{}: {}", leader, reply->error().to_string())));
  }
  if (const auto* remote = std::get_if<RemoteError>(&**reply)) {
    co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, remote->message));
  }
  const auto* response = std::get_if<ServiceResponse>(&**reply);
  const auto* answer = response == nullptr ? nullptr : std::get_if<ServiceResult::Reply>(&response->result.value);
  if (answer == nullptr) {
    if (const auto* error = response == nullptr ? nullptr : std::get_if<ServiceResult::Error>(&response->result.value)) {
      co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, error->message));
    }
    co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, "Unexpected answer to a forwarded proposal"));
  }
  auto outcome = decode_forwarded_outcome(answer->message.payload);
  if (!outcome) co_return fail(RaftNodeError(RaftNodeError::Kind::Refused, outcome.error()));
  co_return std::move(*outcome);
}

bool RaftNode::is_member(std::string_view node_id) const {
  const raft_id id = raft_node_id_of(node_id);
  const auto m = metrics();
  return std::any_of(m.configuration.begin(), m.configuration.end(),
                     [&](const RaftMetrics::Server& s) { return s.id == id && s.address == node_id; });
}

void RaftNode::serve_forwarded_proposals(MeshTransport& transport, const std::shared_ptr<RaftNode>& node) {
  std::weak_ptr<RaftNode> weak = node;
  auto handler = [weak](ServiceRequest request,
                        std::string sender) -> asio::awaitable<std::expected<ServiceResult, std::string>> {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(std::string("Raft node stopped"));
    RaftNodeResult<RaftProposal> outcome = fail(RaftNodeError(RaftNodeError::Kind::Unauthorized, sender));
    // The sender is the handshake's node id, not anything the message claims.
    if (!self->is_member(sender)) {
      KYR_LOG_WARN(kRaftServerTarget, "Forwarded proposal refused: sender is not a cluster member",
                   {{"sender", sender}});
    } else {
      auto proposal = decode_forwarded_proposal(request.message.payload);
      if (!proposal) co_return std::unexpected(proposal.error());
      outcome = co_await self->client_write(proposal->request_id, std::move(proposal->command));
    }
    co_return ServiceResult{ServiceResult::Reply{ServiceMessage{.topic = std::string(kRaftProposeService),
                                                                .payload = encode_forwarded_outcome(outcome)}}};
  };
  transport.register_handler(std::string(kRaftProposeService), std::make_shared<const MessageHandler>(std::move(handler)));
}

asio::awaitable<RaftNodeResult<RaftProposal>> RaftNode::await_waiter(std::shared_ptr<Waiter> waiter) {
  auto [tx, rx] = oneshot_channel<RaftNodeResult<RaftProposal>>();
  waiter->reply.emplace(std::move(tx));
  if (stopped_) co_return fail(RaftNodeError(RaftNodeError::Kind::Stopped));
  count_raft_handoff(RaftHandoff::ToLoop);
  asio::post(loop(), [this, waiter] { submit(waiter); });
  auto got = co_await within(rx.recv(), options_.request_limit);
  if (!got) co_return fail(RaftNodeError(RaftNodeError::Kind::Timeout));
  if (!*got) co_return fail(RaftNodeError(RaftNodeError::Kind::Stopped));
  co_return std::move(**got);
}

void RaftNode::submit(std::shared_ptr<Waiter> waiter) {
  if (stopped_) return;
  waiter->leader_deadline = raft_->io->time(raft_->io) + options_.election_timeout_ms;
  try_apply(std::move(waiter));
}

void RaftNode::try_apply(std::shared_ptr<Waiter> waiter) {
  raft* r = raft_.get();
  if (io_->stopped()) {
    waiter->complete(RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::Stopped))});
    return;
  }
  if (raft_state(r) != RAFT_LEADER) {
    raft_id leader = 0;
    const char* address = nullptr;
    raft_leader(r, &leader, &address);
    if (leader != 0 && leader != options_.id) {
      waiter->complete(
          RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::NotLeader, address == nullptr ? "" : address, leader))});
    } else if (r->io->time(r->io) >= waiter->leader_deadline) {
      waiter->complete(RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::NoLeader))});
    } else {
      waiting_for_leader_.push_back(std::move(waiter));
    }
    return;
  }
  if (waiter->envelope && batches_proposals()) {
    batched_.push_back(std::move(waiter));
    if (!batch_posted_) {
      // Behind every proposal already queued on the loop: they join this append.
      batch_posted_ = true;
      asio::post(loop(), [this, alive = alive_] {
        if (*alive) apply_batched();
      });
    }
    return;
  }
  if (waiter->envelope) {
    if (auto refused = stamp_envelope(*waiter, r->current_term, options_)) {
      waiter->complete(RaftNodeResult<void>{fail(std::move(*refused))});
      return;
    }
  }
  auto* req = new RaftApplyRequest{};
  req->data = new ApplyContext{this, waiter};
  raft_buffer buf{raft_malloc(waiter->command.empty() ? 1 : waiter->command.size()), waiter->command.size()};
  if (buf.base == nullptr) {
    delete static_cast<ApplyContext*>(req->data);
    delete req;
    waiter->complete(RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::Refused, raft_strerror(RAFT_NOMEM)))});
    return;
  }
  if (!waiter->command.empty()) std::memcpy(buf.base, waiter->command.data(), waiter->command.size());
  // The engine appends right after its last entry.
  const std::uint64_t index = raft_last_index(r) + 1;
  const int rv = raft_apply(r, req, &buf, 1, [](RaftApplyRequest* done, int status, void* result) {
    // The request is freed in its callback only.
    std::unique_ptr<RaftApplyRequest> request(done);
    std::unique_ptr<ApplyContext> ctx(static_cast<ApplyContext*>(done->data));
    // Unanswered, the proposal ends at its own deadline, its outcome unknown.
    engine_callback("apply", [&] {
      RaftNodeResult<RaftProposal> outcome = RaftProposal{};
      if (status != 0) {
        outcome = fail(std::move(outcome_of(status).error()));
      } else {
        outcome->index = done->index;
        // The reply slot is valid until the next apply: copy it now.
        if (ctx->node->options_.command_fsm != nullptr && result != nullptr) {
          outcome->response = *static_cast<const CommandResponse*>(result);
        }
      }
      // The engine counts the entry applied only after this callback returns: answer from
      // the loop's next turn, with metrics that include it.
      asio::post(ctx->node->loop(), [node = ctx->node, waiter = std::static_pointer_cast<Waiter>(ctx->keep),
                                     outcome = std::move(outcome)]() mutable {
        node->answer(std::move(waiter), std::move(outcome));
      });
    });
  });
  if (rv != 0) {
    raft_free(buf.base);
    delete static_cast<ApplyContext*>(req->data);
    delete req;
    waiter->complete(outcome_of(rv));
    return;
  }
  waiter->index = index;
  // Its reply is kept when the apply thread hands it on, until the waiter takes it.
  if (options_.command_fsm != nullptr && options_.command_fsm->has_apply_thread()) awaited_.insert(index);
}


bool RaftNode::batches_proposals() const {
  // Without the apply thread each entry's reply is the engine's result, which the engine
  // gives for the first entry of an append only.
  return options_.command_fsm != nullptr && options_.command_fsm->has_apply_thread();
}

namespace {
struct BatchContext {
  RaftNode* node;
  std::vector<std::shared_ptr<void>> waiters;
  raft_term term = 0;
};
}  // namespace

void RaftNode::apply_batched() {
  batch_posted_ = false;
  std::vector<std::shared_ptr<Waiter>> batch;
  batch.swap(batched_);
  if (batch.empty() || stopped_) return;
  raft* r = raft_.get();
  if (io_->stopped() || raft_state(r) != RAFT_LEADER) {
    // Leadership went this turn: each is answered as one arriving now would be.
    for (auto& w : batch) try_apply(std::move(w));
    return;
  }
  std::size_t at = 0;
  while (at < batch.size()) {
    std::vector<raft_buffer> bufs;
    std::vector<std::shared_ptr<Waiter>> members;
    std::size_t bytes = 0;
    for (; at < batch.size() && members.size() < kMaxBatchedEntries; ++at) {
      auto& w = batch[at];
      if (auto refused = stamp_envelope(*w, r->current_term, options_)) {
        w->complete(RaftNodeResult<void>{fail(std::move(*refused))});
        continue;
      }
      if (!members.empty() && bytes + w->command.size() > kMaxBatchedBytes) break;
      raft_buffer buf{raft_malloc(w->command.empty() ? 1 : w->command.size()), w->command.size()};
      if (buf.base == nullptr) {
        w->complete(RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::Refused, raft_strerror(RAFT_NOMEM)))});
        continue;
      }
      if (!w->command.empty()) std::memcpy(buf.base, w->command.data(), w->command.size());
      bytes += w->command.size();
      bufs.push_back(buf);
      members.push_back(std::move(w));
    }
    if (members.empty()) continue;
    auto* req = new RaftApplyRequest{};
    auto* ctx = new BatchContext{this, {}, r->current_term};
    ctx->waiters.assign(members.begin(), members.end());
    req->data = ctx;
    const std::uint64_t first = raft_last_index(r) + 1;
    const int rv = raft_apply(r, req, bufs.data(), static_cast<unsigned>(bufs.size()),
                              [](RaftApplyRequest* done, int status, void*) {
      std::unique_ptr<RaftApplyRequest> request(done);
      std::unique_ptr<BatchContext> batch_ctx(static_cast<BatchContext*>(done->data));
      engine_callback("apply", [&] {
        RaftNode* node = batch_ctx->node;
        // The engine calls back once its first entry is applied; the rest were committed
        // with it unless the commit index stops short of them.
        const raft_index committed = node->raft_->commit_index;
        asio::post(node->loop(), [node, status, first = done->index, committed, term = batch_ctx->term,
                                  waiters = std::move(batch_ctx->waiters)]() mutable {
          for (std::size_t i = 0; i < waiters.size(); ++i) {
            auto waiter = std::static_pointer_cast<Waiter>(std::move(waiters[i]));
            if (status != 0) {
              node->answer(std::move(waiter), fail(std::move(outcome_of(status).error())));
              continue;
            }
            RaftNodeResult<RaftProposal> outcome = RaftProposal{};
            outcome->index = first + i;
            if (outcome->index <= committed) {
              node->answer(std::move(waiter), std::move(outcome));
            } else {
              node->unconfirmed_.push_back({std::move(waiter), std::move(outcome), term});
            }
          }
          node->confirm_applied();
        });
      });
    });
    if (rv != 0) {
      for (auto& buf : bufs) raft_free(buf.base);
      delete ctx;
      delete req;
      for (auto& w : members) w->complete(outcome_of(rv));
      continue;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      members[i]->index = first + i;
      awaited_.insert(first + i);
    }
  }
}

void RaftNode::confirm_applied() {
  raft* r = raft_.get();
  while (!unconfirmed_.empty()) {
    auto& front = unconfirmed_.front();
    // Committed while this node still leads in the term that appended it: the entry at
    // that index is the one proposed here.
    const bool leads = !io_->stopped() && raft_state(r) == RAFT_LEADER && r->current_term == front.term;
    if (leads && r->commit_index < front.waiter->index) return;
    auto item = std::move(front);
    unconfirmed_.pop_front();
    if (leads) {
      answer(std::move(item.waiter), std::move(item.outcome));
    } else {
      answer(std::move(item.waiter), fail(RaftNodeError(RaftNodeError::Kind::LeadershipLost)));
    }
  }
}

asio::awaitable<RaftNodeResult<void>> RaftNode::add_voter(raft_id id, std::string address) {
  auto change = std::make_shared<Change>();
  change->kind = Change::Kind::Add;
  change->id = id;
  change->address = std::move(address);
  co_return co_await queue_change(std::move(change));
}

asio::awaitable<RaftNodeResult<void>> RaftNode::remove_node(raft_id id) {
  auto change = std::make_shared<Change>();
  change->kind = Change::Kind::Remove;
  change->id = id;
  co_return co_await queue_change(std::move(change));
}

asio::awaitable<RaftNodeResult<void>> RaftNode::queue_change(std::shared_ptr<Change> change) {
  auto waiter = std::make_shared<Waiter>();
  auto [tx, rx] = oneshot_channel<RaftNodeResult<RaftProposal>>();
  waiter->reply.emplace(std::move(tx));
  change->waiter = waiter;
  if (stopped_) co_return fail(RaftNodeError(RaftNodeError::Kind::Stopped));
  asio::post(loop(), [this, change] {
    if (stopped_) return;
    changes_.push_back(change);
    run_next_change();
  });
  auto got = co_await within(rx.recv(), options_.request_limit);
  if (!got) co_return fail(RaftNodeError(RaftNodeError::Kind::Timeout));
  if (!*got) co_return fail(RaftNodeError(RaftNodeError::Kind::Stopped));
  if (!**got) co_return fail(std::move((**got).error()));
  co_return RaftNodeResult<void>{};
}

namespace {
struct ChangeContext {
  RaftNode* node;
  std::shared_ptr<void> change;
};
}  // namespace

void RaftNode::run_next_change() {
  if (change_running_ || changes_.empty() || stopped_) return;
  auto change = changes_.front();
  raft* r = raft_.get();
  if (io_->stopped()) {
    changes_.pop_front();
    change->waiter->complete(RaftNodeResult<void>{fail(RaftNodeError(RaftNodeError::Kind::Stopped))});
    run_next_change();
    return;
  }
  if (raft_state(r) != RAFT_LEADER) {
    raft_id leader = 0;
    const char* address = nullptr;
    raft_leader(r, &leader, &address);
    changes_.pop_front();
    change->waiter->complete(RaftNodeResult<void>{
        fail(leader != 0 ? RaftNodeError(RaftNodeError::Kind::NotLeader, address == nullptr ? "" : address, leader)
                         : RaftNodeError(RaftNodeError::Kind::NoLeader))});
    run_next_change();
    return;
  }
  change_running_ = true;
  advance_change(change);
}

void RaftNode::advance_change(std::shared_ptr<Change> change) {
  raft* r = raft_.get();
  // One engine call per step; the next step starts after the previous one's callback,
  // from the loop's next turn. The engine calls back in the middle of its own work:
  // applying entries, or giving up leadership, where it fails the change while it still
  // counts itself leader and has already let go of what a new change needs.
  auto callback = [](RaftChangeRequest* done, int status) {
    auto* ctx = static_cast<ChangeContext*>(done->data);
    RaftNode* node = ctx->node;
    auto current = std::static_pointer_cast<Change>(ctx->change);
    delete ctx;
    delete done;
    auto go_on = [node, current, status] {
      const bool went_on = engine_callback("change", [&] {
        if (status != 0) {
          node->finish_change(current, outcome_of(status));
          return;
        }
        ++current->step;
        node->advance_change(current);
      });
      // A change left running would hold up every later one.
      if (!went_on) engine_callback("change", [&] { node->finish_change(current, outcome_of(RAFT_NOMEM)); });
    };
    const bool posted = engine_callback("change", [&] {
      asio::post(node->loop(), [go_on, alive = node->alive_] {
        if (*alive) go_on();
      });
    });
    if (!posted) go_on();  // out of memory: on here, as it did before
  };
  auto* req = new RaftChangeRequest{};
  req->data = new ChangeContext{this, change};
  int rv = -1;
  if (change->kind == Change::Kind::Add) {
    // An add cut short (a timeout, a lost leader) left the node in the configuration:
    // take it on from its role there.
    if (change->step == 0) {
      for (unsigned i = 0; i < r->configuration.n; ++i) {
        const raft_server& s = r->configuration.servers[i];
        if (s.id == change->id) change->step = s.role == RAFT_VOTER ? 3 : s.role == RAFT_STANDBY ? 2 : 1;
      }
    }
    if (change->step == 0) rv = raft_add(r, req, change->id, change->address.c_str(), callback);
    if (change->step == 1) rv = raft_assign(r, req, change->id, RAFT_STANDBY, callback);
    if (change->step == 2) rv = raft_assign(r, req, change->id, RAFT_VOTER, callback);
  } else if (change->step == 0) {
    rv = raft_remove(r, req, change->id, callback);
  }
  if (rv == 0) return;
  // An assignment that failed after taking the request keeps pointing at it.
  if (raft_state(r) == RAFT_LEADER && r->leader_state.change == req) r->leader_state.change = nullptr;
  delete static_cast<ChangeContext*>(req->data);
  delete req;
  finish_change(change, rv == -1 ? RaftNodeResult<void>{} : outcome_of(rv));
}

void RaftNode::finish_change(std::shared_ptr<Change> change, RaftNodeResult<void> result) {
  publish();
  change->waiter->complete(std::move(result));
  if (!changes_.empty() && changes_.front() == change) changes_.pop_front();
  change_running_ = false;
  run_next_change();
}

}  // namespace kyr::core::mesh
