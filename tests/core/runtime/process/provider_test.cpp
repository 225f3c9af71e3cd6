#include "core/runtime/process/provider.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/async/task.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/scoped_message_bus.hpp"
#include "core/services/scoped_kv.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/manifest.hpp"
#include "support/runtime_fixture.hpp"
#include "support/reachable_fixtures.hpp"
#include "support/test_paths.hpp"
#include "support/register_module.hpp"

namespace kyr::core::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> provider_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string provider_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Children of this test process still running the fixture (zombies included): a load or
// unload that left one behind has orphaned it.
int fixture_children() {
  int count = 0;
  const auto self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && comm.starts_with("process_fixtur")) ++count;
  }
  return count;
}

bool process_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

class ProcessProvider : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    auto abi = landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock unavailable, process modules cannot be sandboxed: " << abi.error();
    RuntimeFixture::SetUp();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = run(message_bus::AsyncMessageBus::create(registry_));
    add_module(client_, {}, {"*"});
    provider_ = std::make_shared<ProcessRuntimeProvider>(bus_, services::InMemoryKvStore::create(), registry_,
                                                         std::make_shared<NoopEventBus>(), runtime_.executor());
  }
  void TearDown() override {
    if (provider_) (void)run(provider_->shutdown());
    provider_.reset();
    bus_.reset();
  }

  void add_module(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    (void)run(kyr::test::register_module(*registry_, id, std::move(provides), std::move(requires_list)));
  }


  static fs::path fixture(bool script) {
    return ::kyr::test::reachable_process_fixtures() / (script ? "process_fixture.py" : "process_fixture");
  }

  // The fixture's behaviour is its module name.
  static std::shared_ptr<const tarn::TarnManifest> manifest_for(const ModuleId& id) {
    auto m = std::make_shared<tarn::TarnManifest>();
    m->module.name = id.name;
    m->module.version = id.version;
    return m;
  }

  Result<std::unique_ptr<runtime::ModuleHandle>> load(const ModuleId& id, bool script = false,
                                                      std::shared_ptr<const tarn::TarnManifest> manifest = nullptr) {
    add_module(id, {id.name}, {"*"});
    return run(provider_->load_module(id, fixture(script), manifest ? manifest : manifest_for(id)));
  }

  Result<message_bus::Response> request(const ModuleId& target, std::string body) {
    message_bus::BusMessage m;
    m.topic = "t";
    m.payload = std::make_shared<const std::vector<std::uint8_t>>(provider_bytes(body));
    return run(bus_->send_request(client_, MessageTarget::module(target), std::move(m), Duration{10, 0}));
  }

  static std::string answer(const Result<message_bus::Response>& r) {
    if (!r) return "bus: " + r.error().to_string();
    if (const auto* m = std::get_if<message_bus::Response::Message>(&r->value)) return provider_text(*m->message.payload);
    if (const auto* e = std::get_if<message_bus::Response::Error>(&r->value)) return "error: " + e->text;
    return "other";
  }

  nlohmann::json status(const ModuleId& id) {
    auto shared = provider_->find_module(id);
    return shared ? ProcessModuleHandleAdapter::status_json(id, shared) : nlohmann::json();
  }

  // Polls (the run time works meanwhile) until `done` holds or ~20 s passed.
  template <class Pred>
  bool eventually(Pred done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  const ModuleId client_{"client", "1.0.0", "c"};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<ProcessRuntimeProvider> provider_;
};

