#include "core/services/in_memory_kv_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/async/race.hpp"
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
  KvShared(std::shared_ptr<Clock> c, std::optional<KvQuota> q) : clock(std::move(c)), quota(q) {}

  EntryMap entries;
  const std::shared_ptr<Clock> clock;

  // What the entries hold, kept under each key's lock as it changes; with a quota a
  // write takes its share here before it is stored, so concurrent writers cannot
  // together pass the bound.
  const std::optional<KvQuota> quota;
  std::atomic<std::uint64_t> keys{0};
  std::atomic<std::uint64_t> bytes{0};

  // Charges a write of `key` that replaces `old` (none: a new key) with `new_size` bytes
  // of value; the refusal charges nothing. The key's lock is held.
  std::optional<CoreError> admit(std::string_view key, const KvEntry* old, std::size_t new_size);
  // Gives back what a removed entry held. The key's lock is held.
  void release(std::string_view key, const KvEntry& gone);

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

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t entry_bytes(std::string_view key, std::size_t value_size) { return key.size() + value_size; }

// Adds `add` to `used` unless that passes `limit`.
bool charge(std::atomic<std::uint64_t>& used, std::uint64_t add, std::uint64_t limit) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  do {
    if (add > limit || current > limit - add) return false;
  } while (!used.compare_exchange_weak(current, current + add, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::optional<CoreError> KvShared::admit(std::string_view key, const KvEntry* old, std::size_t new_size) {
  const std::uint64_t max_keys = quota ? quota->max_keys : kUnbounded;
  const std::uint64_t max_bytes = quota ? quota->max_bytes : kUnbounded;
  const std::uint64_t before = old ? entry_bytes(key, old->value.size()) : 0;
  const std::uint64_t after = entry_bytes(key, new_size);
  if (!old && !charge(keys, 1, max_keys)) return CoreError::runtime(kv_key_quota_text(max_keys));
  if (after > before && !charge(bytes, after - before, max_bytes)) {
    if (!old) keys.fetch_sub(1, std::memory_order_relaxed);
    return CoreError::runtime(kv_byte_quota_text(max_bytes, bytes.load(std::memory_order_relaxed), after - before));
  }
  if (after < before) bytes.fetch_sub(before - after, std::memory_order_relaxed);
  return std::nullopt;
}

void KvShared::release(std::string_view key, const KvEntry& gone) {
  keys.fetch_sub(1, std::memory_order_relaxed);
  bytes.fetch_sub(entry_bytes(key, gone.value.size()), std::memory_order_relaxed);
}

}  // namespace detail

std::string kv_key_quota_text(std::uint64_t max_keys) {
  return fmt::format("KV quota exceeded: max_kv_keys_per_module is {} keys", max_keys);
}

std::string kv_byte_quota_text(std::uint64_t max_bytes, std::uint64_t used, std::uint64_t wanted) {
  return fmt::format("KV quota exceeded: max_kv_bytes_per_module is {} bytes ({} in use, the write needs {} more)",
                     max_bytes, used, wanted);
}

KvChangeFeed make_kv_change_feed() {
  return std::make_shared<const BroadcastSender<KvChangeEvent>>(
      broadcast_channel<KvChangeEvent>(kKvChangeCapacity).first);
}

namespace {

using detail::KvShared;

// Removes `key` if its deadline is at or before `now` under the key's lock, so a value
// written meanwhile (with a later deadline or none) stays.
bool remove_if_expired(KvShared& s, std::string_view key, TimePoint now) {
  std::optional<KvEntry> gone;
  s.entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end() || it->second.expires_at > now) return;
    s.release(it->first, it->second);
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
    if (remove_if_expired(s, key, now)) {
      KYR_LOG_TRACE(kServicesLogTarget, "TTL expired, key removed", {{"key", key}});
    }
  }
}

