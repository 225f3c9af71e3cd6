#include "core/runtime/wasm/engine_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/cpus.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"
#include "wasm_test_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using testing::fixture_bytes;
using testing::on_thread;
using namespace std::chrono_literals;

// The guests here loop until stopped: fuel would end them first.
WasmSecurityConfig unmetered() {
  WasmSecurityConfig config;
  config.fuel_metering = false;
  return config;
}

TEST(EngineThread, EachCallIsStoppedAtItsOwnDeadlineOnly) {
  auto engine = WasmEngine::create(unmetered());
  ASSERT_TRUE(engine.has_value());
  auto module = (*engine)->compile(fixture_bytes("endless"));
  ASSERT_TRUE(module.has_value()) << module.error().to_string();
  EngineThread& thread = (*engine)->next_thread();
  struct Step {
    std::string name;
    std::vector<std::int32_t> args;
    std::chrono::nanoseconds timeout;
    bool times_out;
  };
  // A long deadline first puts the watchdog to sleep far ahead: a shorter one must
  // still wake it, and an interrupt meant for an ended call must not stop the next.
  const std::vector<Step> steps = {
      {"kyr_module_init", {}, 1h, false},
      {"kyr_module_handle", {0, 0, 0, 0}, 100ms, true},
      {"kyr_module_init", {}, 1h, false},
      {"kyr_alloc", {13}, 50ms, true},
      {"kyr_alloc", {1}, 1h, false},
  };
  auto outcomes = on_thread(thread, [&] {
    std::vector<std::string> seen;
    auto instance = WasmInstance::create(
        thread, *module,
        WasmStoreState{ModuleId{"spin", "1.0.0", "a"}, std::nullopt, std::nullopt, WasmResourceLimiter(64ULL << 20),
                       WasmCapabilities{}, std::nullopt, nullptr, nullptr, nullptr});
    if (!instance) return std::vector<std::string>{instance.error().to_string()};
    for (const auto& step : steps) {
      auto r = (*instance)->call(step.name, step.args, step.timeout, false);
      seen.push_back(r ? "ok" : r.error().kind() == CoreError::Kind::Timeout ? "timeout" : r.error().to_string());
    }
    return seen;
  });
  ASSERT_EQ(outcomes.size(), steps.size()) << outcomes.front();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(outcomes[i], steps[i].times_out ? "timeout" : "ok") << steps[i].name << " #" << i;
  }
}

TEST(EngineThread, RunHandsBackResultsAndFailures) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  ASSERT_TRUE(runtime.start().has_value());
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  EngineThread& thread = *threads->front();
  auto work = [](EngineThread& t) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto on_engine = [&t] { return t.context() != nullptr ? 42 : 0; };
    auto value = co_await t.run(std::move(on_engine));
    seen.push_back(value ? std::to_string(*value) : value.error().to_string());
    // Slower than the spin before the coroutine parks.
    auto slow = [] {
      std::this_thread::sleep_for(20ms);
      return 7;
    };
    value = co_await t.run(std::move(slow));
    seen.push_back(value ? std::to_string(*value) : value.error().to_string());
    auto throwing = []() -> int { throw std::runtime_error("boom"); };
    value = co_await t.run(std::move(throwing));
    seen.push_back(value ? std::to_string(*value) : "failed");
    co_return seen;
  };
  auto seen = block_on(runtime, work(thread));
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "7", "failed"}));
}

// Marks its release, late: a capture released after its caller resumed is seen unmarked.
struct SlowRelease {
  std::shared_ptr<std::atomic<bool>> released;
  SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
  SlowRelease(SlowRelease&&) noexcept = default;
  ~SlowRelease() {
    if (!released) return;
    std::this_thread::sleep_for(20ms);
    released->store(true);
  }
};

TEST(EngineThread, ACallsCapturesAreReleasedBeforeItsCallerResumes) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  ASSERT_TRUE(runtime.start().has_value());
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  auto work = [](EngineThread& t, std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<bool> {
    auto fn = [capture = SlowRelease(flag)] { return capture.released != nullptr; };
    (void)co_await t.run(std::move(fn));
    co_return flag->load();
  };
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(block_on(runtime, work(*threads->front(), flag)));
}

