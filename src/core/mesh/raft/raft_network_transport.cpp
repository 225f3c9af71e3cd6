/*
 * Bridges the engine's one-way Raft messages onto a request-and-reply transport. An incoming
 * request is posted to the loop, decoded by the inbox and given to the engine, while its reply
 * sender waits in `pending_` until the engine sends a result back through `send`. Outgoing
 * requests go through a per-peer queue: `drain_peer` writes them, `collect_replies` awaits the
 * answers in order and posts them to the loop as engine messages. `running_`, `receive_`,
 * `pending_` and `inbox_` belong to the loop thread; `peers_`, `stopped_` and the counters are
 * shared with the io coroutines under `mutex_`.
 */
#include "core/mesh/raft/raft_network_transport.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/log/log.hpp"
#include "core/mesh/raft/handoff_count.hpp"
#include "core/mesh/transport/deadline.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

std::shared_ptr<TransportRaftNetwork> TransportRaftNetwork::create(Options options) {
  std::shared_ptr<TransportRaftNetwork> network(new TransportRaftNetwork(std::move(options)));
  // Without an `io` there is no wheel, and `await_answer` then passes a null wheel to `within`.
  if (network->options_.io) network->deadlines_ = DeadlineWheel::start(network->options_.io);
  return network;
}

// The admission must be set before this call, because the members are read here. The handlers hold
// only weak references, so a transport that keeps them does not keep the network alive; a request
// that comes after the network is gone gets a default answer.
void TransportRaftNetwork::start(raft_id id, std::string address, Receive receive) {
  id_ = id;
  address_ = std::move(address);
  receive_ = std::move(receive);
  running_ = true;
  {
    // `stopped_` mirrors `running_` for the io coroutines, which may read it only under the mutex;
    // `running_` itself is read on the loop without a lock.
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }
  std::weak_ptr<TransportRaftNetwork> weak = weak_from_this();
  auto& transport = *options_.transport;
  transport.set_append_entries_handler(std::make_shared<const AppendEntriesHandler>(
      [weak](AppendEntriesRequest request) { return on_append(weak, std::move(request)); }));
  transport.set_request_vote_handler(std::make_shared<const RequestVoteHandler>(
      [weak](VoteRequest request) { return on_vote(weak, std::move(request)); }));
  transport.set_install_snapshot_handler(std::make_shared<const InstallSnapshotHandler>(
      [weak](InstallSnapshotRequest request) { return on_snapshot(weak, std::move(request)); }));
  // Publishes the member list before the sender guard is installed, so that the guard's first
  // question is already judged against the current configuration.
  refresh_members();
  auto loop = options_.loop;
  transport.set_raft_sender_guard(std::make_shared<const RaftSenderGuard>(RaftSenderGuard{
      .admits = [weak](const std::string& node_id) {
        auto self = weak.lock();
        // With the network gone there is no member list to judge by, so the peer is admitted here;
        // its requests then get the empty answer from `await_answer`.
        return !self || self->admits_peer(node_id);
      },
      .closed = [weak, loop](const std::string& node_id) {
        // What the peer had started sending cannot be finished on a new connection.
        asio::post(loop, [weak, from = raft_node_id_of(node_id)] {
          if (auto self = weak.lock(); self && self->running_) self->inbox_.forget(from);
        });
      }}));
}

// Publishes the membership as an immutable sorted list that other threads can load while the loop
// replaces it. Sorting serves the binary search in `is_member` and also makes the comparison below
// independent of the order the engine lists its nodes in, so an unchanged set is not stored again.
void TransportRaftNetwork::refresh_members() {
  if (!admission_.members) return;
  auto members = admission_.members();
  std::sort(members.begin(), members.end());
  const auto current = members_.load();
  if (current && *current == members) return;
  members_.store(std::make_shared<const std::vector<raft_id>>(std::move(members)));
}

// A missing or empty list admits everyone: a node that has no configuration yet must be able to
// hear the leader whose append brings it one.
bool TransportRaftNetwork::is_member(raft_id from) const {
  const auto members = members_.load();
  return !members || members->empty() || std::binary_search(members->begin(), members->end(), from);
}

// The same verdict as `is_member`, but for an address text; the first two tests spare hashing the
// id while there is nothing to compare it with.
bool TransportRaftNetwork::admits_peer(const std::string& node_id) const {
  const auto members = members_.load();
  return !members || members->empty() || is_member(raft_node_id_of(node_id));
}

