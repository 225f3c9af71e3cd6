#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/async/broadcast_channel.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/airlock_start.hpp"
#include "host/deploy/module_reload.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/reconciliation_metrics.hpp"
#include "support/deploy_fixture.hpp"
#include "support/eventually.hpp"
#include "support/register_module.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"
#include "support/standin_mesh.hpp"
#include "support/system_event_text.hpp"

namespace kyr::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Counts its shutdowns; may fail them.
class ShutdownCountingProvider final : public core::runtime::RuntimeProvider {
 public:
  explicit ShutdownCountingProvider(bool fails = false) : fails_(fails) {}

  // Atomic because the coroutine may run on a runtime thread while the test thread reads the
  // count.
  std::atomic<int> shutdowns{0};

  [[nodiscard]] core::runtime::RuntimeTarget runtime_type() const override {
    return core::runtime::RuntimeTarget::Native;
  }
  asio::awaitable<core::Result<std::unique_ptr<core::runtime::ModuleHandle>>> load_module(
      core::ModuleId, fs::path, std::shared_ptr<const core::tarn::TarnManifest>) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }
  asio::awaitable<core::Result<void>> unload_module(const core::ModuleId&) override {
    co_return core::fail(core::CoreError::runtime("not loaded"));
  }
  [[nodiscard]] core::runtime::RuntimeStats stats() const override { return {}; }
  asio::awaitable<core::Result<void>> shutdown() override {
    // Counted before the failure is returned, so the failing provider also shows 1 after a
    // shutdown.
    ++shutdowns;
    if (fails_) co_return core::fail(core::CoreError::runtime("child 42 would not stop"));
    co_return core::Result<void>{};
  }
  asio::awaitable<core::Result<void>> on_ready_all(core::runtime::Bytes) override { co_return core::Result<void>{}; }

 private:
  bool fails_;
};

// Counts its shutdowns so the mesh case can check for exactly one; routing is refused because the
// tests send no messages.
class ShutdownCountingRouter final : public core::message_bus::MeshRouter {
 public:
  std::atomic<int> shutdowns{0};
  asio::awaitable<core::Result<core::message_bus::Response>> route_message(std::string, core::message_bus::BusMessage,
                                                                           std::chrono::steady_clock::time_point) override {
    co_return core::fail(core::CoreError::runtime("not supported"));
  }
  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
};

// Where a stand-in task is kept, and how it takes its stop.
enum class KeptIn { HotReload, Airlock, Reconciliation, TrustChecker, CapabilityCleanup };
// task_end_case_name uses these values as array indexes, so a change of order here must be
// repeated there.
enum class TaskReaction {
  Stops,         // ends on its token (the admin server: on its stop message)
  NeedsItsSlot,  // ends after taking the lock of the slot or table it was kept in
  Deaf,          // ignores the stop; ends when the test lets it go, or when aborted
  Throws,        // ends with an exception
};

struct StandInStop {
  core::CancellationToken token;
  std::optional<core::BroadcastReceiver<std::monostate>> message;
};

// Counts an exit from its destructor, so a return, an exception and an abort that destroys the
// coroutine frame are counted alike. A copy would count a second time, so it is built in place and
// stays there. It shares ownership of the counter because a task may outlast the fixture.
struct StandInExitCounter {
  std::shared_ptr<std::atomic<int>> ended;
  ~StandInExitCounter() { ++*ended; }
};

using StandInRelock = std::function<asio::awaitable<void>()>;

// Finishes once the lock could be taken, and gives it up on return. Were the lock held by someone
// awaiting this very task, neither could go on, which is what NeedsItsSlot probes. The pointer is
// taken by value so the frame keeps the lockable alive while suspended.
template <class Lockable>
asio::awaitable<void> lock_and_release_once(std::shared_ptr<Lockable> lockable) {
  auto held = co_await lockable->lock();
}