// Both forms, the executable and the script through its interpreter, run the whole life:
// load, message, health, on-ready, status, unload; nothing is left running afterwards.
TEST_F(ProcessProvider, ModuleLivesFromLoadToUnload) {
  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "script" : "executable");
    const ModuleId id{script ? "echo-py" : "echo", "1.2.0", "a1"};
    // The interpreter is looked up in PATH; a shim there (a shell script calling another
    // program) cannot run inside the sandbox, so the system's own python is named.
    std::optional<std::string> saved_path;
    if (script) {
      if (!fs::exists("/usr/bin/python3")) continue;
      if (const char* p = std::getenv("PATH")) saved_path = p;
      ::setenv("PATH", "/usr/bin:/bin", 1);
    }
    auto loaded = load(id, script);
    if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    auto handle = std::move(*loaded);
    EXPECT_EQ(handle->runtime_type(), runtime::RuntimeTarget::Process);
    EXPECT_EQ(provider_->stats().loaded_modules, 1u);

    EXPECT_EQ(answer(request(id, "hello")), "hello");
    EXPECT_EQ(answer(request(id, "")), "");
    auto healthy = run(handle->health_check());
    ASSERT_TRUE(healthy.has_value());
    EXPECT_TRUE(*healthy);
    EXPECT_TRUE(run(provider_->on_ready_module(id)).has_value());
    EXPECT_TRUE(run(provider_->on_ready_all(provider_bytes("ctx"))).has_value());
    // The adapter's own on_ready does not reach the module.
    EXPECT_TRUE(run(handle->on_ready(provider_bytes("x"))).has_value());

    const auto info = handle->module_info();
    EXPECT_EQ(info["module_id"], id.to_string());
    EXPECT_EQ(info["runtime"], "process");
    EXPECT_EQ(info["state"], "RUNNING");
    EXPECT_EQ(info["has_stream"], true);
    EXPECT_EQ(info["has_child"], true);
    EXPECT_EQ(info["restart_count"], 0);
    EXPECT_EQ(info.dump().substr(0, 19), "{\"backoff_seconds\":");
    const int pid = info["pid"].get<int>();
    EXPECT_TRUE(process_alive(pid));

    ASSERT_TRUE(run(provider_->unload_module(id)).has_value());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(provider_->find_module(id), nullptr);
    EXPECT_FALSE(provider_->has_relay(id));
    EXPECT_FALSE(provider_->has_supervisor(id));
    EXPECT_FALSE(provider_->has_kv_push(id));
    EXPECT_FALSE(provider_->launch_records()->contains(id));
    EXPECT_EQ(provider_->stats().loaded_modules, 0u);
    EXPECT_NE(answer(request(id, "after")), "after");
    auto again = run(provider_->unload_module(id));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), fmt::format("Runtime error: Module not found: {}", id.to_string()));
  }
  EXPECT_EQ(fixture_children(), 0);
}

// A load that fails after its child started leaves no process and no entry behind.
TEST_F(ProcessProvider, FailedLoadsLeaveNothingBehind) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"refuse-init", "Initialization failed: Module refuse-init@1.0.0/a initialization failed: init refused by fixture"},
      {"never-connect",
       "Timeout after 10s during ipc_connection: Module never-connect@1.0.0/a did not connect to IPC socket"},
  };
  for (const auto& c : cases) {
    const ModuleId id{c.mode, "1.0.0", "a"};
    auto loaded = load(id);
    ASSERT_FALSE(loaded.has_value()) << c.mode;
    EXPECT_EQ(loaded.error().to_string(), c.error);
    EXPECT_EQ(provider_->find_module(id), nullptr) << c.mode;
    EXPECT_FALSE(provider_->launch_records()->contains(id)) << c.mode;
    EXPECT_FALSE(provider_->has_kv_push(id)) << c.mode;
    EXPECT_EQ(provider_->stats().loaded_modules, 0u) << c.mode;
    EXPECT_EQ(fixture_children(), 0) << c.mode;
  }
}