// Runs on the loop, so clearing `running_` and `receive_` first turns work and replies that are
// already posted there into no-ops. Destroying the pending senders wakes their waiting requests.
// The queues go last, under the mutex: a writer or collector that resumes later finds `stopped_`
// set or its peer missing and ends. A second call does nothing.
void TransportRaftNetwork::stop() {
  if (!running_) return;
  running_ = false;
  receive_ = nullptr;
  pending_.clear();  // their requests answer term 0
  auto& transport = *options_.transport;
  transport.set_append_entries_handler(nullptr);
  transport.set_request_vote_handler(nullptr);
  transport.set_install_snapshot_handler(nullptr);
  transport.set_raft_sender_guard(nullptr);
  std::lock_guard lock(mutex_);
  stopped_ = true;
  peers_.clear();
}

// Counts only requests pushed out of a full queue by `enqueue`; snapshot chunks removed after a
// failed transfer are not included.
std::uint64_t TransportRaftNetwork::dropped_frames() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// ---- incoming ----

asio::awaitable<AppendEntriesResponse> TransportRaftNetwork::on_append(std::weak_ptr<TransportRaftNetwork> weak,
                                                                       AppendEntriesRequest request) {
  // Copied out first, because the request is moved in the same call and the order in which
  // arguments are evaluated is not fixed.
  std::string from = request.leader_id;
  auto answer = co_await await_answer(std::move(weak), std::move(from), Family::Append, std::move(request));
  // No answer gives a default response, whose term is 0; the sending side's `collect_replies`
  // takes term 0 as "nothing to tell the engine".
  if (!answer) co_return AppendEntriesResponse{};
  co_return AppendEntriesResponse{.term = answer->term, .matched_index = answer->last_log_index,
                                  .success = answer->rejected == 0, .rejected = answer->rejected,
                                  .last_log_index = answer->last_log_index};
}

asio::awaitable<VoteResponse> TransportRaftNetwork::on_vote(std::weak_ptr<TransportRaftNetwork> weak,
                                                            VoteRequest request) {
  std::string from = request.candidate_id;
  auto answer = co_await await_answer(std::move(weak), std::move(from), Family::Vote, std::move(request));
  if (!answer) co_return VoteResponse{};
  co_return VoteResponse{.term = answer->term, .vote_granted = answer->vote_granted, .pre_vote = answer->pre_vote};
}

asio::awaitable<InstallSnapshotResponse> TransportRaftNetwork::on_snapshot(std::weak_ptr<TransportRaftNetwork> weak,
                                                                           InstallSnapshotRequest request) {
  std::string from = request.leader_id;
  // Waits in the Append family because the engine answers an installed snapshot with an
  // append-entries result, which `send` files under that family.
  auto answer = co_await await_answer(std::move(weak), std::move(from), Family::Append, std::move(request));
  if (!answer) co_return InstallSnapshotResponse{};
  co_return InstallSnapshotResponse{.term = answer->term, .success = answer->rejected == 0,
                                    .rejected = answer->rejected, .last_log_index = answer->last_log_index};
}