asio::awaitable<void> stand_in_task(StandInStop stop, TaskReaction reaction, StandInRelock relock,
                                    core::CancellationToken release, std::shared_ptr<std::atomic<int>> ended) {
  // Built before the first co_await, so an abort at any of the waits below is still counted.
  StandInExitCounter on_exit{std::move(ended)};
  // Handled before the stop is looked at: a deaf task waits on the test's release token alone.
  if (reaction == TaskReaction::Deaf) {
    co_await release.cancelled();
    co_return;
  }
  // The result of recv is dropped, so whatever ends that wait counts as the stop.
  if (stop.message) {
    (void)co_await stop.message->recv();
  } else {
    co_await stop.token.cancelled();
  }
  // Thrown after the stop has arrived, so the failure comes out while the sequence is awaiting the
  // task.
  if (reaction == TaskReaction::Throws) throw std::runtime_error("stand-in failure");
  // relock is an empty function for the other reactions, and calling an empty std::function
  // throws, so this check has to stay.
  if (reaction == TaskReaction::NeedsItsSlot) co_await relock();
}

// How the sequence reports each way a task of that slot ends.
struct ShutdownEndTexts {
  std::string clean;
  std::string overran;
  // A prefix because the exception's own text follows it in the log line.
  std::string panicked_prefix;
};

constexpr std::string_view kStandInReloadKey = "/srv/modules/echo";

// Gives the expected log lines for one slot. They are compared as whole strings, apart from the
// panic prefix, so a change of wording in the host has to be made here too.
ShutdownEndTexts shutdown_end_texts(KeptIn slot) {
  switch (slot) {
    case KeptIn::HotReload:
      return {fmt::format("Hot-reload task stopped cleanly for: {}", kStandInReloadKey),
              fmt::format("Hot-reload task did not stop within 500ms for: {}", kStandInReloadKey),
              fmt::format("Hot-reload task panicked for {}: ", kStandInReloadKey)};
    // Unlike the other four, this timeout line names no duration.
    case KeptIn::Airlock:
      return {"Divarur server task completed cleanly", "Divarur server shutdown timed out",
              "Divarur server task panicked: "};
    case KeptIn::Reconciliation:
      return {"Reconciliation loop stopped cleanly",
              "Reconciliation loop did not stop within 500ms (may still be running)", "Reconciliation loop panicked: "};
    case KeptIn::TrustChecker:
      return {"Trust expiration checker stopped cleanly",
              "Trust expiration checker did not stop within 500ms (may still be running)",
              "Trust expiration checker panicked: "};
    case KeptIn::CapabilityCleanup:
      return {"Capability expiry cleanup stopped cleanly",
              "Capability expiry cleanup did not stop within 500ms (may still be running)",
              "Capability expiry cleanup panicked: "};
  }
  // Reached just for a value outside the enumerators, and gives three empty strings.
  return {};
}

