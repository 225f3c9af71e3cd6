#include "core/async/async_rwlock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/cancellation.hpp"

namespace kyr::core {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class AsyncRwLockTest : public RuntimeFixture {};

struct Census {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> writes{0};
};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Each worker mixes reads and writes and yields while holding the lock, so other
// coroutines on other threads run in between.
asio::awaitable<void> churn(std::shared_ptr<AsyncRwLock<std::map<int, int>>> lock, std::shared_ptr<Census> census,
                            unsigned seed) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < 40; ++i) {
    if (rng() % 4 == 0) {
      auto guard = co_await lock->write();
      if (census->writers.fetch_add(1) != 0 || census->readers.load() != 0) ++census->violations;
      (*guard)[i] = static_cast<int>(seed);
      co_await yield();
      if (census->readers.load() != 0) ++census->violations;
      census->writers.fetch_sub(1);
      ++census->writes;
    } else {
      auto guard = co_await lock->read();
      const int now = census->readers.fetch_add(1) + 1;
      if (census->writers.load() != 0) ++census->violations;
      int seen = census->max_readers.load();
      while (now > seen && !census->max_readers.compare_exchange_weak(seen, now)) {
      }
      (void)guard->size();
      co_await yield();
      if (census->writers.load() != 0) ++census->violations;
      census->readers.fetch_sub(1);
    }
  }
}

TEST_F(AsyncRwLockTest, WritersExcludeEveryoneUnderManyCoroutines) {
  auto lock = std::make_shared<AsyncRwLock<std::map<int, int>>>();
  auto census = std::make_shared<Census>();
  std::vector<std::future<void>> workers;
  for (unsigned i = 0; i < 64; ++i) workers.push_back(spawn_future(runtime_.executor(), churn(lock, census, i + 1)));
  for (auto& w : workers) w.get();
  EXPECT_EQ(census->violations.load(), 0);
  EXPECT_GT(census->writes.load(), 0);
  EXPECT_EQ(census->readers.load(), 0);
  EXPECT_EQ(census->writers.load(), 0);
  EXPECT_TRUE(lock->try_write().has_value());  // everything was released
}

// Every reader waits, lock held, until all of them hold it: only possible when read
// access is really shared.
asio::awaitable<bool> read_together(std::shared_ptr<AsyncRwLock<>> lock, std::shared_ptr<std::atomic<int>> inside,
                                    CancellationToken all_in, int expected) {
  auto guard = co_await lock->read();
  if (++*inside == expected) all_in.cancel();
  auto first = co_await (all_in.cancelled() || sleep_for(5s));
  co_return first.index() == 0;
}

TEST_F(AsyncRwLockTest, ReadersHoldTheLockTogether) {
  auto lock = std::make_shared<AsyncRwLock<>>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  CancellationToken all_in;
  constexpr int kReaders = 16;
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(asio::co_spawn(asio::make_strand(runtime_.executor()),
                                     read_together(lock, inside, all_in, kReaders), asio::use_future));
  }
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST(AsyncRwLockOrderTest, WaitingWriterIsNotOvertakenByNewReaders) {
  AsyncRwLock<std::vector<std::string>> lock;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader.has_value());

  asio::io_context io;
  auto writer = spawn_future(io.get_executor(), [](AsyncRwLock<std::vector<std::string>>* l) -> asio::awaitable<void> {
    auto g = co_await l->write();
    g->push_back("writer");
  }(&lock));
  auto late_reader = spawn_future(io.get_executor(), [](AsyncRwLock<std::vector<std::string>>* l) -> asio::awaitable<void> {
    auto g = co_await l->read();
    EXPECT_EQ(*g, std::vector<std::string>{"writer"});  // only after the writer
  }(&lock));
  io.poll();
  // The writer queues behind the first reader; a newcomer reader queues behind the writer.
  EXPECT_FALSE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());
  first_reader.reset();
  io.run();
  writer.get();
  late_reader.get();
}

// A queued writer that gives up (its wait is cancelled) lets the readers behind it in.
TEST(AsyncRwLockOrderTest, CancelledWriterUnblocksReadersBehindIt) {
  AsyncRwLock<> lock;
  auto holder = lock.try_read();
  asio::io_context io;
  auto writer = spawn_future(io.get_executor(), [](AsyncRwLock<>* l) -> asio::awaitable<bool> {
    auto first = co_await (l->write() || sleep_for(10ms));
    co_return first.index() == 0;
  }(&lock));
  auto reader = spawn_future(io.get_executor(), [](AsyncRwLock<>* l) -> asio::awaitable<void> {
    auto g = co_await l->read();
  }(&lock));
  io.run();  // ends once the writer timed out and the reader got in
  EXPECT_FALSE(writer.get());
  reader.get();
  EXPECT_FALSE(lock.try_write().has_value());  // `holder` still reads
  holder.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

// The lock is handed to a waiter before it runs; if it never runs (its context shuts
// down first), the grant must come back rather than leave the lock held for ever.
TEST(AsyncRwLockOrderTest, GrantToAWaiterDestroyedBeforeResumingIsReturned) {
  AsyncRwLock<> lock;
  auto holder = lock.try_write();
  {
    asio::io_context io;
    auto waiter = spawn_future(io.get_executor(), [](AsyncRwLock<>* l) -> asio::awaitable<void> {
      auto g = co_await l->write();
    }(&lock));
    io.poll();       // the waiter queues
    holder.reset();  // hands the lock to the waiter; its resumption is only queued
    EXPECT_FALSE(lock.try_read().has_value());
  }  // the context goes, and the waiter's frame with it
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncMutexTest, OneHolderAtATimeAndGuardsRelease) {
  AsyncMutex<int> mutex(5);
  {
    auto g = mutex.try_lock();
    ASSERT_TRUE(g.has_value());
    **g += 1;
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  asio::io_context io;
  auto seen = spawn_future(io.get_executor(), [](AsyncMutex<int>* m) -> asio::awaitable<int> {
    auto g = co_await m->lock();
    co_return *g;
  }(&mutex));
  io.run();
  EXPECT_EQ(seen.get(), 6);
}

TEST_F(AsyncRwLockTest, MutexSerialisesIncrementsAcrossThreads) {
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  std::vector<std::future<void>> workers;
  for (int i = 0; i < 32; ++i) {
    workers.push_back(spawn_future(runtime_.executor(), [](std::shared_ptr<AsyncMutex<int>> m) -> asio::awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await m->lock();
        const int before = *g;
        co_await yield();
        *g = before + 1;  // lost updates would show if two held it at once
      }
    }(mutex)));
  }
  for (auto& w : workers) w.get();
  EXPECT_EQ(**mutex->try_lock(), 32 * 50);
}

}  // namespace
}  // namespace kyr::core