// Runs in the transport's coroutine but does the real work on the loop, linked by a oneshot
// channel. The posted work owns `tx`, so each early return in it destroys the sender and ends the
// wait below at once, without waiting for the timeout.
asio::awaitable<std::optional<TransportRaftNetwork::Answer>> TransportRaftNetwork::await_answer(
    std::weak_ptr<TransportRaftNetwork> weak, std::string from_address, Family family,
    std::variant<AppendEntriesRequest, VoteRequest, InstallSnapshotRequest> request) {
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto [tx, rx] = oneshot_channel<Answer>();
  const auto limit = self->options_.election_timeout;
  auto loop = self->options_.loop;
  auto work = [self, from_address = std::move(from_address), family, request = std::move(request),
               tx = std::move(tx)]() mutable {
    // `stop` may have run between the post and this moment.
    if (!self->running_) return;
    const raft_id from = raft_node_id_of(from_address);
    // The configuration may have changed since the last refresh, and expiring first means that
    // abandoned partial snapshots no longer count against the limit when a new chunk arrives.
    self->refresh_members();
    self->inbox_.expire();
    // Refused before a snapshot chunk is kept or anything reaches the engine; dropping
    // `tx` answers the request at once.
    if (!self->is_member(from)) {
      drop_raft_message("sender is not a member", from, from_address);
      return;
    }
    std::unique_ptr<ReceivedRaftMessage> message;
    if (auto* append = std::get_if<AppendEntriesRequest>(&request)) {
      message = self->inbox_.receive_append(from, from_address, *append);
    } else if (auto* vote = std::get_if<VoteRequest>(&request)) {
      message = self->inbox_.receive_vote(from, from_address, *vote);
    } else {
      auto& chunk = std::get<InstallSnapshotRequest>(request);
      // Read before the chunk is moved into the inbox; both are needed for the acknowledgement.
      const bool last = chunk.last;
      const std::uint64_t term = chunk.term;
      message = self->inbox_.receive_snapshot_chunk(from, from_address, std::move(chunk));
      // The io acknowledges the chunks before the last itself; the engine answers the whole.
      if (!message && !last && self->inbox_.has_partial(from)) (void)std::move(tx).send(Answer{.term = term});
    }
    // The engine's last word needs the decoded message, so it comes after the inbox; a refusal
    // drops `tx` as above.
    if (message && self->admission_.admits && !self->admission_.admits(message->message())) return;
    if (message) self->deliver(std::move(message), from, family, std::move(tx));
  };
  count_raft_handoff(RaftHandoff::ToLoop);
  asio::post(loop, std::move(work));
  const auto wheel = self->deadlines_;
  // Gives up the strong reference so that a wait of up to an election timeout does not keep the
  // network alive. The wheel is held separately because `within` gets only a raw pointer to it.
  self.reset();
  auto got = co_await within(rx.recv(), limit, wheel.get());
  // Two ways to end without an answer: the time limit passed, or the sender was destroyed unused.
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// The reply sender is queued before the engine gets the message, because the engine may answer
// from inside `receive_`, and `send` would then find nothing waiting.
void TransportRaftNetwork::deliver(std::unique_ptr<ReceivedRaftMessage> message, raft_id from, Family family,
                                   OneshotSender<Answer> reply) {
  if (!receive_) return;
  pending_[{from, family}].push_back(std::move(reply));
  receive_(std::move(message));
}

// Engine results carry no request id, so they are matched by order: the oldest live request of
// this peer and family gets the answer. With one timed-out and one live request waiting, the first
// is discarded, the second is answered and the call returns true. Empty queues are erased, so the
// map holds only peers with waiting requests.
bool TransportRaftNetwork::answer_pending(raft_id to, Family family, const Answer& answer) {
  auto it = pending_.find({to, family});
  if (it == pending_.end()) return false;
  auto& waiting = it->second;
  bool answered = false;
  // A request whose caller gave up takes no answer; the next one does.
  while (!waiting.empty() && !answered) {
    answered = std::move(waiting.front()).send(answer).has_value();
    if (answered) count_raft_handoff(RaftHandoff::ToNetwork);
    waiting.pop_front();
  }
  if (waiting.empty()) pending_.erase(it);
  return answered;
}

// ---- outgoing ----

void TransportRaftNetwork::send(const raft_message& message) {
  if (!running_) return;
  // The engine sends after every change of its configuration (a leader appends it, a
  // follower answers the append that brought it).
  refresh_members();
  const raft_id to = message.server_id;
  const std::string address = message.server_address == nullptr ? "" : message.server_address;
  switch (message.type) {
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& r = message.append_entries_result;
      if (!answer_pending(to, Family::Append, {.term = r.term, .rejected = r.rejected, .last_log_index = r.last_log_index})) {
        KYR_LOG_DEBUG(kRaftNetworkTarget, "Dropped an unclaimed Raft result", {{"target", address}});
      }
      return;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& v = message.request_vote_result;
      if (!answer_pending(to, Family::Vote, {.term = v.term, .vote_granted = v.vote_granted,
                                             .pre_vote = static_cast<std::uint8_t>(v.pre_vote)})) {
        KYR_LOG_DEBUG(kRaftNetworkTarget, "Dropped an unclaimed Raft result", {{"target", address}});
      }
      return;
    }
    case RAFT_IO_APPEND_ENTRIES:
      enqueue(to, address, {append_request_of(message.append_entries, address_)});
      return;
    case RAFT_IO_REQUEST_VOTE:
      enqueue(to, address, {vote_request_of(message.request_vote, address_)});
      return;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      std::vector<Outgoing> chunks;
      for (auto& chunk : snapshot_chunks_of(message.install_snapshot, address_, options_.chunk_bytes)) {
        chunks.emplace_back(std::move(chunk));
      }
      // All chunks enter the queue under one lock and in order, which the receiver needs to
      // reassemble them.
      enqueue(to, address, std::move(chunks));
      return;
    }
    default:
      return;  // leadership transfer is not carried
  }
}