class ShutdownSequenceTest : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    HostConfig config;
    config.data_dir = data_.path();
    config.node_id = "node-t";
    host_ = std::make_shared<HostRuntime>(config);
    // Set by hand because no start-up runs here; otherwise a later check that ready is false would
    // prove nothing.
    host_->ready.store(true);
    host_->registry = registry_;
    host_->event_bus = events_;
    host_->native_runtime = native_;
    host_->process_provider = process_;
    host_->wasm_provider = wasm_;
  }

  void TearDown() override {
    // First of the three steps, since a deaf task whose handle has left its slot can no longer be
    // reached through the host. Next the host handle goes, which stops tasks still in their slots,
    // and then the exits are awaited.
    release_.cancel();
    host_.reset();
    EXPECT_TRUE(test::eventually([&] { return ended_->load() == started_; })) << "a stand-in task never ended";
  }

  // Covers the three background loops. The default branch stands for Reconciliation, so callers
  // deal with HotReload and Airlock, which are stored differently, before they come here.
  CancelSlot& cancel_slot(KeptIn slot) {
    switch (slot) {
      case KeptIn::TrustChecker: return host_->trust_checker_cancel;
      case KeptIn::CapabilityCleanup: return host_->capability_cleanup_cancel;
      default: return host_->reconciliation_cancel;
    }
  }
  // Pairs with cancel_slot: the same value must lead to the token and the task of one loop.
  TaskSlot& task_slot(KeptIn slot) {
    switch (slot) {
      case KeptIn::TrustChecker: return host_->trust_checker_task;
      case KeptIn::CapabilityCleanup: return host_->capability_cleanup_task;
      default: return host_->reconciliation_task;
    }
  }

  // Starts a stand-in task and keeps it, with its token, where the host keeps that task.
  // Returns the task's token.
  core::CancellationToken launch(KeptIn slot, TaskReaction reaction) {
    // Counted up front, so TearDown waits for this task however it ends.
    ++started_;
    // Copies go to the task, to its slot and to the caller. They share one state, so a test can
    // ask the returned copy whether the host cancelled it.
    core::CancellationToken token;
    StandInStop stop{token, std::nullopt};
    // Kept apart from the receiver because the two ends part ways: the sender goes into the host's
    // record, the receiver into the task.
    std::optional<core::BroadcastSender<std::monostate>> stop_sender;
    if (slot == KeptIn::Airlock) {
      auto [tx, rx] = core::broadcast_channel<std::monostate>(4);
      stop_sender.emplace(std::move(tx));
      stop.message.emplace(std::move(rx));
    }
    // Only a task that needs it holds the host (through its slot).
    StandInRelock relock;
    if (reaction == TaskReaction::NeedsItsSlot) {
      switch (slot) {
        case KeptIn::HotReload:
          // Captures the shared table rather than the host, so this wait does not keep the host
          // alive.
          relock = [table = host_->hot_reload_tasks] { return lock_and_release_once(table); };
          break;
        case KeptIn::Airlock:
          relock = [record = host_->airlock_server] { return lock_and_release_once(record); };
          break;
        default:
          // The slot is a member of the host and has no owner of its own. This aliasing pointer
          // points at the slot but shares ownership of the host, so the slot stays valid while the
          // task waits for its lock. The price is that the host cannot be released before the task
          // ends.
          relock = [held = std::shared_ptr<TaskSlot>(host_, &task_slot(slot))] { return lock_and_release_once(held); };
          break;
      }
    }
    // The lambda is no coroutine itself: it moves its captures into the parameters of
    // stand_in_task, so the running task refers to nothing in the closure. The moves need mutable
    // and leave the body good for one call. The token passed in goes unused because stop already
    // holds a copy.
    auto body = [stop = std::move(stop), reaction, relock = std::move(relock), release = release_,
                 ended = ended_](core::CancellationToken) mutable {
      return stand_in_task(std::move(stop), reaction, std::move(relock), release, ended);
    };
    auto handle = core::spawn_task(runtime_.executor(), "stand_in", token, std::move(body));
    switch (slot) {
      // Token and task go in under the same key, as the sequence signals and then awaits by key.
      case KeptIn::HotReload:
        (**host_->hot_reload_cancellations->try_lock())[std::string(kStandInReloadKey)] = token;
        (**host_->hot_reload_tasks->try_lock())[std::string(kStandInReloadKey)] = std::move(handle);
        break;
      // The record gets the sender and no token, so the token returned for this slot is not what
      // stops the task.
      case KeptIn::Airlock: {
        auto record = host_->airlock_server->try_lock();
        (*record)->stop = std::move(stop_sender);
        (*record)->task = std::move(handle);
        break;
      }
      default:
        **cancel_slot(slot).try_lock() = token;
        **task_slot(slot).try_lock() = std::move(handle);
        break;
    }
    return token;
  }

  bool slot_empty(KeptIn slot) {
    switch (slot) {
      case KeptIn::HotReload:
        return (*host_->hot_reload_tasks->try_lock())->empty() &&
               (*host_->hot_reload_cancellations->try_lock())->empty();
      case KeptIn::Airlock: {
        auto record = host_->airlock_server->try_lock();
        // The listener counts as well: the slot is not empty while the record still has one, even
        // if the task is gone.
        return !(*record)->task && !(*record)->listener;
      }
      default: return !**cancel_slot(slot).try_lock() && !**task_slot(slot).try_lock();
    }
  }

  // Blocks until the sequence has returned. Just the deadline test passes its own limit; the
  // others run with the host's usual one.
  HostResult<void> shut_down(std::chrono::steady_clock::duration deadline = kShutdownDeadline) {
    return run(shutdown_gracefully(host_, deadline));
  }

  static std::vector<std::string> host_lines(const core::log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& event : sink.events()) {
      // Lines of other log targets are dropped, since the tests compare whole lists and would
      // break on an unrelated line.
      if (event.target == "kyr_host") lines.push_back(event.message);
    }
    return lines;
  }

  // "module id|reason|node id" of each unload event published so far.
  std::vector<std::string> unload_events() const {
    std::vector<std::string> out;
    for (const auto& event : events_->events()) {
      // The payload is checked before it is dereferenced; an event of this topic without one is
      // left out.
      if (event.topic == kModuleUnloadedTopic && event.payload)
        out.push_back(test::module_unloaded_text(*event.payload));
    }
    // Delivery order is not promised, so beta arriving before alpha still gives alpha first.
    std::ranges::sort(out);
    return out;
  }

  core::TempDir data_ = core::TempDir::create("kyr-shutdown-").value();
  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<testing::RecordingEventBus> events_ = std::make_shared<testing::RecordingEventBus>();
  std::shared_ptr<ShutdownCountingProvider> native_ = std::make_shared<ShutdownCountingProvider>();
  // The one provider that fails. It sits between the other two in the sequence, so wasm being
  // stopped afterwards shows that a failure does not end the run.
  std::shared_ptr<ShutdownCountingProvider> process_ = std::make_shared<ShutdownCountingProvider>(true);
  std::shared_ptr<ShutdownCountingProvider> wasm_ = std::make_shared<ShutdownCountingProvider>();
  std::shared_ptr<HostRuntime> host_;
  core::CancellationToken release_;
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
  // A plain int is enough: launch and TearDown run on the test thread.
  int started_ = 0;
};

