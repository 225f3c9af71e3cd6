// Guests that share an engine thread. A wait inside a call (serve_until) runs the
// thread's other work meanwhile, never more work of the owner that waits, and gives the
// waiting call back its deadline; so two WebAssembly modules placed on one engine thread
// request each other's services through the bus, the callee running while its caller
// waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture.hpp"
#include "core/runtime/wasm/engine_thread.hpp"
#include "core/runtime/wasm/host_functions.hpp"
#include "support/eventually.hpp"
#include "wasm_loading_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

EngineThread& some_thread() {
  auto threads = engine_threads(512 * 1024);
  EXPECT_TRUE(threads.has_value());
  return *threads->front();
}

TEST(EngineThreadServe, AWaitRunsOtherWorkAndHoldsBackItsOwnersUntilItReturns) {
  EngineThread& thread = some_thread();
  const int waiting_owner = 0;
  const int other_owner = 0;
  std::vector<std::string> seen;  // on the engine thread only, until the flush below
  std::atomic<std::int64_t> ready{0};
  auto outcome = on_thread(thread, [&] {
    EngineThread::Running running(thread, &waiting_owner);
    // Queued from elsewhere while the call waits, as a bus delivery is.
    std::thread other([&] {
      (void)thread.submit([&] { seen.push_back("same owner"); }, &waiting_owner);
      (void)thread.submit([&] { seen.push_back("other owner"); }, &other_owner);
      (void)thread.submit([&] {
        seen.push_back("answer");
        ready.store(now_ns());
      });
      thread.wake();
    });
    const bool answered = thread.serve_until(ready, deadline_after(30s));
    other.join();
    seen.push_back(answered ? "served" : "timed out");
    return thread.can_serve();
  });
  EXPECT_TRUE(outcome);
  // What the call queued as it ended joins the thread's queue only once its job is over,
  // which may be after a job queued from here: the second flush comes after both.
  (void)thread.run_and_wait([] { return 0; });
  (void)thread.run_and_wait([] { return 0; });
  EXPECT_EQ(seen, (std::vector<std::string>{"other owner", "answer", "served", "same owner"}));
}

TEST(EngineThreadServe, AWaitThatRunsOutSaysSo) {
  EngineThread& thread = some_thread();
  std::atomic<std::int64_t> ready{0};
  EXPECT_FALSE(on_thread(thread, [&] { return thread.serve_until(ready, deadline_after(50ms)); }));
}

TEST(EngineThreadServe, TheWaitingCallsDeadlineIsGivenBackLaterByTheTimeItsAnswerWaited) {
  EngineThread& thread = some_thread();
  struct Case {
    std::string name;
    bool answer_first;  // the answer comes as the other work starts, not as it ends
    bool expired_after_wait;
  };
  // The waiting call's deadline passes while other work runs, whose own calls it does
  // not stop. Given back, it still stops the waiting call: at once, or later by the time
  // its answer waited for the other work.
  const std::vector<Case> cases = {
      {"answer as the other work starts", true, false},
      {"answer as the other work ends", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> ready{0};
    std::atomic<bool> other_interrupted{true};
    const bool expired = on_thread(thread, [&] {
      thread.arm(deadline_after(1s));
      std::thread other([&] {
        (void)thread.submit([&] {
          if (c.answer_first) ready.store(now_ns());
          thread.arm(deadline_after(1h));
          std::this_thread::sleep_for(3s);
          other_interrupted.store(thread.interrupt_requested());
          (void)thread.disarm();
          if (!c.answer_first) ready.store(now_ns());
        });
        thread.wake();
      });
      (void)thread.serve_until(ready, deadline_after(30s));
      other.join();
      // The watchdog stops an expired call at once; one given 3 s more has 1 s left.
      const auto until = std::chrono::steady_clock::now() + 400ms;
      while (!thread.interrupt_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      return thread.interrupt_requested();
    });
    EXPECT_FALSE(other_interrupted.load());
    EXPECT_EQ(expired, c.expired_after_wait);
    EXPECT_TRUE(test::eventually([&] { return thread.interrupt_requested(); }, 10s));
    (void)on_thread(thread, [&] { return thread.disarm(); });
  }
}



const char* const kVerbs[] = {"loop", "answer", "cycle", "bounce", "self", "fail", "trap", "echo"};

class WasmMutualRequestsTest : public WasmProviderFixture {
 protected:
  void SetUp() override {
    WasmProviderFixture::SetUp();
    for (const auto* id : {&a_, &b_}) {
      std::vector<std::string> services;
      for (const char* verb : kVerbs) services.push_back(std::string("peer.") + id->instance + "." + verb);
      add_module(*id, std::move(services), {"*"});
    }
    a_handle_ = load_ready(a_, "peer");
    ASSERT_TRUE(a_handle_);
    // Loads go round the engine threads: B is loaded again until it shares A's.
    auto threads = engine_threads(512 * 1024);
    ASSERT_TRUE(threads.has_value());
    for (std::size_t attempt = 0; attempt < 2 * threads->size(); ++attempt) {
      b_handle_ = load_ready(b_, "peer");
      ASSERT_TRUE(b_handle_);
      if (&home(a_) == &home(b_)) return;
      b_handle_.reset();
      ASSERT_TRUE(run(provider_->unload_module(b_)).has_value());
    }
    FAIL() << "B never shared A's engine thread";
  }
  void TearDown() override {
    a_handle_.reset();
    b_handle_.reset();
    WasmProviderFixture::TearDown();
  }

  EngineThread& home(const ModuleId& id) {
    auto guard = provider_->find_module(id)->try_lock();
    EXPECT_TRUE(guard.has_value());
    return (**guard)->home_thread();
  }
  std::string ask(const ModuleId& id, const std::string& verb, const std::string& body) {
    return answer(request(id, "peer." + id.instance + "." + verb, bytes_of(body)));
  }

  const ModuleId a_{"peer-a", "1.0.0", "a"};
  const ModuleId b_{"peer-b", "1.0.0", "b"};
  std::unique_ptr<ModuleHandle> a_handle_;
  std::unique_ptr<ModuleHandle> b_handle_;
};

TEST_F(WasmMutualRequestsTest, ModulesOnOneEngineThreadRequestEachOther) {
  EXPECT_EQ(ask(a_, "loop", "300"), R"({"text":"ok 300"})");
  EXPECT_EQ(ask(b_, "loop", "300"), R"({"text":"ok 300"})");
}

TEST_F(WasmMutualRequestsTest, AnErrorReplyFailsTheRequest) {
  // B traps: its error reply is A's request failure, not an empty answer.
  log::ScopedLogCapture logs;
  EXPECT_EQ(ask(a_, "fail", "go"), R"({"text":"fail -4"})");
  const std::string failed =
      "Request failed: Runtime error: WASM function 'kyr_module_handle' execution failed in module peer-b@1.0.0/b";
  std::size_t seen = 0;
  for (const auto& e : logs.sink().events()) {
    if (e.target == kHostFunctionsLogTarget && e.message.starts_with(failed)) ++seen;
  }
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