// Folds `next` into the last queued request and returns true, or leaves `next` untouched and
// returns false so that the caller can still queue it. Only requests not yet written can grow,
// since `drain_peer` takes a frame out of the queue before sending it. Example: a queued request
// with prev_log_index 10 and 3 entries ends at 13, so only an append with prev_log_index 13
// continues it.
bool TransportRaftNetwork::merge_append(std::deque<Outgoing>& queued, Outgoing& next, std::size_t merge_bytes) {
  auto* add = std::get_if<AppendEntriesRequest>(&next);
  if (add == nullptr || queued.empty()) return false;
  auto* last = std::get_if<AppendEntriesRequest>(&queued.back());
  // Only a request that continues the last one's entries, in the same term, joins it.
  if (last == nullptr || last->term != add->term || last->leader_id != add->leader_id ||
      add->prev_log_index != last->prev_log_index + last->entries.size()) {
    return false;
  }
  // The joined request keeps only the first request's previous term, so the second one's must
  // agree with the entry it will now follow. An append without entries adds nothing that needs
  // this check.
  if (!add->entries.empty() && add->prev_log_term != (last->entries.empty() ? last->prev_log_term : last->entries.back().term)) {
    return false;
  }
  // A request stops growing at its size bound, so a slow peer's queue holds a bounded
  // number of bounded frames.
  std::size_t bytes = 0;
  for (const auto& entry : last->entries) bytes += entry.data.size() + entry.context.size();
  for (const auto& entry : add->entries) bytes += entry.data.size() + entry.context.size();
  // The bound applies only when both sides carry entries. A heartbeat adds no bytes, and entries
  // joining a queued heartbeat make a frame no larger than they would be alone.
  if (!last->entries.empty() && !add->entries.empty() && bytes > merge_bytes) return false;
  for (auto& entry : add->entries) last->entries.push_back(std::move(entry));
  // The larger commit index is kept, so merging cannot move the one already queued backwards.
  last->leader_commit = std::max(last->leader_commit, add->leader_commit);
  return true;
}

// The caller holds `mutex_`. Since a chunk is written only when nothing is outstanding, and
// nothing follows it until it is answered, looking at the newest outstanding request is enough to
// find one. With a window of 4 and 3 appends unanswered, another append may go, but a chunk waits
// for all 3 replies.
bool TransportRaftNetwork::may_write(const PeerQueue& peer) const {
  if (peer.frames.empty()) return false;
  // A snapshot chunk goes alone: the next one is sent once the last is answered.
  if (std::holds_alternative<InstallSnapshotRequest>(peer.frames.front())) return peer.outstanding.empty();
  if (!peer.outstanding.empty() && peer.outstanding.back().snapshot) return false;
  return peer.outstanding.size() < options_.max_outstanding;
}

void TransportRaftNetwork::enqueue(raft_id to, const std::string& address, std::vector<Outgoing> frames) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto& peer = peers_[to];
    peer.address = address;
    for (auto& frame : frames) {
      if (merge_append(peer.frames, frame, options_.merge_bytes)) continue;
      // A full queue loses its oldest frame, so the newest requests survive for a slow peer; the
      // engine treats the lost one as network loss.
      if (peer.frames.size() >= options_.queue_limit) {
        peer.frames.pop_front();
        ++dropped_;
      }
      peer.frames.push_back(std::move(frame));
    }
    if (!peer.sending && may_write(peer)) {
      // Set under the lock before the coroutine is spawned, so a peer has one writer at a time and
      // its frames go out in queue order.
      peer.sending = true;
      spawn = true;
    }
  }
  if (spawn) {
    count_raft_handoff(RaftHandoff::ToNetwork);
    asio::co_spawn(options_.io, drain_peer(shared_from_this(), to), asio::detached);
  }
}

// The most unanswered requests that a single peer has had at one time; `stop` and `start` do not
// reset it.
std::size_t TransportRaftNetwork::peak_outstanding() const {
  std::lock_guard lock(mutex_);
  return peak_outstanding_;
}