// Every part stops, in order, with its lines; a mesh adds exactly its two steps.
class ShutdownOrderTest : public ShutdownSequenceTest, public ::testing::WithParamInterface<bool> {};

// Builds the expected log in the order of the sequence and compares it whole, then checks the
// effects that no log line shows.
TEST_P(ShutdownOrderTest, StopsEveryPartInOrder) {
  const bool mesh = GetParam();
  std::shared_ptr<test::StandInCluster> cluster;
  std::shared_ptr<ShutdownCountingRouter> router;
  // Without a mesh both pointers stay null, and the expected log has no mesh lines.
  if (mesh) {
    cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
    router = std::make_shared<ShutdownCountingRouter>();
    host_->mesh_cluster = cluster;
    host_->mesh_router = router;
  }
  const core::ModuleId a{"alpha", "1.0.0", "i1"};
  const core::ModuleId b{"beta", "2.0.0", "i2"};
  ASSERT_TRUE(run(test::register_module(*registry_, a, {}, {})));
  ASSERT_TRUE(run(test::register_module(*registry_, b, {}, {})));

  // A docs directory, one already gone, and a link whose target is not the host's to delete.
  const auto docs_a = data_.path() / "docs" / "alpha";
  // Also creates the docs directory, which must exist before the link can be made in it.
  testing::write_text(docs_a / "index.md", "# alpha");
  const auto outside = data_.path() / "outside";
  testing::write_text(outside / "keep.md", "keep");
  const auto docs_link = data_.path() / "docs" / "linked";
  fs::create_directory_symlink(outside, docs_link);
  host_->docs_store->insert("alpha", docs_a);
  // This path is not created, so the sequence has to get past a directory that is already gone.
  host_->docs_store->insert("beta", data_.path() / "docs" / "gone");
  host_->docs_store->insert("linked", docs_link);

  for (auto slot :
       {KeptIn::HotReload, KeptIn::Airlock, KeptIn::Reconciliation, KeptIn::TrustChecker, KeptIn::CapabilityCleanup}) {
    launch(slot, TaskReaction::Stops);
  }
  host_->reconciliation_status->running = true;
  reconciliation_is_running_gauge().set(1);

  // Starts after the set-up, so lines logged while registering and launching stay out of the
  // comparison.
  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(shut_down().has_value());

  std::vector<std::string> expected = {
      "Initiating graceful shutdown of KYR runtime",
      "Runtime marked as not ready",
      "Signaling 1 hot-reload task(s) to stop",
      fmt::format("Signaling hot-reload task to stop for: {}", kStandInReloadKey),
      fmt::format("Waiting for hot-reload task to finish: {}", kStandInReloadKey),
      shutdown_end_texts(KeptIn::HotReload).clean,
      "Shutting down Divarur server",
      shutdown_end_texts(KeptIn::Airlock).clean,
  };
  // The mesh stops after the admin server and before the background loops. The deadline test
  // relies on this place in the order.
  if (mesh) {
    expected.push_back("Shutting down mesh coordinator (all nodes + background tasks)");
    expected.push_back("Shutting down mesh router");
  }
  // The loops stop one at a time: signal, wait and outcome of one come before the signal of the
  // next.
  for (const auto& line : std::vector<std::string>{
           "Signaling reconciliation loop to stop", "Waiting for reconciliation loop to finish",
           shutdown_end_texts(KeptIn::Reconciliation).clean, "Signaling trust expiration checker to stop",
           "Waiting for trust expiration checker to finish", shutdown_end_texts(KeptIn::TrustChecker).clean,
           "Signaling capability expiry cleanup to stop", "Waiting for capability expiry cleanup to finish",
           shutdown_end_texts(KeptIn::CapabilityCleanup).clean, "Shutting down 2 registered modules"}) {
    expected.push_back(line);
  }
  // In the registry's own order.
  const auto listed = run(registry_->list_modules());
  ASSERT_TRUE(listed.has_value());
  for (const auto& id : *listed) {
    expected.push_back(fmt::format("Module {} will be cleaned up on drop", id.to_string()));
  }
  // The process provider's failure is logged between its own line and the one for wasm, and the
  // run still reports success.
  for (const auto& line : std::vector<std::string>{
           "Shutting down native runtime provider", "Shutting down process runtime provider",
           "Failed to shut down process runtime provider: Runtime error: child 42 would not stop",
           "Shutting down wasm runtime provider", "Message bus background tasks will be cleaned up on drop",
           "Registry will be cleaned up on drop", "Shutdown sequence completed",
           "Runtime shutdown completed successfully"}) {
    expected.push_back(line);
  }
  // Equality of the whole list, so an extra, absent or misplaced line fails.
  EXPECT_EQ(host_lines(logs.sink()), expected);

  EXPECT_FALSE(host_->ready);
  for (auto slot :
       {KeptIn::HotReload, KeptIn::Airlock, KeptIn::Reconciliation, KeptIn::TrustChecker, KeptIn::CapabilityCleanup}) {
    EXPECT_TRUE(slot_empty(slot));
  }
  EXPECT_FALSE(host_->reconciliation_status->running);
  EXPECT_EQ(reconciliation_is_running_gauge().value(), 0);
  if (mesh) {
    EXPECT_EQ(cluster->shutdowns, 1);
    // A mesh that stops in time is not forced as well; compare the deadline test, where forced is
    // 1.
    EXPECT_EQ(cluster->forced, 0);
    EXPECT_EQ(router->shutdowns, 1);
  }
  for (const auto& provider : {native_, process_, wasm_}) EXPECT_EQ(provider->shutdowns, 1);
  // Published without waiting for delivery.
  ASSERT_TRUE(test::eventually([&] { return unload_events().size() == 2; }));
  EXPECT_EQ(unload_events(), (std::vector<std::string>{"alpha@1.0.0/i1|3|node-t", "beta@2.0.0/i2|3|node-t"}));
  EXPECT_FALSE(fs::exists(docs_a));
  // symlink_status looks at the link itself, where a plain exists would follow it to its target.
  // Together with the next check it shows that the link was removed and the directory behind it
  // left alone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs_link)));
  EXPECT_TRUE(fs::exists(outside / "keep.md"));
  // The entries go too, even the one for beta, whose directory was not there to delete.
  EXPECT_FALSE(host_->docs_store->get("alpha") || host_->docs_store->get("beta") || host_->docs_store->get("linked"));
}

