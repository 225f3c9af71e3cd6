#include "core/mesh/raft/raft_io.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

void RaftManualClock::advance(std::uint64_t ms) {
  now_ms_ += ms;
  // A listener may unlisten (a node closing) while the others run.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, fn] : listeners_) ids.push_back(id);
  for (auto id : ids) {
    auto it = listeners_.find(id);
    if (it != listeners_.end()) it->second();
  }
}

std::uint64_t RaftManualClock::listen(std::function<void()> on_advance) {
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(on_advance));
  return id;
}

void RaftManualClock::unlisten(std::uint64_t id) { listeners_.erase(id); }

RaftIo::RaftIo(RaftIoOptions options) : options_(std::move(options)), random_(options_.seed) {
  io_.version = 2;
  io_.impl = this;
  io_.init = &RaftIo::init;
  io_.close = &RaftIo::close;
  io_.load = &RaftIo::load;
  io_.start = &RaftIo::start;
  io_.bootstrap = &RaftIo::bootstrap;
  io_.recover = &RaftIo::recover;
  io_.set_term = &RaftIo::set_term;
  io_.set_vote = &RaftIo::set_vote;
  io_.send = &RaftIo::send;
  io_.append = &RaftIo::append;
  io_.truncate = &RaftIo::truncate;
  io_.snapshot_put = &RaftIo::snapshot_put;
  io_.snapshot_get = &RaftIo::snapshot_get;
  io_.time = &RaftIo::time;
  io_.random = &RaftIo::random;
  io_.async_work = &RaftIo::async_work;
}

RaftIo::~RaftIo() {
  *alive_ = false;
  if (listener_ != 0 && options_.manual_clock != nullptr) options_.manual_clock->unlisten(listener_);
  if (options_.network) options_.network->stop();
}

void RaftIo::set_errmsg(const std::string& text) {
  std::snprintf(io_.errmsg, sizeof io_.errmsg, "%s", text.c_str());
}

bool RaftIo::halted() {
  if (!stopped()) return false;
  if (!halt_logged_) {
    halt_logged_ = true;
    set_errmsg("storage failed; node stopped");
    KYR_LOG_ERROR(kLogStorageTarget, "Raft node stopped after a storage failure; restart it to rejoin",
                  {{"node", id_}, {"address", address_}});
  }
  return true;
}

template <class F>
int RaftIo::guarded(raft_io* io, const char* operation, F&& body) noexcept {
  const char* what = "unknown exception";
  int status = RAFT_IOERR;
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    what = e.what();
    status = RAFT_NOMEM;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::snprintf(io->errmsg, sizeof io->errmsg, "%s failed: %s", operation, what);
  try {
    KYR_LOG_ERROR(kLogStorageTarget, "Raft I/O call failed", {{"operation", operation}, {"error", what}});
  } catch (...) {
    // The error code still reaches the engine.
  }
  return status;
}

int RaftIo::init(raft_io* io, raft_id id, const char* address) {
  auto& s = self(io);
  s.id_ = id;
  s.address_ = address == nullptr ? "" : address;
  return 0;
}

void RaftIo::close(raft_io* io, raft_io_close_cb cb) {
  const int rv = guarded(io, "close", [&]() -> int {
    auto& s = self(io);
    s.tick_ = nullptr;
    s.recv_ = nullptr;
    if (s.timer_) s.timer_->cancel();
    if (s.listener_ != 0 && s.options_.manual_clock != nullptr) s.options_.manual_clock->unlisten(s.listener_);
    s.listener_ = 0;
    if (s.options_.network) s.options_.network->stop();
    // The close callback comes after every callback the writer has posted.
    s.options_.storage->drain();
    if (cb != nullptr) boost::asio::post(s.options_.loop, [io, cb] { cb(io); });
    return 0;
  });
  // Without its callback the engine's close would never end.
  if (rv != 0 && cb != nullptr) cb(io);
}

int RaftIo::load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot, raft_index* start_index,
                 raft_entry* entries[], size_t* n_entries) {
  return guarded(io, "load", [&]() -> int {
    auto& s = self(io);
    LoadedLog loaded;
    std::string errmsg;
    const int rv = s.options_.storage->load(loaded, errmsg);
    if (rv != 0) {
      s.set_errmsg(errmsg);
      KYR_LOG_ERROR(kLogStorageTarget, "Failed to load the Raft log", {{"error", errmsg}});
      return rv;
    }
    *term = loaded.term;
    *voted_for = loaded.voted_for;
    *snapshot = loaded.snapshot;
    *start_index = loaded.start_index;
    *entries = loaded.entries;
    *n_entries = loaded.n_entries;
    return 0;
  });
}