TEST(EngineThread, ACallAwaitedOnItsOwnThreadRunsAtOnce) {
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  EngineThread& thread = *threads->front();
  // Touched on the engine thread only, until the flush below.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto work = [](EngineThread& t, std::shared_ptr<std::vector<std::string>> seen) -> boost::asio::awaitable<void> {
    // Queued before the calls: a call that went through the queue would run after it.
    boost::asio::post(t.executor(), [seen] { seen->push_back("queued"); });
    auto here = co_await t.run([&t] { return EngineThread::current() == &t; });
    seen->push_back(here && *here ? "call on its thread" : "call elsewhere");
    auto thrown = co_await t.run([]() -> int { throw std::runtime_error("boom"); });
    seen->push_back(!thrown && thrown.error().kind == JoinError::Kind::Panicked ? "panicked" : "not reported");
  };
  std::promise<void> ended;
  boost::asio::co_spawn(thread.executor(), work(thread, seen), [&ended](const std::exception_ptr&) { ended.set_value(); });
  ended.get_future().wait();
  (void)thread.run_and_wait([] { return 0; });
  EXPECT_EQ(*seen, (std::vector<std::string>{"call on its thread", "panicked", "queued"}));
}

// Waits without sleeping, so that the gaps between jobs are what they are said to be.
void busy_wait(std::chrono::microseconds gap) {
  const auto until = std::chrono::steady_clock::now() + gap;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// An engine thread spins for its next job only while it holds instances: then through
// gaps like those of its recent jobs (a module's steady stream of messages costs no
// wake-ups), never without (an idle thread takes no processor).
TEST(EngineThreadSpin, SpinsThroughTheGapsOfItsJobsOnlyWhileItHoldsInstances) {
  auto engine = WasmEngine::create(unmetered());
  ASSERT_TRUE(engine.has_value());
  auto module = (*engine)->compile(fixture_bytes("endless"));
  ASSERT_TRUE(module.has_value()) << module.error().to_string();
  auto threads = engine_threads(512 * 1024);
  ASSERT_TRUE(threads.has_value());
  EngineThread* thread = nullptr;
  for (EngineThread* t : *threads) {
    if (t->instances() == 0) thread = t;
  }
  if (thread == nullptr) GTEST_SKIP() << "every engine thread holds instances";

  struct Case {
    std::string name;
    bool with_instance;
    std::chrono::microseconds gap;
    bool spins;
  };
  // Short gaps would be met by any spin at all; long ones only by one that follows them.
  const std::vector<Case> cases = {
      {"no instance, short gaps", false, 20us, false},
      {"no instance, long gaps", false, 300us, false},
      {"an instance, long gaps", true, 300us, true},
  };
  constexpr int kJobs = 40;
  for (const auto& c : cases) {
    if (c.spins && usable_cpus() < 3) {
      std::printf("skipped \"%s\": no processor to spare\n", c.name.c_str());
      continue;
    }
    WasmInstancePtr instance;
    if (c.with_instance) {
      auto created = on_thread(*thread, [&] {
        return WasmInstance::create(
            *thread, *module,
            WasmStoreState{ModuleId{"spin", "1.0.0", "a"}, std::nullopt, std::nullopt, WasmResourceLimiter(64ULL << 20),
                           WasmCapabilities{}, std::nullopt, nullptr, nullptr, nullptr});
      });
      ASSERT_TRUE(created.has_value()) << created.error().to_string();
      instance = std::move(*created);
    }
    // A spinning thread taken off its processor backs off, as it must on a busy machine
    // (tests run side by side): a few rounds give it the chance to show that it spins.
    std::uint64_t spun = 0;
    for (int round = 0; round < (c.spins ? 5 : 1) && (!c.spins || spun < kJobs / 2); ++round) {
      // Let the thread settle into its sleep first.
      std::this_thread::sleep_for(5ms);
      const auto spun_before = thread->jobs_found_spinning();
      for (int i = 0; i < kJobs; ++i) {
        busy_wait(c.gap);
        (void)thread->submit([] {});
      }
      (void)thread->run_and_wait([] { return 0; });
      spun = std::max(spun, thread->jobs_found_spinning() - spun_before);
    }
    if (c.spins) {
      // Without a spin that follows the gaps none is found spinning at all.
      EXPECT_GE(spun, 1U) << c.name;
    } else {
      EXPECT_EQ(spun, 0U) << c.name;
    }
    // Released on its own thread.
    (void)thread->run_and_wait([&instance] {
      instance.reset();
      return 0;
    });
  }
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