// Bool gives false, then true: first the standalone host, then the one with a mesh.
INSTANTIATE_TEST_SUITE_P(StandaloneAndMesh, ShutdownOrderTest, ::testing::Bool());

// Nothing started, nothing registered: no per-task lines at all, yet the loop's flag and
// gauge read stopped.
TEST_F(ShutdownSequenceTest, EmptyHostLogsNoTaskLines) {
  // Set although no loop was launched: the shutdown has to reset both even when it finds no task.
  host_->reconciliation_status->running = true;
  reconciliation_is_running_gauge().set(1);
  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(shut_down().has_value());
  // The admin server line appears without an outcome line after it, as there is no task to await.
  // The provider lines remain because SetUp installs all three.
  EXPECT_EQ(host_lines(logs.sink()),
            (std::vector<std::string>{
                "Initiating graceful shutdown of KYR runtime", "Runtime marked as not ready",
                "Shutting down Divarur server", "Shutting down 0 registered modules",
                "Shutting down native runtime provider", "Shutting down process runtime provider",
                "Failed to shut down process runtime provider: Runtime error: child 42 would not stop",
                "Shutting down wasm runtime provider", "Message bus background tasks will be cleaned up on drop",
                "Registry will be cleaned up on drop", "Shutdown sequence completed",
                "Runtime shutdown completed successfully"}));
  EXPECT_FALSE(host_->reconciliation_status->running);
  EXPECT_EQ(reconciliation_is_running_gauge().value(), 0);
  EXPECT_TRUE(events_->events().empty());

  // Once per host object, and the second request leaves no trace.
  logs.sink().clear();
  auto again = shut_down();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), HostError::Kind::AlreadyShutdown);
  EXPECT_EQ(again.error().to_string(), "Host is already shutdown");
  // Looks at events of every target, not just the host's, so the refused request must be entirely
  // silent.
  EXPECT_TRUE(logs.sink().events().empty());
  // Still 1 from the first run: the second request is turned down before it reaches the providers.
  EXPECT_EQ(native_->shutdowns, 1);
}