int RaftIo::start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
  return guarded(io, "start", [&]() -> int {
    auto& s = self(io);
    s.tick_ms_ = msecs == 0 ? 1 : msecs;
    s.tick_ = tick;
    s.recv_ = recv;
    s.options_.network->set_admission({.members = [&s] { return s.members(); },
                                        .admits = [&s](const raft_message& m) { return s.admits(m); }});
    s.options_.network->start(s.id_, s.address_, [&s](std::unique_ptr<ReceivedRaftMessage> message) {
      if (s.recv_ == nullptr || s.halted() || s.from_second_leader(*message) || !s.admits(message->message())) return;
      s.recv_(&s.io_, message->get());
      message->release_to_engine();
      if (s.options_.after_engine) s.options_.after_engine();
    });
    if (s.options_.manual_clock != nullptr) {
      s.next_tick_ = s.options_.manual_clock->now() + s.tick_ms_;
      s.listener_ = s.options_.manual_clock->listen([&s] { s.on_clock(); });
    } else {
      s.timer_ = std::make_unique<boost::asio::steady_timer>(s.options_.loop);
      s.schedule_tick();
    }
    return 0;
  });
}

// A leader's request carrying this leader's own term can only come from a second leader
// of that term: a peer at fault, or another cluster on the same addresses. The engine
// takes any such sender for its leader and writes that into the leader's own state (a
// crash later, when it applies a configuration), so it never sees one.
bool RaftIo::from_second_leader(const ReceivedRaftMessage& message) const {
  if (engine_ == nullptr || engine_->state != RAFT_LEADER) return false;
  const raft_message& m = message.message();
  raft_term term = 0;
  if (m.type == RAFT_IO_APPEND_ENTRIES) {
    term = m.append_entries.term;
  } else if (m.type == RAFT_IO_INSTALL_SNAPSHOT) {
    term = m.install_snapshot.term;
  } else {
    return false;
  }
  if (term != engine_->current_term) return false;
  drop_raft_message("a second leader of this term", m.server_id, fmt::format("term {}", term));
  return true;
}

std::vector<raft_id> RaftIo::members() const {
  std::vector<raft_id> ids;
  if (engine_ == nullptr) return ids;
  const auto& conf = engine_->configuration;
  ids.reserve(conf.n);
  for (unsigned i = 0; i < conf.n; ++i) ids.push_back(conf.servers[i].id);
  // A leader that removes itself replicates that change to the end: by then it stands in
  // no configuration of ours, but it is still the leader we follow.
  if (const auto leader = followed_leader(); leader != 0) ids.push_back(leader);
  return ids;
}

raft_id RaftIo::followed_leader() const {
  if (engine_ == nullptr || engine_->state != RAFT_FOLLOWER) return 0;
  return engine_->follower_state.current_leader.id;
}

bool RaftIo::admits(const raft_message& m) const {
  if (engine_ == nullptr) return true;
  // Answers come back on this node's own connections, from whoever it asked.
  if (m.type != RAFT_IO_APPEND_ENTRIES && m.type != RAFT_IO_REQUEST_VOTE && m.type != RAFT_IO_INSTALL_SNAPSHOT) {
    return true;
  }
  const auto& conf = engine_->configuration;
  if (conf.n == 0) return true;
  const raft_server* sender = nullptr;
  for (unsigned i = 0; i < conf.n && sender == nullptr; ++i) {
    if (conf.servers[i].id == m.server_id) sender = &conf.servers[i];
  }
  if (sender == nullptr) {
    const bool leader_of_this_term = m.server_id == followed_leader() && m.type != RAFT_IO_REQUEST_VOTE &&
                                     (m.type == RAFT_IO_APPEND_ENTRIES ? m.append_entries.term
                                                                       : m.install_snapshot.term) == engine_->current_term;
    if (leader_of_this_term) return true;
    drop_raft_message("sender is not a member", m.server_id);
    return false;
  }
  if (m.type == RAFT_IO_REQUEST_VOTE && sender->role != RAFT_VOTER && m.request_vote.term > engine_->current_term) {
    drop_raft_message("a vote of a higher term from a node that does not vote", m.server_id,
                      fmt::format("term {}", m.request_vote.term));
    return false;
  }
  return true;
}

void RaftIo::on_clock() {
  while (tick_ != nullptr && options_.manual_clock->now() >= next_tick_) {
    next_tick_ += tick_ms_;
    if (!halted()) tick_(&io_);
    if (options_.after_tick) options_.after_tick();
  }
}

void RaftIo::schedule_tick() {
  timer_->expires_after(std::chrono::milliseconds(tick_ms_));
  timer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || tick_ == nullptr) return;
    if (!halted()) tick_(&io_);
    if (options_.after_tick) options_.after_tick();
    if (tick_ != nullptr) schedule_tick();
  });
}

int RaftIo::bootstrap(raft_io* io, const raft_configuration* conf) {
  return guarded(io, "bootstrap", [&]() -> int {
    auto& s = self(io);
    std::string errmsg;
    const int rv = s.options_.storage->bootstrap(*conf, errmsg);
    if (rv != 0) s.set_errmsg(errmsg);
    return rv;
  });
}

int RaftIo::recover(raft_io* io, const raft_configuration*) {
  self(io).set_errmsg("recover is not supported");
  return RAFT_NOTFOUND;
}

