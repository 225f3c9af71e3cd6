#include "core/services/in_memory_kv_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/async/runtime.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/wait_list.hpp"
#include "core/log/log.hpp"
#include "core/services/log_service.hpp"

namespace kyr::core::services {

namespace asio = boost::asio;

namespace {

using TimePoint = Clock::TimePoint;
constexpr TimePoint kNever = TimePoint::max();

struct KvEntry {
  KvValue value;
  TimePoint expires_at = kNever;
};

using EntryMap = ShardedMap<std::string, KvEntry, StringKeyHash>;

constexpr std::size_t kMinRebuild = 1024;

struct Due {
  TimePoint deadline;
  std::string key;
  // Earliest on top of the heap.
  friend bool operator<(const Due& a, const Due& b) { return a.deadline > b.deadline; }
};

}  // namespace

namespace detail {

struct KvShared {
  explicit KvShared(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  EntryMap entries;
  const std::shared_ptr<Clock> clock;

  // The expiry queue: one (deadline, key) per set_with_ttl, popped when due. Entries
  // whose key was rewritten meanwhile are harmless: removal re-checks the key's deadline.
  std::mutex mutex;
  core::detail::ParkList waiters;  // the expiry task, waiting for an earlier deadline or stop
  std::vector<Due> heap;
  // Rewriting one key with a TTL again and again leaves stale entries behind; past this
  // size the heap is rebuilt from the keys' current deadlines, so it stays in
  // proportion to the keys that have one.
  std::size_t rebuild_at = kMinRebuild;
  std::uint64_t generation = 0;  // bumped when the earliest deadline moves forward
  bool started = false;
  bool stopped = false;

  void abandon(core::detail::Parked& p, core::detail::ParkList& list) { list.abandon(p); }
};

}  // namespace detail

namespace {

using detail::KvShared;

// Removes `key` if its deadline is at or before `now` under the key's lock, so a value
// written meanwhile (with a later deadline or none) stays.
bool remove_if_expired(EntryMap& entries, std::string_view key, TimePoint now) {
  std::optional<KvEntry> gone;
  entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end() || it->second.expires_at > now) return;
    gone = std::move(it->second);
    map.erase(it);
  });
  return gone.has_value();  // the old value is freed here, outside the lock
}

void expire_due(KvShared& s) {
  const TimePoint now = s.clock->now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(s.mutex);
    while (!s.heap.empty() && s.heap.front().deadline <= now) {
      std::pop_heap(s.heap.begin(), s.heap.end());
      due.push_back(std::move(s.heap.back().key));
      s.heap.pop_back();
    }
  }
  for (const auto& key : due) {
    if (remove_if_expired(s.entries, key, now)) {
      KYR_LOG_TRACE(kServicesLogTarget, "TTL expired, key removed", {{"key", key}});
    }
  }
}

// One per store: sleeps until the earliest deadline (or until an earlier one arrives),
// removes what is due, until the store stops it.
asio::awaitable<void> run_expiry(std::shared_ptr<KvShared> s) {
  using namespace asio::experimental::awaitable_operators;
  // Ended without being stopped (its run time went away): the next set_with_ttl starts
  // a new one.
  struct Restart {
    KvShared* s;
    ~Restart() {
      std::lock_guard lock(s->mutex);
      s->started = false;
    }
  } restart{s.get()};
  for (;;) {
    std::optional<TimePoint> next;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s->mutex);
      if (s->stopped) break;
      seen = s->generation;
      if (!s->heap.empty()) next = s->heap.front().deadline;
    }
    auto moved = [seen](KvShared& st) { return st.stopped || st.generation != seen; };
    if (next) {
      auto sleep = s->clock->sleep_until(*next);
      auto wake = core::detail::park_unless(s, &KvShared::waiters, moved);
      co_await (std::move(sleep) || std::move(wake));
    } else {
      co_await core::detail::park_unless(s, &KvShared::waiters, moved);
    }
    expire_due(*s);
  }
}

// Expiry mutex held; takes the shards' read locks (never the other way round).
// The next rebuild waits for as many pushes as there are keys, so its walk costs each
// push O(1) on average.
void rebuild_heap(KvShared& s) {
  std::vector<Due> fresh;
  std::size_t keys = 0;
  s.entries.for_each([&](const std::string& key, const KvEntry& entry) {
    ++keys;
    if (entry.expires_at != kNever) fresh.push_back(Due{entry.expires_at, key});
  });
  std::make_heap(fresh.begin(), fresh.end());
  s.heap.swap(fresh);
  s.rebuild_at = s.heap.size() + std::max(kMinRebuild, keys);
}

void schedule_expiry(const std::shared_ptr<KvShared>& s, std::string key, TimePoint deadline,
                     const asio::any_io_executor& ex) {
  bool start = false;
  {
    std::lock_guard lock(s->mutex);
    if (s->stopped) return;
    const bool earlier = s->heap.empty() || deadline < s->heap.front().deadline;
    s->heap.push_back(Due{deadline, std::move(key)});
    std::push_heap(s->heap.begin(), s->heap.end());
    if (s->heap.size() >= s->rebuild_at) rebuild_heap(*s);
    if (!s->started) {
      s->started = true;
      start = true;
    } else if (earlier) {
      ++s->generation;
      s->waiters.signal_all();
    }
  }
  if (start) spawn_detached(ex, "kv-expiry", run_expiry(s));
}

bool starts_with(std::string_view key, std::optional<std::string_view> prefix) {
  return !prefix || key.starts_with(*prefix);
}

}  // namespace