// The count of modules is unknown when the listing fails, so the count line and the events are
// left out, while the steps after them still run.
TEST_F(ShutdownSequenceTest, FailedListingSkipsTheUnloadEventsOnly) {
  ASSERT_TRUE(run(test::register_module(*registry_, core::ModuleId{"alpha", "1.0.0", "i1"}, {}, {})));
  registry_->fail_listing_with(core::CoreError::runtime("registry unreachable"));
  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(shut_down().has_value());
  const auto lines = host_lines(logs.sink());
  // Tests both ends of the line: any count matches, while lines such as "Shutting down native
  // runtime provider" do not.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("Shutting down ") && l.ends_with(" registered modules");
                                  }),
            0);
  EXPECT_EQ(std::ranges::count(lines, "Message bus background tasks will be cleaned up on drop"), 1);
  EXPECT_EQ(std::ranges::count(lines, "Shutdown sequence completed"), 1);
  for (const auto& provider : {native_, process_, wasm_}) EXPECT_EQ(provider->shutdowns, 1);
  // alpha is registered, so without the failed listing there would be an event for it.
  EXPECT_TRUE(events_->events().empty());
}

// One task per case, in each place the host keeps one, ending each way a task can.
class ShutdownTaskEndTest : public ShutdownSequenceTest,
                            public ::testing::WithParamInterface<std::tuple<KeptIn, TaskReaction>> {};