// One per store: sleeps until the earliest deadline (or until an earlier one arrives),
// removes what is due, until the store stops it.
asio::awaitable<void> run_expiry(std::shared_ptr<KvShared> s) {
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
      co_await race(std::move(sleep), std::move(wake));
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

InMemoryKvStore::InMemoryKvStore(std::shared_ptr<Clock> clock, InMemoryKvOptions options)
    : shared_(std::make_shared<KvShared>(std::move(clock), options.quota)),
      changes_(broadcast_channel<KvChangeEvent>(kKvChangeCapacity).first),
      feed_(std::move(options.feed)),
      feed_key_prefix_(std::move(options.feed_key_prefix)) {}

InMemoryKvStore::~InMemoryKvStore() {
  std::vector<Due> pending;
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  pending.swap(shared_->heap);
  shared_->waiters.signal_all();
}

InMemoryKvStore::Outgoing InMemoryKvStore::change(std::string_view key, const KvValue* value) const {
  const auto event = [&](std::string full_key) {
    return value ? KvChangeEvent::set(std::move(full_key), *value) : KvChangeEvent::deleted(std::move(full_key));
  };
  Outgoing out;
  if (changes_.has_receivers()) out.own = event(std::string(key));
  if (feed_ && feed_->has_receivers()) out.feed = event(feed_key_prefix_ + std::string(key));
  return out;
}

void InMemoryKvStore::send(Outgoing out) const {
  if (out.own) changes_.send(std::move(*out.own));
  if (out.feed) feed_->send(std::move(*out.feed));
}

// The event is built under the key's lock only when someone listens, and checked after
// the write, so a watch that existed before the write sees it.
std::optional<CoreError> InMemoryKvStore::write(std::string_view key, KvValue value, Clock::TimePoint expires_at) {
  std::optional<CoreError> refused;
  Outgoing out;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    refused = shared_->admit(key, it == map.end() ? nullptr : &it->second, value.size());
    if (refused) return;
    if (it == map.end()) {
      it = map.emplace(std::string(key), KvEntry{std::move(value), expires_at}).first;
    } else {
      std::swap(it->second.value, value);  // the old value is freed outside the lock
      it->second.expires_at = expires_at;
    }
    out = change(it->first, &it->second.value);
  });
  send(std::move(out));
  return refused;
}

bool InMemoryKvStore::erase(std::string_view key) {
  std::optional<KvEntry> gone;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    shared_->release(it->first, it->second);
    gone = std::move(it->second);
    map.erase(it);
  });
  if (!gone) return false;
  send(change(key, nullptr));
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
  if (expired_at) remove_if_expired(*shared_, key, *expired_at);
  co_return out;
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set(std::string_view key, KvValue value) {
  if (auto refused = write(key, std::move(value))) co_return std::unexpected(std::move(*refused));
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
  std::optional<CoreError> refused;
  shared_->entries.modify(key, [&](EntryMap::Map& map) {
    auto it = map.find(key);
    if (!expected) {
      if (it != map.end()) return;
      if ((refused = shared_->admit(key, nullptr, new_value.size()))) return;
      it = map.emplace(std::string(key), KvEntry{std::move(new_value), kNever}).first;
    } else {
      if (it == map.end() || it->second.value != *expected) return;
      if ((refused = shared_->admit(key, &it->second, new_value.size()))) return;
      std::swap(it->second.value, new_value);
      it->second.expires_at = kNever;
    }
    swapped = true;
    // Sent under the key's lock: the winner's event goes out before any later writer's.
    send(change(it->first, &it->second.value));
  });
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return swapped;
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set_with_ttl(std::string_view key,
                                                                  std::span<const std::uint8_t> value,
                                                                  std::uint64_t ttl_seconds) {
  const TimePoint deadline = Clock::add_seconds(shared_->clock->now(), ttl_seconds);
  if (auto refused = write(key, KvValue(value.begin(), value.end()), deadline)) {
    co_return std::unexpected(std::move(*refused));
  }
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
  for (const auto& key : expired) remove_if_expired(*shared_, key, now);
  std::sort(out.begin(), out.end(), [](const KvPair& a, const KvPair& b) { return a.first < b.first; });
  co_return out;
}

boost::asio::awaitable<Result<std::uint64_t>> InMemoryKvStore::batch_write(std::vector<KvBatchOp> ops) {
  for (auto& op : ops) {
    if (!op.value) {
      erase(op.key);
    } else if (auto refused = write(op.key, std::move(*op.value))) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  co_return static_cast<std::uint64_t>(ops.size());
}

std::size_t InMemoryKvStore::pending_expiries() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->heap.size();
}

std::uint64_t InMemoryKvStore::key_count() const { return shared_->keys.load(std::memory_order_relaxed); }

std::uint64_t InMemoryKvStore::byte_count() const { return shared_->bytes.load(std::memory_order_relaxed); }

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch(std::string_view prefix) {
  co_return KvWatchStream(KvWatchScope::for_prefix(std::string(prefix)), changes_.subscribe());
}

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch_module(std::string_view module,
                                                                           std::string_view prefix) {
  // Another module's keys are not in this store: a store on the feed reads them there.
  co_return KvWatchStream(KvWatchScope::module_scoped(fmt::format("{}@", module), std::string(prefix)),
                          feed_ ? feed_->subscribe() : changes_.subscribe());
}

}  // namespace kyr::core::services