// A load abandoned while it waits for the connection (its task aborted) still takes its
// child down.
TEST_F(ProcessProvider, AnAbandonedLoadLeavesNoChild) {
  const ModuleId id{"never-connect", "1.0.0", "abandoned"};
  add_module(id, {id.name}, {"*"});
  auto body = [](std::shared_ptr<ProcessRuntimeProvider> p, ModuleId m, fs::path artefact,
                 std::shared_ptr<const tarn::TarnManifest> manifest) {
    return [p = std::move(p), m = std::move(m), artefact = std::move(artefact),
            manifest = std::move(manifest)](CancellationToken) -> boost::asio::awaitable<void> {
      auto loaded = co_await p->load_module(m, artefact, manifest);
      ADD_FAILURE() << "the load was meant to be abandoned";
    };
  };
  auto task = spawn_task(runtime_.executor(), "abandoned load", body(provider_, id, fixture(false), manifest_for(id)));
  ASSERT_TRUE(eventually([] { return fixture_children() == 1; }));
  task.abort();
  EXPECT_TRUE(eventually([] { return fixture_children() == 0; }));
  EXPECT_EQ(provider_->find_module(id), nullptr);
}

// Loading an id that is loaded stops the running process first; the id stays reachable
// through the new one.
TEST_F(ProcessProvider, ReloadReplacesTheRunningProcess) {
  const ModuleId id{"echo", "1.0.0", "r"};
  auto first = load(id);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const int old_pid = status(id)["pid"].get<int>();
  auto second = load(id);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  const int new_pid = status(id)["pid"].get<int>();
  EXPECT_NE(old_pid, new_pid);
  EXPECT_FALSE(process_alive(old_pid));
  EXPECT_EQ(answer(request(id, "still here")), "still here");
  EXPECT_EQ(provider_->stats().loaded_modules, 1u);
  EXPECT_EQ(fixture_children(), 1);
}

// A pushed change reaches the module (the fixture counts it as one of the messages it
// answers before it crashes); the crash is seen through the child's exit, the module is
// restarted after 1 s in a new process and answers again.
TEST_F(ProcessProvider, PushThenCrashThenRestart) {
  const ModuleId id{"crash-after:2", "1.0.0", "a"};
  auto loaded = load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const int first_pid = status(id)["pid"].get<int>();
  auto shared = provider_->find_module(id);
  ASSERT_NE(shared, nullptr);
  auto push = (**shared->try_lock())->service_context->kv_push;
  ASSERT_TRUE(push.has_value());
  const auto drawn = (**shared->try_lock())->request_numbers_drawn();
  ASSERT_TRUE(push->try_send({"sub", services::KvChangeEvent::set("k", provider_bytes("v"))}).has_value());
  // The push is on the stream before the request: its number is drawn with the stream
  // held, so a request sent after that is written after it.
  ASSERT_TRUE(eventually([&] {
    auto guard = shared->try_lock();
    return guard && (**guard)->request_numbers_drawn() > drawn;
  }));

  // Init and the notification were its two; this message makes it abort.
  EXPECT_TRUE(answer(request(id, "one too many")).starts_with("error: ")) << answer(request(id, "x"));
  ASSERT_TRUE(eventually([&] {
    auto s = status(id);
    return s.contains("restart_count") && s["restart_count"] == 1 && s["state"] == "RUNNING" &&
           s["has_child"] == true && s["pid"].get<int>() != first_pid && s["pid"].get<int>() != 0;
  })) << status(id).dump();
  EXPECT_EQ(status(id)["backoff_seconds"], 1);
  EXPECT_FALSE(process_alive(first_pid));
  EXPECT_EQ(answer(request(id, "back")), "back");
  EXPECT_TRUE(provider_->has_supervisor(id));

  ASSERT_TRUE(run(provider_->unload_module(id)).has_value());
  EXPECT_FALSE(provider_->has_kv_push(id));
  EXPECT_EQ(fixture_children(), 0);
}