InMemoryKvStore::InMemoryKvStore(std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<KvShared>(std::move(clock))),
      changes_(broadcast_channel<KvChangeEvent>(kKvChangeCapacity).first) {}

InMemoryKvStore::~InMemoryKvStore() {
  std::vector<Due> pending;
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  pending.swap(shared_->heap);
  shared_->waiters.signal_all();
}

// The event is built under the key's lock only when someone listens, and checked after
// the write, so a watch that existed before the write sees it.
void InMemoryKvStore::write(std::string_view key, KvValue value, Clock::TimePoint expires_at) {
  std::optional<KvChangeEvent> event;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end()) {
      it = map.emplace(std::string(key), KvEntry{std::move(value), expires_at}).first;
    } else {
      std::swap(it->second.value, value);  // the old value is freed outside the lock
      it->second.expires_at = expires_at;
    }
    if (changes_.has_receivers()) event = KvChangeEvent::set(it->first, it->second.value);
  });
  if (event) changes_.send(std::move(*event));
}

bool InMemoryKvStore::erase(std::string_view key) {
  std::optional<KvEntry> gone;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    gone = std::move(it->second);
    map.erase(it);
  });
  if (!gone) return false;
  if (changes_.has_receivers()) changes_.send(KvChangeEvent::deleted(std::string(key)));
  return true;
}

boost::asio::awaitable<Result<std::optional<KvValue>>> InMemoryKvStore::get(std::string_view key) {
  std::optional<KvValue> out;
  std::optional<TimePoint> expired_at;
  shared_->entries.visit(key, [&](const EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second.expires_at != kNever) {
      const TimePoint now = shared_->clock->now();
      if (it->second.expires_at <= now) {
        expired_at = now;
        return;
      }
    }
    out = it->second.value;
  });
  if (expired_at) remove_if_expired(shared_->entries, key, *expired_at);
  co_return out;
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set(std::string_view key, KvValue value) {
  write(key, std::move(value));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<bool>> InMemoryKvStore::delete_key(std::string_view key) { co_return erase(key); }

boost::asio::awaitable<Result<bool>> InMemoryKvStore::exists(std::string_view key) {
  co_return shared_->entries.visit(key, [&](const EntryMap::Map& map) { return map.contains(key); });
}

boost::asio::awaitable<Result<std::vector<std::string>>> InMemoryKvStore::list_keys(
    std::optional<std::string_view> prefix) {
  std::vector<std::string> out;
  shared_->entries.for_each([&](const std::string& key, const KvEntry&) {
    if (starts_with(key, prefix)) out.push_back(key);
  });
  std::sort(out.begin(), out.end());
  co_return out;
}

boost::asio::awaitable<Result<bool>> InMemoryKvStore::compare_and_swap(std::string_view key,
                                                                      std::optional<KvValue> expected,
                                                                      KvValue new_value) {
  bool swapped = false;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (!expected) {
      if (it != map.end()) return;
      it = map.emplace(std::string(key), KvEntry{std::move(new_value), kNever}).first;
    } else {
      if (it == map.end() || it->second.value != *expected) return;
      std::swap(it->second.value, new_value);
      it->second.expires_at = kNever;
    }
    swapped = true;
    // Sent under the key's lock: the winner's event goes out before any later writer's.
    if (changes_.has_receivers()) changes_.send(KvChangeEvent::set(it->first, it->second.value));
  });
  co_return swapped;
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set_with_ttl(std::string_view key,
                                                                  std::span<const std::uint8_t> value,
                                                                  std::uint64_t ttl_seconds) {
  const TimePoint deadline = Clock::add_seconds(shared_->clock->now(), ttl_seconds);
  write(key, KvValue(value.begin(), value.end()), deadline);
  // A capped deadline is never reached: nothing to queue.
  if (deadline != kNever) {
    const auto executor = co_await asio::this_coro::executor;
    schedule_expiry(shared_, std::string(key), deadline, executor);
  }
  KYR_LOG_TRACE(kServicesLogTarget, "Key set with TTL", {{"key", key}, {"ttl_seconds", ttl_seconds}});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<KvPair>>> InMemoryKvStore::scan(std::string_view prefix) {
  const TimePoint now = shared_->clock->now();
  std::vector<KvPair> out;
  std::vector<std::string> expired;
  shared_->entries.for_each([&](const std::string& key, const KvEntry& entry) {
    if (!key.starts_with(prefix)) return;
    if (entry.expires_at <= now) {
      expired.push_back(key);
    } else {
      out.emplace_back(key, entry.value);
    }
  });
  // Outside the walk's locks.
  for (const auto& key : expired) remove_if_expired(shared_->entries, key, now);
  std::sort(out.begin(), out.end(), [](const KvPair& a, const KvPair& b) { return a.first < b.first; });
  co_return out;
}

boost::asio::awaitable<Result<std::uint64_t>> InMemoryKvStore::batch_write(std::vector<KvBatchOp> ops) {
  for (auto& op : ops) {
    if (op.value) {
      write(op.key, std::move(*op.value));
    } else {
      erase(op.key);
    }
  }
  co_return static_cast<std::uint64_t>(ops.size());
}

std::size_t InMemoryKvStore::pending_expiries() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->heap.size();
}

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch(std::string_view prefix) {
  co_return KvWatchStream(KvWatchScope::for_prefix(std::string(prefix)), changes_.subscribe());
}

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch_module(std::string_view module,
                                                                           std::string_view prefix) {
  co_return KvWatchStream(KvWatchScope::module_scoped(fmt::format("{}@", module), std::string(prefix)),
                          changes_.subscribe());
}

}  // namespace kyr::core::services