// Term and vote are stored while the loop waits; what would hold the write lock on the
// loop lets go first.
template <class Store>
int RaftIo::store_vote(raft_io* io, const char* operation, Store store) {
  return guarded(io, operation, [&]() -> int {
    auto& s = self(io);
    std::string errmsg;
    if (s.options_.before_wait) s.options_.before_wait();
    const int rv = store(*s.options_.storage, errmsg);
    if (rv != 0) s.set_errmsg(errmsg);
    return rv;
  });
}

int RaftIo::set_term(raft_io* io, raft_term term) {
  return store_vote(io, "set_term", [term](LogStorage& st, std::string& errmsg) { return st.set_term(term, errmsg); });
}

int RaftIo::set_vote(raft_io* io, raft_id server_id) {
  return store_vote(io, "set_vote",
                    [server_id](LogStorage& st, std::string& errmsg) { return st.set_vote(server_id, errmsg); });
}

int RaftIo::send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
  return guarded(io, "send", [&]() -> int {
    auto& s = self(io);
    if (!s.halted()) s.options_.network->send(*message);
    // Sent or lost, the engine learns of it from the replies, as from any network.
    if (cb != nullptr) boost::asio::post(s.options_.loop, [req, cb] { cb(req, 0); });
    return 0;
  });
}

int RaftIo::append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
  return guarded(io, "append", [&]() -> int {
    auto& s = self(io);
    const bool as_leader = s.engine_ != nullptr && s.engine_->state == RAFT_LEADER;
    if (as_leader) ++s.leader_appends_;
    s.options_.storage->append(entries, n, [&s, req, cb, as_leader](int status) {
      if (as_leader) --s.leader_appends_;
      if (status != 0 && as_leader) {
        s.fail_leader_write(req, cb);
      } else if (cb != nullptr) {
        cb(req, status);
      }
      if (s.options_.after_engine) s.options_.after_engine();
    });
    return 0;
  });
}

// The engine takes a failed write of a leader only while no other is in flight (it
// truncates its log behind the failed one, entries a write in flight still holds: a
// crash in the engine), and only one (a second would truncate again what is gone). The
// storage has stopped, so every write in flight fails soon: the failures wait for the
// last, and the engine hears the latest first, which truncates its own entries only and
// steps down; the earlier ones reach the former leader as finished, which it only lets go
// of. None of them is stored, and the stopped node takes nothing more.
void RaftIo::fail_leader_write(raft_io_append* req, raft_io_append_cb cb) {
  failed_leader_writes_.push_back({req, cb});
  if (leader_appends_ > 0) return;
  auto failed = std::move(failed_leader_writes_);
  failed_leader_writes_.clear();
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    int status = RAFT_IOERR;
    if (leader_write_failed_ && engine_ != nullptr && engine_->state != RAFT_LEADER) status = 0;
    leader_write_failed_ = true;
    if (it->second != nullptr) it->second(it->first, status);
  }
}

int RaftIo::truncate(raft_io* io, raft_index index) {
  return guarded(io, "truncate", [&]() -> int {
    auto& s = self(io);
    if (s.halted()) return RAFT_IOERR;
    // A failure stops the node (the storage refuses every later write); the engine has no
    // callback for it.
    s.options_.storage->truncate(index);
    return 0;
  });
}

int RaftIo::snapshot_put(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                         raft_io_snapshot_put_cb cb) {
  // Megabytes are copied and sealed: out of memory, the put fails and no callback comes.
  return guarded(io, "snapshot_put", [&]() -> int {
    self(io).options_.storage->snapshot_put(trailing, *snapshot, [req, cb](int status) {
      if (cb != nullptr) cb(req, status);
    });
    return 0;
  });
}

int RaftIo::snapshot_get(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
  return guarded(io, "snapshot_get", [&]() -> int {
    self(io).options_.storage->snapshot_get([req, cb](raft_snapshot* snapshot, int status) {
      if (cb != nullptr) {
        cb(req, snapshot, status);
      } else {
        free_raft_snapshot(snapshot);
      }
    });
    return 0;
  });
}

raft_time RaftIo::time(raft_io* io) {
  auto& s = self(io);
  if (s.options_.manual_clock != nullptr) return s.options_.manual_clock->now();
  return static_cast<raft_time>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

int RaftIo::random(raft_io* io, int min, int max) {
  if (max <= min) return min;
  return std::uniform_int_distribution<int>(min, max)(self(io).random_);
}

int RaftIo::async_work(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb) {
  return guarded(io, "async_work", [&]() -> int {
    auto& s = self(io);
    auto loop = s.options_.loop;
    if (s.options_.blocking == nullptr) {
      boost::asio::post(loop, [req, cb] {
        const int status = req->work(req);
        if (cb != nullptr) cb(req, status);
      });
      return 0;
    }
    auto submitted = s.options_.blocking->submit([req, cb, loop] {
      const int status = req->work(req);
      boost::asio::post(loop, [req, cb, status] {
        if (cb != nullptr) cb(req, status);
      });
    });
    return submitted ? 0 : RAFT_CANCELED;
  });
}

}  // namespace kyr::core::mesh