// A module reaches only its own limited store and its own view of the bus, and only
// with the capability; the shared store stays the configuration resolver's.
TEST_F(ProcessProvider, ServicesAreTheModulesOwnAndFollowItsCapabilities) {
  const ModuleId with{"echo-caps", "1.0.0", "a"};
  auto manifest = std::make_shared<tarn::TarnManifest>(*manifest_for(with));
  manifest->capabilities["storage"] = {{"read", true}, {"write", true}};
  manifest->capabilities["messaging"] = {{"send", true}};
  manifest->watch_grants.allowed = {"watcher"};
  ASSERT_TRUE(load(with, false, manifest).has_value());
  const ModuleId without{"echo-bare", "1.0.0", "a"};
  ASSERT_TRUE(load(without).has_value());

  auto context_of = [&](const ModuleId& id) {
    auto shared = provider_->find_module(id);
    return (**shared->try_lock())->service_context;
  };
  auto granted = context_of(with);
  EXPECT_NE(std::dynamic_pointer_cast<services::ScopedKv>(granted->kv_store), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<message_bus::ScopedMessageBus>(granted->message_bus), nullptr);
  EXPECT_TRUE(granted->kv_push.has_value());
  EXPECT_NE(granted->watch_manager, nullptr);
  EXPECT_TRUE(provider_->watch_acl()->is_allowed("watcher", "echo-caps"));
  auto bare = context_of(without);
  EXPECT_EQ(std::dynamic_pointer_cast<services::ScopedKv>(bare->kv_store), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<message_bus::ScopedMessageBus>(bare->message_bus), nullptr);

  // Unloading takes the grants away again.
  ASSERT_TRUE(run(provider_->unload_module(with)).has_value());
  EXPECT_FALSE(provider_->watch_acl()->is_allowed("watcher", "echo-caps"));
}

TEST_F(ProcessProvider, OnReadyOfAnUnknownModuleFails) {
  const ModuleId id{"echo", "1.0.0", "none"};
  auto got = run(provider_->on_ready_module(id));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Runtime error: Module not found for on_ready: echo@1.0.0/none");
  EXPECT_TRUE(run(provider_->on_ready_all({})).has_value());
}

// A load record: a development one is accepted when marked, any other must bring the
// loader's files, which the module keeps for its life: a restart after a crash execs the
// artefact from them again, and the unload lets them go.
TEST_F(ProcessProvider, RecordLoadsKeepTheBundleFilesForTheModulesLife) {
  const ModuleId bare{"echo", "1.0.0", "b"};
  add_module(bare, {bare.name}, {"*"});
  auto unvouched = run(provider_->load_module_record(runtime::ModuleLoadRecord{bare, fixture(false), manifest_for(bare),
                                                                               fixture(false).parent_path(), nullptr,
                                                                               false}));
  ASSERT_FALSE(unvouched.has_value());
  EXPECT_TRUE(unvouched.error().to_string().starts_with("Invalid module signature: Module echo@1.0.0/b is neither"))
      << unvouched.error().to_string();
  EXPECT_FALSE(provider_->has_module(bare));
  EXPECT_EQ(fixture_children(), 0);

  auto development = run(provider_->load_module_record(
      runtime::ModuleLoadRecord{bare, fixture(false), manifest_for(bare), fixture(false).parent_path(), nullptr, true}));
  ASSERT_TRUE(development.has_value()) << development.error().to_string();
  EXPECT_TRUE(provider_->has_module(bare));
  EXPECT_EQ(answer(request(bare, "dev")), "dev");
  ASSERT_TRUE(run(provider_->unload_module(bare)).has_value());
  EXPECT_FALSE(provider_->has_module(bare));

  const ModuleId id{"crash-after:1", "1.0.0", "k"};
  add_module(id, {id.name}, {"*"});
  auto unpacked = std::make_shared<TempDir>(TempDir::create("kyr-bundle-").value());
  const auto artefact = unpacked->path() / "bin" / "process_fixture";
  fs::create_directories(artefact.parent_path());
  fs::copy_file(fixture(false), artefact);
  const auto root = unpacked->path();
  std::weak_ptr<void> files = unpacked;
  auto loaded = run(provider_->load_module_record(
      runtime::ModuleLoadRecord{id, artefact, manifest_for(id), root, std::move(unpacked), false}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  loaded->reset();
  EXPECT_FALSE(files.expired());
  const int first_pid = status(id)["pid"].get<int>();
  EXPECT_TRUE(answer(request(id, "crash")).starts_with("error: "));
  ASSERT_TRUE(eventually([&] {
    auto s = status(id);
    return s.contains("restart_count") && s["restart_count"] == 1 && s["state"] == "RUNNING" &&
           s["pid"].get<int>() != first_pid && s["pid"].get<int>() != 0;
  })) << status(id).dump();
  EXPECT_FALSE(files.expired());
  ASSERT_TRUE(run(provider_->unload_module(id)).has_value());
  EXPECT_TRUE(files.expired());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(fixture_children(), 0);
}

}  // namespace
}  // namespace kyr::core::process