// Writes the peer's queued frames while the window allows; the collector restarts it
// when a reply makes room.
asio::awaitable<void> TransportRaftNetwork::drain_peer(std::shared_ptr<TransportRaftNetwork> self, raft_id to) {
  auto& transport = *self->options_.transport;
  for (;;) {
    Outgoing next;
    std::string address;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->peers_.find(to);
      // Checking the queue and clearing `sending` happen under one lock. A frame queued just after
      // therefore sees no writer and starts one, and cannot be left behind.
      if (self->stopped_ || it == self->peers_.end() || !self->may_write(it->second)) {
        if (it != self->peers_.end()) it->second.sending = false;
        co_return;
      }
      next = std::move(it->second.frames.front());
      it->second.frames.pop_front();
      address = it->second.address;
    }
    // Everything the reply handling needs is read here, because `next` is moved into the transport
    // below.
    const bool snapshot = std::holds_alternative<InstallSnapshotRequest>(next);
    const bool vote = std::holds_alternative<VoteRequest>(next);
    const auto limit = snapshot ? self->options_.chunk_timeout : self->options_.election_timeout;
    const char* failed_text = std::holds_alternative<AppendEntriesRequest>(next) ? "AppendEntries RPC failed"
                              : snapshot                                         ? "InstallSnapshot RPC failed"
                                                                                 : "RequestVote RPC failed";
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chunk_of;  // (index, term) of a chunk
    bool last_chunk = false;
    // The highest log index this request can vouch for: an append with prev_log_index 10 and 3
    // entries covers 13, a snapshot covers its last included index, and a vote leaves it at 0,
    // which is not used.
    std::uint64_t covers = 0;
    if (const auto* chunk = std::get_if<InstallSnapshotRequest>(&next)) {
      chunk_of.emplace(chunk->last_included_index, chunk->last_included_term);
      last_chunk = chunk->last;
      covers = chunk->last_included_index;
    } else if (const auto* append = std::get_if<AppendEntriesRequest>(&next)) {
      covers = append->prev_log_index + append->entries.size();
    }
    // Completes with a receiver for the reply, not the reply itself, so the loop can write further
    // requests while earlier ones are unanswered. The mutex is not held across the wait.
    auto started = co_await transport.start_raft_request(address, std::move(next), limit);
    bool spawn_collector = false;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->peers_.find(to);
      // `stop` may have cleared the peers during the write; the reply receiver is then simply
      // discarded.
      if (it != self->peers_.end() && started) {
        auto& peer = it->second;
        peer.outstanding.push_back({.reply = std::move(*started), .vote = vote, .snapshot = snapshot, .last_chunk = last_chunk,
                                    .index = chunk_of ? chunk_of->first : 0, .term = chunk_of ? chunk_of->second : 0,
                                    .covers = covers});
        self->peak_outstanding_ = std::max(self->peak_outstanding_, peer.outstanding.size());
        // One collector per peer keeps the replies in order; a running one will reach the new
        // entry by itself.
        if (!peer.collecting) {
          peer.collecting = true;
          spawn_collector = true;
        }
      }
    }
    if (!started) {
      KYR_LOG_WARN(kRaftNetworkTarget, failed_text,
                   {{"source", self->address_}, {"target", address}, {"error", started.error().to_string()}});
      if (chunk_of) {
        // The rest of this snapshot cannot be reassembled any more; the engine sends it again.
        std::lock_guard lock(self->mutex_);
        auto it = self->peers_.find(to);
        if (it != self->peers_.end()) {
          // Matches on index and term, so appends, votes and chunks of a different snapshot stay
          // queued.
          std::erase_if(it->second.frames, [&](const Outgoing& o) {
            const auto* c = std::get_if<InstallSnapshotRequest>(&o);
            return c != nullptr && c->last_included_index == chunk_of->first &&
                   c->last_included_term == chunk_of->second;
          });
        }
      }
    }
    if (spawn_collector) asio::co_spawn(self->options_.io, collect_replies(self, to), asio::detached);
  }
}