TEST_P(ShutdownTaskEndTest, IsReportedAndTheSequenceGoesOn) {
  const auto [slot, reaction] = GetParam();
  launch(slot, reaction);
  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(shut_down().has_value());

  const auto texts = shutdown_end_texts(slot);
  const auto lines = host_lines(logs.sink());
  switch (reaction) {
    case TaskReaction::Stops:
    case TaskReaction::NeedsItsSlot:
      // No lock is held while a task is awaited, so one that needs its slot ends in time.
      EXPECT_EQ(std::ranges::count(lines, texts.clean), 1);
      break;
    case TaskReaction::Deaf:
      EXPECT_EQ(std::ranges::count(lines, texts.overran), 1);
      // Left running, not aborted.
      EXPECT_EQ(ended_->load(), 0);
      break;
    case TaskReaction::Throws: {
      auto panicked =
          std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(texts.panicked_prefix); });
      // An assertion rather than an expectation, because the iterator is dereferenced next.
      ASSERT_NE(panicked, lines.end());
      EXPECT_NE(panicked->find("stand-in failure"), std::string::npos) << *panicked;
      break;
    }
  }
  EXPECT_EQ(std::ranges::count(lines, "Shutdown sequence completed"), 1);
  // Holds for the deaf task as well: its slot is cleared although it is still running.
  EXPECT_TRUE(slot_empty(slot));
  for (const auto& provider : {native_, process_, wasm_}) EXPECT_EQ(provider->shutdowns, 1);
}

// Builds a name from the two enumerator values, which index the arrays: Airlock is 1 and Deaf is
// 2, giving "AdminServerDeaf". Test names must be unique and may hold letters and digits but no
// spaces or dashes.
std::string task_end_case_name(const ::testing::TestParamInfo<std::tuple<KeptIn, TaskReaction>>& info) {
  static constexpr std::array<std::string_view, 5> kPlaces{"HotReload", "AdminServer", "Reconciliation", "TrustChecker",
                                                           "CapabilityCleanup"};
  // Includes Stops, which this suite does not run, so that the indexes of the other three stay
  // right.
  static constexpr std::array<std::string_view, 4> kReactions{"Stops", "NeedsItsSlot", "Deaf", "Throws"};
  return fmt::format("{}{}", kPlaces[static_cast<std::size_t>(std::get<0>(info.param))],
                     kReactions[static_cast<std::size_t>(std::get<1>(info.param))]);
}

// Five places times three reactions make 15 cases. Stops is left to the order test, which uses it
// in all five places at once.
INSTANTIATE_TEST_SUITE_P(
    EverySlot, ShutdownTaskEndTest,
    ::testing::Combine(::testing::Values(KeptIn::HotReload, KeptIn::Airlock, KeptIn::Reconciliation,
                                         KeptIn::TrustChecker, KeptIn::CapabilityCleanup),
                       ::testing::Values(TaskReaction::NeedsItsSlot, TaskReaction::Deaf, TaskReaction::Throws)),
    task_end_case_name);

// The admin server as start-up starts it: its accept loop ends on the stop message and
// kyr.sock goes with its listener, before the host object is released.
TEST_F(ShutdownSequenceTest, StartedAdminServerStopsAndItsSocketGoes) {
  // The path is stored in the record before the server is started with that record, and the socket
  // must exist once the start has returned.
  const auto socket = data_.path() / "kyr.sock";
  (*host_->airlock_server->try_lock())->socket_path = socket;
  ASSERT_TRUE(run(start_airlock_server(host_->airlock_server, std::make_shared<AdminContext>(), runtime_.executor())));
  ASSERT_TRUE(fs::exists(socket));

  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(shut_down().has_value());
  EXPECT_EQ(logs.sink().count("Divarur server task completed cleanly"), 1U);
  EXPECT_TRUE(slot_empty(KeptIn::Airlock));
  // Polled, so the file may go slightly after the sequence returns. host_ is still held here, so
  // the release of the host cannot be what removed it.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(fs::symlink_status(socket)); }));
}

