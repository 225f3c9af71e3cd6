#pragma once
// RaftIo: the consensus engine's `struct raft_io`, put together from the log storage,
// the network and a clock. Every function of the struct runs on the Raft loop thread,
// and every callback it gives the engine is posted to that loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/raft_io_types.hpp"
#include "core/mesh/raft/raft_network.hpp"

namespace kyr::core::mesh {

// A clock the test moves by hand; each advance runs what has fallen due, in order.
class RaftManualClock {
 public:
  [[nodiscard]] std::uint64_t now() const { return now_ms_; }
  // Moves the clock and calls every listener once.
  void advance(std::uint64_t ms);
  std::uint64_t listen(std::function<void()> on_advance);
  void unlisten(std::uint64_t id);

 private:
  std::uint64_t now_ms_ = 1'000'000;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

struct RaftIoOptions {
  std::unique_ptr<LogStorage> storage;
  std::shared_ptr<RaftNetwork> network;
  boost::asio::any_io_executor loop;
  RaftManualClock* manual_clock = nullptr;  // null: steady time and an Asio timer
  BlockingPool* blocking = nullptr;         // async_work; null: run on the loop
  std::uint64_t seed = 0;                   // the engine's random timeouts
  std::function<void()> after_tick;         // runs after each of the engine's ticks
  // Runs after the engine handled a message or a finished append (where it applies
  // entries).
  std::function<void()> after_engine;
  // Runs before the loop waits for the storage's writer (term, vote): what would hold
  // the database's write lock on the loop must let go first.
  std::function<void()> before_wait;
};

class RaftIo {
 public:
  explicit RaftIo(RaftIoOptions options);
  RaftIo(const RaftIo&) = delete;
  RaftIo& operator=(const RaftIo&) = delete;
  ~RaftIo();

  raft_io* get() { return &io_; }
  // The engine this io serves, read before a message is handed to it.
  void attach_engine(const raft* engine) { engine_ = engine; }
  [[nodiscard]] LogStorage& storage() { return *options_.storage; }
  [[nodiscard]] raft_id id() const { return id_; }
  // Fail-stop: once a write of the log, term, vote or snapshot failed, the engine gets no
  // more ticks or messages and sends nothing, so the cluster goes on without this node
  // until it is restarted from what is stored.
  [[nodiscard]] bool stopped() const { return options_.storage->failed(); }

 private:
  static RaftIo& self(raft_io* io) { return *static_cast<RaftIo*>(io->impl); }
  static int init(raft_io* io, raft_id id, const char* address);
  static void close(raft_io* io, raft_io_close_cb cb);
  static int load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot,
                  raft_index* start_index, raft_entry* entries[], size_t* n_entries);
  static int start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv);
  static int bootstrap(raft_io* io, const raft_configuration* conf);
  static int recover(raft_io* io, const raft_configuration* conf);
  static int set_term(raft_io* io, raft_term term);
  static int set_vote(raft_io* io, raft_id server_id);
  static int send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb);
  static int append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb);
  static int truncate(raft_io* io, raft_index index);
  static int snapshot_put(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                          raft_io_snapshot_put_cb cb);
  static int snapshot_get(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb);
  static raft_time time(raft_io* io);
  static int random(raft_io* io, int min, int max);
  static int async_work(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb);

  // Runs an entry point's body. The engine's C frames call every entry point and must not
  // be unwound: an exception becomes an error code (RAFT_NOMEM for memory, else
  // RAFT_IOERR) with its text in `errmsg`.
  template <class F>
  static int guarded(raft_io* io, const char* operation, F&& body) noexcept;
  template <class Store>
  static int store_vote(raft_io* io, const char* operation, Store store);
  void set_errmsg(const std::string& text);
  // Whether the node is stopped; says so once, at error.
  bool halted();
  void schedule_tick();
  void fail_leader_write(raft_io_append* req, raft_io_append_cb cb);
  void on_clock();
  [[nodiscard]] bool from_second_leader(const ReceivedRaftMessage& message) const;
  // Requests come only from the configuration's members, and a vote of a higher term only
  // from a voter; with no configuration yet (a node waiting to be added) from anyone.
  [[nodiscard]] bool admits(const raft_message& message) const;
  [[nodiscard]] std::vector<raft_id> members() const;
  // The leader this node follows now; 0 when it follows none.
  [[nodiscard]] raft_id followed_leader() const;

  RaftIoOptions options_;
  raft_io io_{};
  const raft* engine_ = nullptr;
  raft_id id_ = 0;
  std::string address_;
  unsigned tick_ms_ = 0;
  raft_io_tick_cb tick_ = nullptr;
  raft_io_recv_cb recv_ = nullptr;
  std::uint64_t next_tick_ = 0;  // manual clock only
  std::uint64_t listener_ = 0;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::mt19937_64 random_;
  bool halt_logged_ = false;
  // Writes of this node as leader: in flight, failed and held back, and whether a
  // failure has reached the engine (see fail_leader_write).
  unsigned leader_appends_ = 0;
  std::vector<std::pair<raft_io_append*, raft_io_append_cb>> failed_leader_writes_;
  bool leader_write_failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by posted work
};

}  // namespace kyr::core::mesh