namespace kyr::core::process {
namespace {

// Limits short enough that a stuck module costs the tests a fraction of a second.
ProcessTimeouts quick_limits() {
  ProcessTimeouts t;
  t.init = 5s;
  t.handle = 300ms;
  t.on_ready = 1s;
  t.health_check = 300ms;
  t.shutdown_notice = 300ms;
  t.graceful_stop = 2s;
  return t;
}

// Kills a stuck module's process when the test ends, through a pidfd so no reused pid is
// hit: a host still waiting on the module (the fault under test) is freed for teardown.
class KillStuckAtEnd {
 public:
  explicit KillStuckAtEnd(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  KillStuckAtEnd(const KillStuckAtEnd&) = delete;
  KillStuckAtEnd& operator=(const KillStuckAtEnd&) = delete;
  ~KillStuckAtEnd() {
    if (fd_ < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }

 private:
  int fd_;
};

// A module that stops reading its socket while the host writes to it (here, watch changes
// bigger than the socket's buffer) holds up neither another module's load and messages,
// nor the on-ready round, nor the provider's shutdown; it is itself stopped and restarted.
TEST_F(ProcessProvider, AModuleThatStopsReadingHoldsUpNobodyAndIsRestarted) {
  provider_->set_timeouts(quick_limits());
  const ModuleId stuck{"stop-reading", "1.0.0", "a"};
  ASSERT_TRUE(load(stuck).has_value());
  const int stuck_pid = status(stuck)["pid"].get<int>();
  KillStuckAtEnd kill_at_end(stuck_pid);
  auto shared = provider_->find_module(stuck);
  ASSERT_NE(shared, nullptr);
  auto push = (**shared->try_lock())->service_context->kv_push;
  ASSERT_TRUE(push.has_value());
  const std::vector<std::uint8_t> big(256 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(push->try_send({"sub", services::KvChangeEvent::set("k", big)}).has_value());
  }

  const ModuleId other{"echo", "1.0.0", "b"};
  auto loaded = load(other);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(answer(request(other, "hello")), "hello");
  // Ends (the stuck module's part may fail) instead of waiting on the stuck module; the
  // wait here is only a cap, so that a round that never ends fails the test.
  auto round = boost::asio::co_spawn(runtime_.executor(), provider_->on_ready_all({}), boost::asio::use_future);
  ASSERT_EQ(round.wait_for(30s), std::future_status::ready) << "the on-ready round waits on the stuck module";

  ASSERT_TRUE(eventually([&] {
    auto s = status(stuck);
    return s.contains("restart_count") && s["restart_count"] == 1 && s["state"] == "RUNNING" &&
           s["pid"].get<int>() != stuck_pid && s["pid"].get<int>() != 0;
  })) << status(stuck).dump();
  EXPECT_FALSE(process_alive(stuck_pid));
  EXPECT_EQ(answer(request(other, "still")), "still");

  // The restarted module stops reading again at once; the shutdown still ends.
  ASSERT_TRUE(run(provider_->shutdown()).has_value());
  EXPECT_EQ(provider_->find_module(stuck), nullptr);
  EXPECT_EQ(fixture_children(), 0);
}

// A stream lost while the process lives on (a frame announced and never finished, or the
// socket closed by the module) is handled like a crash: the process is stopped and the
// module restarted, and the restart's completion is logged once.
TEST_F(ProcessProvider, ALostStreamRestartsTheModule) {
  provider_->set_timeouts(quick_limits());
  for (const char* mode : {"stall-frame", "close-stream"}) {
    SCOPED_TRACE(mode);
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    const ModuleId id{mode, "1.0.0", "a"};
    auto loaded = load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const int first_pid = status(id)["pid"].get<int>();
    KillStuckAtEnd kill_at_end(first_pid);
    EXPECT_TRUE(answer(request(id, "x")).starts_with("error: "));
    ASSERT_TRUE(eventually([&] {
      auto s = status(id);
      return s.contains("restart_count") && s["restart_count"] == 1 && s["state"] == "RUNNING" &&
             s["pid"].get<int>() != first_pid && s["pid"].get<int>() != 0;
    })) << status(id).dump();
    EXPECT_FALSE(process_alive(first_pid));
    // Watching the new process means the restart has been reported.
    ASSERT_TRUE(eventually([&] { return capture.sink().count("Supervision task monitoring process") >= 2; }));
    EXPECT_EQ(capture.sink().count("Module restart completed successfully"), 1u);
    ASSERT_TRUE(run(provider_->unload_module(id)).has_value());
  }
  EXPECT_EQ(fixture_children(), 0);
}

// The bus's requests to one module, all sent before any answer.
std::vector<Result<message_bus::Response>> send_together(
    Runtime& runtime, const std::shared_ptr<message_bus::AsyncMessageBus>& bus, const ModuleId& from,
    const ModuleId& target, std::size_t count) {
  auto one = [](std::shared_ptr<message_bus::AsyncMessageBus> b, ModuleId f, ModuleId t,
                std::string body) -> boost::asio::awaitable<std::optional<Result<message_bus::Response>>> {
    message_bus::BusMessage m;
    m.topic = "t";
    m.payload = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
    co_return co_await b->send_request(f, MessageTarget::module(t), std::move(m), Duration{10, 0});
  };
  std::vector<std::future<std::optional<Result<message_bus::Response>>>> pending;
  for (std::size_t i = 0; i < count; ++i) {
    pending.push_back(boost::asio::co_spawn(runtime.executor(), one(bus, from, target, "m" + std::to_string(i)),
                                            boost::asio::use_future));
  }
  std::vector<Result<message_bus::Response>> out;
  for (auto& p : pending) out.push_back(std::move(*p.get()));
  return out;
}

// Messages go out without waiting for earlier answers: a module that answers only once it
// holds four, last first, still gives each requester its own answer; one that dies holding
// them fails all four at once with how it died (the bus would otherwise report its own
// time-out first, the module's limit being longer).
TEST_F(ProcessProvider, PipelinedMessagesAreMatchedToTheirRequesters) {
  ProcessTimeouts limits;
  limits.handle = 30s;
  provider_->set_timeouts(limits);
  const ModuleId reverse{"reverse:4", "1.0.0", "a"};
  ASSERT_TRUE(load(reverse).has_value());
  auto answered = send_together(runtime_, bus_, client_, reverse, 4);
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(answer(answered[i]), "m" + std::to_string(i)) << i;

  const ModuleId dying{"abort-holding:4", "1.0.0", "a"};
  ASSERT_TRUE(load(dying).has_value());
  auto failed = send_together(runtime_, bus_, client_, dying, 4);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(answer(failed[i]),
              "error: Runtime error: Module abort-holding:4@1.0.0 exited (signal SIGABRT) while handling the request")
        << i;
  }
  // Restarted like any crash before it is stopped.
  ASSERT_TRUE(eventually([&] {
    auto s = status(dying);
    return s.contains("restart_count") && s["restart_count"] == 1 && s["state"] == "RUNNING";
  })) << status(dying).dump();
  ASSERT_TRUE(run(provider_->shutdown()).has_value());
  EXPECT_EQ(fixture_children(), 0);
}

// A module that stopped reading, with a thousand 900 kB requests queued behind the one
// being written: when its stream is lost (the process killed) every requester gets the
// stream's error together, well before the module's restart could take any of them (and
// leave them to the bus's own time-out).
TEST_F(ProcessProvider, ALostStreamFailsTheWholeBacklogAtOnce) {
  ProcessTimeouts limits;
  limits.handle = 30s;  // the write waits for the loss, not for its own limit
  provider_->set_timeouts(limits);
  const ModuleId stuck{"stop-reading", "1.0.0", "b"};
  ASSERT_TRUE(load(stuck).has_value());
  const int pid = status(stuck)["pid"].get<int>();
  KillStuckAtEnd kill_at_end(pid);

  constexpr std::size_t kQueued = 1000;
  const auto large = std::make_shared<const std::vector<std::uint8_t>>(900 * 1000, std::uint8_t{'x'});
  struct Outcome {
    std::string answer;
    std::chrono::steady_clock::time_point at;
  };
  auto one = [](std::shared_ptr<message_bus::AsyncMessageBus> b, ModuleId from, ModuleId to,
                message_bus::SharedBytes payload) -> boost::asio::awaitable<std::optional<Outcome>> {
    message_bus::BusMessage m;
    m.topic = "t";
    m.payload = std::move(payload);
    auto got = co_await b->send_request(from, MessageTarget::module(to), std::move(m), Duration{20, 0});
    co_return Outcome{answer(got), std::chrono::steady_clock::now()};
  };
  std::vector<std::future<std::optional<Outcome>>> pending;
  for (std::size_t i = 0; i < kQueued; ++i) {
    pending.push_back(boost::asio::co_spawn(runtime_.executor(), one(bus_, client_, stuck, large),
                                            boost::asio::use_future));
  }
  // Queued, and unanswered while the module only stops reading.
  std::this_thread::sleep_for(500ms);
  for (auto& p : pending) ASSERT_EQ(p.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto lost = std::chrono::steady_clock::now();
  std::size_t late = 0;
  std::size_t other = 0;
  std::string example;
  for (auto& p : pending) {
    const auto o = *p.get();
    if (o.at - lost > 2s) ++late;
    if (!o.answer.starts_with("error: ")) {
      ++other;
      example = o.answer;
    }
  }
  EXPECT_EQ(late, 0u) << "of " << kQueued << " requests answered more than 2 s after the loss";
  EXPECT_EQ(other, 0u) << "answered otherwise than with the module's error, such as: " << example;
}

// A stop the host asks for is no crash: one info line from supervision, no error, no
// restart.
TEST_F(ProcessProvider, AGracefulStopIsLoggedOnceAndNotRestarted) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const ModuleId id{"echo", "1.0.0", "g"};
  auto loaded = load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const int pid = status(id)["pid"].get<int>();
  ASSERT_TRUE(run((*loaded)->shutdown()).has_value());
  ASSERT_TRUE(eventually([&] { return capture.sink().count("Supervision task terminated") == 1; }));
  EXPECT_EQ(capture.sink().count("Process crashed or exited unexpectedly"), 0u);
  EXPECT_EQ(capture.sink().count("Module exited in expected state - not restarting"), 1u);
  auto expected = capture.sink().find("Module exited in expected state - not restarting");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->level, log::Level::Info);
  EXPECT_EQ(capture.sink().count("Attempting module restart"), 0u);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(status(id)["restart_count"], 0);
  EXPECT_EQ(status(id)["state"], "STOPPED");
}

}  // namespace
}  // namespace kyr::core::process