// A mesh coordinator that outlasts the deadline: the sequence is abandoned there, the
// coordinator forced, and nothing after it runs.
TEST_F(ShutdownSequenceTest, PastTheDeadlineTheMeshIsForcedAndTheRestSkipped) {
  auto cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
  // Far beyond the 200ms deadline below, so the sequence is sure to be caught inside the mesh
  // step.
  cluster->shutdown_time = std::chrono::hours(1);
  host_->mesh_cluster = cluster;
  // The loop comes after the mesh in the order, so its token tells whether the sequence went any
  // further.
  const auto loop_token = launch(KeptIn::Reconciliation, TaskReaction::Stops);
  core::log::ScopedLogCapture logs;

  auto stopped = shut_down(std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), HostError::Kind::OperationFailed);
  // The text is fixed: it says 15 seconds although this run was given 200ms.
  EXPECT_EQ(stopped.error().to_string(), "Operation failed: Shutdown timeout exceeded 15 seconds");
  // Marking the host not ready comes before the mesh step, so it has happened even in an abandoned
  // run.
  EXPECT_FALSE(host_->ready);
  EXPECT_EQ(cluster->forced, 1);
  const auto lines = host_lines(logs.sink());
  EXPECT_EQ(std::ranges::count(lines, "Runtime shutdown exceeded 15-second timeout, forcing shutdown"), 1);
  EXPECT_EQ(std::ranges::count(lines, "Force-cancelling mesh coordinator tasks after timeout"), 1);
  EXPECT_EQ(std::ranges::count(lines, "Shutdown sequence completed"), 0);
  EXPECT_FALSE(loop_token.is_cancelled());
  EXPECT_EQ(native_->shutdowns, 0);
  // The release stops what the abandoned sequence left.
}

// The release of the last handle, without and after a shutdown.
class HostReleaseTest : public ShutdownSequenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostReleaseTest, StopsWhatIsLeftAndRemovesTheSocket) {
  const bool graceful = GetParam();
  auto cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
  host_->mesh_cluster = cluster;
  std::vector<core::CancellationToken> tokens;
  for (auto slot : {KeptIn::Airlock, KeptIn::Reconciliation, KeptIn::TrustChecker, KeptIn::CapabilityCleanup}) {
    // Without a shutdown first, deaf to its token: only the release's abort ends it.
    tokens.push_back(launch(slot, graceful ? TaskReaction::Stops : TaskReaction::Deaf));
  }
  if (graceful) { ASSERT_TRUE(shut_down().has_value()); }
  // Left behind (by a crash, or created after the shutdown).
  std::ofstream(data_.path() / "kyr.sock") << "";

  // The last handle, so the host is destroyed within this call.
  host_.reset();
  // Checked at once, without polling: the socket must be gone when the release returns.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_.path() / "kyr.sock")));
  // release_ has not been cancelled yet, so deaf tasks counted here were ended by the host and not
  // by the test.
  EXPECT_TRUE(test::eventually([&] { return ended_->load() == started_; }));
  // Starts at 1 because tokens[0] belongs to the admin server, which is stopped by message and
  // whose token the host does not hold.
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(tokens[i].is_cancelled());
  // The release forces the mesh in both cases, even when a graceful shutdown has already stopped
  // it.
  EXPECT_EQ(cluster->forced, 1);
  // The release never waits, so it does not stop the providers itself.
  EXPECT_EQ(native_->shutdowns, graceful ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(WithoutAndAfterShutdown, HostReleaseTest, ::testing::Bool());

}  // namespace
}  // namespace kyr::host