// Takes the peer's replies in the order its requests were written and hands them to the
// engine in that order.
asio::awaitable<void> TransportRaftNetwork::collect_replies(std::shared_ptr<TransportRaftNetwork> self, raft_id to) {
  for (;;) {
    std::optional<RaftReplyReceiver> reply;
    bool vote = false;
    bool snapshot = false;
    bool last_chunk = false;
    std::uint64_t index = 0;
    std::uint64_t term = 0;
    std::uint64_t covers = 0;
    std::string address;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->peers_.find(to);
      if (self->stopped_ || it == self->peers_.end() || it->second.outstanding.empty()) {
        if (it != self->peers_.end()) it->second.collecting = false;
        co_return;
      }
      // Only the receiver is taken; the entry stays in `outstanding` until the reply is in. It
      // thus still fills its place in the window, and a snapshot chunk still holds back the frames
      // behind it.
      reply.emplace(std::move(it->second.outstanding.front().reply));
      const auto& front = it->second.outstanding.front();
      vote = front.vote;
      snapshot = front.snapshot;
      last_chunk = front.last_chunk;
      index = front.index;
      term = front.term;
      covers = front.covers;
      address = it->second.address;
    }
    auto got = co_await reply->recv();
    bool spawn_writer = false;
    bool drop_snapshot = false;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->peers_.find(to);
      if (it == self->peers_.end()) co_return;
      auto& peer = it->second;
      if (!peer.outstanding.empty()) peer.outstanding.pop_front();
      // Term 0 means that the peer did not keep the chunk. After the last chunk nothing of the
      // snapshot is left to remove, so that case is excluded.
      drop_snapshot = snapshot && !last_chunk && (!got || !*got || std::get<InstallSnapshotResponse>(**got).term == 0);
      if (drop_snapshot) {
        // The rest of this snapshot cannot be reassembled any more; the engine sends it again.
        std::erase_if(peer.frames, [&](const Outgoing& o) {
          const auto* c = std::get_if<InstallSnapshotRequest>(&o);
          return c != nullptr && c->last_included_index == index && c->last_included_term == term;
        });
      }
      // The reply may have opened the window, and a writer that stopped because it was full does
      // not wake by itself.
      if (!self->stopped_ && !peer.sending && self->may_write(peer)) {
        peer.sending = true;
        spawn_writer = true;
      }
    }
    if (spawn_writer) asio::co_spawn(self->options_.io, drain_peer(self, to), asio::detached);
    if (!got || !*got) {
      const std::string error = got ? (*got).error().to_string() : std::string("Connection closed");
      const char* text = snapshot ? "InstallSnapshot RPC failed" : vote ? "RequestVote RPC failed" : "AppendEntries RPC failed";
      KYR_LOG_WARN(kRaftNetworkTarget, text, {{"source", self->address_}, {"target", address}, {"error", error}});
      // The engine is not told of a failure; to it the message is lost, and the collector goes on
      // to the next reply.
      continue;
    }
    // The peer's answer, turned into the engine's message on the loop. A success vouches
    // for no more than the request carried: the engine answers an append whose entries it
    // already holds with the end of its whole stored log, which may go on with entries of
    // an older term that this leader never sent. Counted as matched, those would let the
    // leader commit its own, different entries at the same indexes.
    const auto matched = [covers](std::uint64_t rejected, std::uint64_t last) {
      return rejected == 0 ? std::min(last, covers) : last;
    };
    std::optional<std::pair<Family, Answer>> result;
    if (const auto* a = std::get_if<AppendEntriesResponse>(&**got)) {
      if (a->term != 0) {
        result.emplace(Family::Append, Answer{.term = a->term, .rejected = a->rejected,
                                              .last_log_index = matched(a->rejected, a->last_log_index)});
      }
    } else if (const auto* v = std::get_if<VoteResponse>(&**got)) {
      if (v->term != 0) {
        result.emplace(Family::Vote, Answer{.term = v->term, .vote_granted = v->vote_granted, .pre_vote = v->pre_vote});
      }
    } else if (const auto* c = std::get_if<InstallSnapshotResponse>(&**got)) {
      // Only the last chunk's answer is the engine's; the io answered the others itself.
      if (last_chunk && c->term != 0) {
        result.emplace(Family::Append, Answer{.term = c->term, .rejected = c->rejected,
                                              .last_log_index = matched(c->rejected, c->last_log_index)});
      }
    }
    if (result) {
      count_raft_handoff(RaftHandoff::ToLoop);
      // `receive_` may be touched only on the loop, and it is tested there because `stop` may
      // clear it after this post. The answer is captured by value, as this coroutine moves on to
      // the next reply meanwhile.
      asio::post(self->options_.loop, [self, to, address, result = *result] {
        if (!self->receive_) return;
        const auto& [family, a] = result;
        auto message = family == Family::Append
                           ? append_result_message(to, address, a.term, a.rejected, a.last_log_index)
                           : vote_result_message(to, address, {.term = a.term, .vote_granted = a.vote_granted,
                                                               .pre_vote = a.pre_vote});
        if (message) self->receive_(std::move(message));
      });
    }
  }
}

}  // namespace kyr::core::mesh
