#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/runtime/process/handle.hpp"
#include "core/runtime/process/process_test_support.hpp"
#include "support/bytes_of.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyr::test::bytes_of;
using testing::ProcessTest;
using testing::Started;

std::set<std::string> environment_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    out.insert(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class Spawn : public ProcessTest {
 protected:
  void SetUp() override { KYR_SKIP_WITHOUT_LANDLOCK(); }

  Started start(SpawnRequest r, std::chrono::milliseconds within = 10s) {
    auto started = run(testing::start_module(std::move(r), within));
    if (!started) ADD_FAILURE() << started.error().to_string();
    return started ? std::move(*started) : Started{};
  }

  // The handle over a started module, owning its child and stream.
  std::unique_ptr<ProcessModuleHandle> handle_for(Started& s, const ModuleId& id) {
    return std::make_unique<ProcessModuleHandle>(id, std::move(s.stream), s.child, nullptr);
  }

  void kill(const Started& s) {
    if (s.child) run(s.child->kill_group_and_reap());
  }
};

// Without a sandbox section the child sees exactly the four KYR_ variables; with one, the
// listed host variables pass, except a KYR_ name, an unset one and a non-UTF-8 one.
TEST_F(Spawn, EnvironmentIsClearedAndPassesOnlyWhatTheManifestLists) {
  ::setenv("PF_PASS", "yes", 1);
  ::setenv("KYR_SECRET", "host-only", 1);
  ::setenv("PF_BAD_UTF8", "\xff", 1);
  ::unsetenv("PF_UNSET");
  struct Case {
    const char* name;
    std::optional<tarn::SandboxConfig> sandbox;
    std::set<std::string> extra;
  };
  const Case cases[] = {
      {"no section", std::nullopt, {}},
      {"empty section", tarn::SandboxConfig{}, {}},
      {"pass-through", tarn::SandboxConfig{{}, {}, {"PF_PASS", "KYR_SECRET", "PF_UNSET", "PF_BAD_UTF8"}}, {"PF_PASS=yes"}},
  };
  for (const auto& c : cases) {
    auto r = request("never-connect");
    r.module_id = ModuleId{"never-connect", "1.2.0", "a1"};
    r.sandbox = c.sandbox;
    auto s = start(std::move(r), 50ms);
    ASSERT_TRUE(s.child) << c.name;
    EXPECT_FALSE(s.stream) << c.name;
    std::set<std::string> expected{"KYR_IPC_SOCKET=" + s.listener->socket_path(),
                                   "KYR_MODULE_ID=never-connect@1.2.0/a1", "KYR_MODULE_NAME=never-connect",
                                   "KYR_MODULE_VERSION=1.2.0"};
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(environment_of(s.child->pid()), expected) << c.name;
    EXPECT_EQ(::getpgid(s.child->pid()), s.child->pid()) << c.name << ": own process group";
    kill(s);
  }
  ::unsetenv("PF_PASS");
  ::unsetenv("KYR_SECRET");
  ::unsetenv("PF_BAD_UTF8");
}

// The whole conversation over a real child: init, a message, a health check, shutdown.
TEST_F(Spawn, EchoModuleServesAndStops) {
  auto temp = TempDir::create("spawn-").value();
  auto r = request("echo");
  r.scratch_dir = temp.path() / "work" / "echo" / "scratch";
  const ModuleId id = r.module_id;
  auto s = start(std::move(r));
  ASSERT_TRUE(s.stream);
  struct stat st {};
  ASSERT_EQ(::stat((temp.path() / "work" / "echo" / "scratch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Under a root host the scratch is the module user's, and its new parents let that
  // user pass through (not list).
  const bool root = ::geteuid() == 0;
  if (root) { EXPECT_NE(st.st_uid, 0u); }
  EXPECT_EQ(::stat((temp.path() / "work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, root ? 0711u : 0700u);
  const int pid = s.child->pid();
  auto handle = handle_for(s, id);
  auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<std::string> {
    auto init = co_await h->init({});
    if (!init) co_return "init: " + init.error().to_string();
    auto reply = co_await h->handle(encode_handle_payload(bytes_of("ping"), "t"));
    if (!reply) co_return "handle: " + reply.error().to_string();
    if (*reply != bytes_of("ping")) co_return "handle: wrong reply";
    auto healthy = co_await h->health_check();
    if (!healthy || !*healthy) co_return "unhealthy";
    auto stopped = co_await h->shutdown();
    if (!stopped) co_return "shutdown: " + stopped.error().to_string();
    co_return "ok";
  };
  EXPECT_EQ(run(flow(handle.get())), "ok");
  EXPECT_FALSE(handle->child);
  EXPECT_TRUE(testing::process_gone(pid));
  // Stopping again finds no child and still succeeds.
  log::ScopedLogCapture capture;
  auto again = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->shutdown(); };
  EXPECT_TRUE(run(again(handle.get())).has_value());
  EXPECT_EQ(capture.sink().count("Process already shut down"), 1u);
}

// The handle logs the child it was made with; one without a stream still stops its
// child by signal; two handles share no supervision state.
TEST_F(Spawn, HandleCreationAndStopWithoutAStream) {
  log::ScopedLogCapture capture;
  auto s = start(request("never-connect"), 50ms);
  ASSERT_TRUE(s.child);
  const int pid = s.child->pid();
  ProcessModuleHandle live(ModuleId{"never-connect", "1.0.0", "t1"}, std::nullopt, s.child, nullptr);
  ProcessModuleHandle gone(ModuleId{"gone", "1.0.0", "t1"}, std::nullopt, ChildProcess::already_exited(77, 0), nullptr);
  std::vector<std::int64_t> pids;
  for (const auto& e : capture.sink().events()) {
    if (e.message == "ProcessModuleHandle created with bidirectional IPC support") pids.push_back(*e.field("pid")->as_int());
  }
  EXPECT_EQ(pids, (std::vector<std::int64_t>{pid, 0}));
  EXPECT_NE(live.supervisor, gone.supervisor);
  EXPECT_NE(live.supervisor->lifecycle(), gone.supervisor->lifecycle());
  EXPECT_EQ(live.next_request_number(), 1u);
  auto stop = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->shutdown(); };
  EXPECT_TRUE(run(stop(&live)).has_value());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(capture.sink().count("Graceful shutdown timeout, process still running"), 0u);
  auto state = [](ProcessModuleHandle* h) -> asio::awaitable<SupervisionState> { co_return co_await h->supervisor->current(); };
  EXPECT_EQ(run(state(&live)), SupervisionState::Stopped);
}

// A script module: the interpreter form runs the python wrapper, under the default
// sandbox, which must let it read its own bundle (named absolutely or relatively).
TEST_F(Spawn, PythonScriptRunsUnderTheDefaultSandbox) {
  InterpreterDetector detector(std::string("/usr/bin"));
  auto command = run(choose_module_command(testing::fixture_script(), detector));
  if (command.executable == "python3") GTEST_SKIP() << "no python3 in /usr/bin";
  ASSERT_EQ(command.script_path, testing::fixture_script());
  // The relative name is taken from the fixtures' parent: the module user may not pass
  // through the test's own directory.
  const fs::path parent = testing::fixture_dir().parent_path();
  const std::optional<fs::path> bundles[] = {std::nullopt, testing::fixture_dir().filename()};
  for (const auto& bundle : bundles) {
    auto r = request("echo");
    r.executable = command.executable;
    r.script_path = command.script_path;
    r.bundle_dir = bundle;
    const ModuleId id = r.module_id;
    const fs::path before = fs::current_path();
    if (bundle) fs::current_path(parent);
    auto s = start(std::move(r));
    fs::current_path(before);  // the child keeps the directory it started in
    ASSERT_TRUE(s.stream) << bundle.value_or("artefact's directory");
    auto handle = handle_for(s, id);
    auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<bool> {
      auto reply = co_await h->handle(encode_handle_payload(bytes_of("py"), "t"));
      co_return reply && *reply == bytes_of("py");
    };
    EXPECT_TRUE(run(flow(handle.get())));
    auto stop = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->shutdown(); };
    EXPECT_TRUE(run(stop(handle.get())).has_value());
  }
}

// The script form follows the artefact's ending only; a failed detection falls back to
// the bare interpreter name.
TEST_F(Spawn, CommandFollowsTheArtefactsEnding) {
  auto empty = TempDir::create("nopath-").value();
  InterpreterDetector detector(empty.path().string());
  struct Case {
    const char* artefact;
    const char* executable;
    bool script;
  };
  const Case cases[] = {
      {"/srv/app/app.py", "python3", true},     {"/srv/app/app.js", "node", true},
      {"/srv/app/app.dll", "dotnet", true},     {"/srv/app/tool.rb", "/srv/app/tool.rb", false},
      {"/srv/nodes/worker", "/srv/nodes/worker", false},
      {"/opt/python/bin/run", "/opt/python/bin/run", false},
      {"/srv/app.py/run", "/srv/app.py/run", false},
      {"/srv/caf\xe9/app.py", "python3", true},
  };
  for (const auto& c : cases) {
    auto command = run(choose_module_command(c.artefact, detector));
    EXPECT_EQ(command.executable, c.executable) << c.artefact;
    EXPECT_EQ(command.script_path.has_value(), c.script) << c.artefact;
    if (c.script) { EXPECT_EQ(*command.script_path, c.artefact); }
  }
}

TEST_F(Spawn, FailedStartsAreModuleLoadErrors) {
  auto temp = TempDir::create("spawn-").value();
  std::ofstream(temp.path() / "file") << "x";
  std::ofstream(temp.path() / "not-exec") << "#!/bin/sh\n";
  fs::permissions(temp.path() / "not-exec", static_cast<fs::perms>(0644));
  const std::string not_exec = (temp.path() / "not-exec").string();
  struct Case {
    const char* name;
    std::string executable;
    std::optional<fs::path> scratch;
    std::string text;
  };
  const Case cases[] = {
      {"missing program", (temp.path() / "nothing").string(), std::nullopt,
       "Module load failed: Failed to spawn process for module echo@1.0.0/t1: No such file or directory"},
      // A root host names what keeps its module user out, and how to mend it.
      {"not executable", (temp.path() / "not-exec").string(), std::nullopt,
       "Module load failed: Failed to spawn process for module echo@1.0.0/t1: " +
           (::geteuid() == 0 ? "Process modules run as nobody, who cannot reach " + not_exec +
                                   ": nobody has no execute permission on " + not_exec + "; allow it with chmod o+x " +
                                   not_exec + ", or set process_module_user to a user who can reach it"
                             : std::string("Permission denied"))},
      {"scratch under a file", testing::fixture_program(), temp.path() / "file" / "scratch",
       "Module load failed: Failed to create scratch dir for module echo@1.0.0/t1: Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = request("echo");
    r.executable = c.executable;
    r.scratch_dir = c.scratch;
    r.socket_path = (temp.path() / "sock").string();
    auto child = run(spawn_module_process(std::move(r)));
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().to_string(), c.text) << c.name;
  }
}

// The sandbox is there without being asked for: reading outside it fails; a listed
// directory opens it; a listed path that is (or leads to) the root or another process's
// root refuses the start.
TEST_F(Spawn, SandboxConfinesTheModule) {
  auto temp = TempDir::create("spawn-").value();
  fs::create_directory_symlink("/", temp.path() / "to-root");
  struct Case {
    const char* name;
    std::optional<tarn::SandboxConfig> sandbox;
    // Empty when the module starts and its read succeeds.
    std::string outcome;
  };
  const Case cases[] = {
      {"default profile", std::nullopt, "init refused"},
      {"empty section", tarn::SandboxConfig{}, "init refused"},
      {"etc readable", tarn::SandboxConfig{{"/etc"}, {}, {}}, ""},
      {"root", tarn::SandboxConfig{{"/"}, {}, {}}, "start refused"},
      {"own root", tarn::SandboxConfig{{"/proc/self/root"}, {}, {}}, "start refused"},
      {"init's root", tarn::SandboxConfig{{"/proc/1/root/etc"}, {}, {}}, "start refused"},
      {"link to root", tarn::SandboxConfig{{}, {(temp.path() / "to-root").string()}, {}}, "start refused"},
      {"missing below root", tarn::SandboxConfig{{}, {"/no-such-top/dir"}, {}}, "start refused"},
  };
  for (const auto& c : cases) {
    auto r = request("read-outside:/etc/passwd");
    r.sandbox = c.sandbox;
    const ModuleId id = r.module_id;
    auto started = run(testing::start_module(std::move(r), 10s));
    if (c.outcome == "start refused") {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().kind(), CoreError::Kind::ModuleLoad) << c.name;
      EXPECT_NE(started.error().to_string().find("Sandbox path refused"), std::string::npos)
          << c.name << ": " << started.error().to_string();
      continue;
    }
    ASSERT_TRUE(started && started->stream) << c.name;
    auto handle = handle_for(*started, id);
    auto init = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->init({}); };
    auto got = run(init(handle.get()));
    if (c.outcome.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().to_string().find("Permission denied"), std::string::npos) << got.error().to_string();
    }
    run(handle->child->kill_group_and_reap());
  }
}

// A module that writes far more than a pipe holds is never blocked: it still answers,
// and its lines reach the log escaped, a long one cut.
TEST_F(Spawn, ChattyModuleIsDrainedIntoTheLog) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto r = request("flood:20000");
  // Every line, to see each one: what the output limit drops is tested with the limiter.
  r.settings.output = ModuleOutputLimits{.lines_per_second = 0, .bytes_per_second = 0};
  const ModuleId id = r.module_id;
  auto s = start(std::move(r));
  ASSERT_TRUE(s.stream);
  auto handle = handle_for(s, id);
  auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<bool> {
    auto reply = co_await h->handle(encode_handle_payload(bytes_of("still here"), "t"));
    co_return reply && *reply == bytes_of("still here");
  };
  EXPECT_TRUE(run(flow(handle.get())));
  bool cut = false;
  bool escaped = false;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && lines < 20002) {
    run_for(50ms);
    lines = 0;
    for (const auto& e : capture.sink().events()) {
      if (e.message != "Module output") continue;
      ++lines;
      const std::string line(e.field("line")->text());
      EXPECT_LE(line.size(), kMaxModuleOutputLine + 32);
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      if (line.ends_with("[line cut]")) cut = true;
      if (line.find("bell\\x07 and escape\\x1b[31m") != std::string::npos) escaped = true;
    }
  }
  EXPECT_EQ(lines, 20002u);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(escaped);
  run(handle->child->kill_group_and_reap());
}

// A module that ignores SIGTERM and leaves a grandchild: after the grace period the
// whole group is killed and collected, and the stop reports success so an unload ends.
TEST_F(Spawn, ShutdownKillsAGroupThatIgnoresSigterm) {
  auto temp = TempDir::create("spawn-").value();
  auto r = request("ignore-term");
  r.scratch_dir = temp.path() / "scratch";
  const ModuleId id = r.module_id;
  auto s = start(std::move(r));
  ASSERT_TRUE(s.stream);
  const int pid = s.child->pid();
  auto handle = handle_for(s, id);
  const fs::path pid_file = temp.path() / "scratch" / "grandchild.pid";
  // The fixture writes the file before it connects.
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(testing::process_gone(grandchild));
  auto stop = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->shutdown(); };
  auto stopped = run(stop(handle.get()));
  EXPECT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_TRUE(testing::process_gone(pid));
  // The grandchild was killed with the group; its parent is init, which may collect late.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testing::process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) run_for(20ms);
  EXPECT_TRUE(testing::process_gone(grandchild));
}

// An exit wakes the waiter with the status; a signal reads as -1; nothing stays a zombie.
TEST_F(Spawn, ExitIsObservedAndCollected) {
  auto r = request("crash-after:1");
  const ModuleId id = r.module_id;
  auto s = start(std::move(r));
  ASSERT_TRUE(s.stream);
  const int pid = s.child->pid();
  auto handle = handle_for(s, id);
  auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<int> {
    (void)co_await h->handle(encode_handle_payload(bytes_of("one"), "t"));
    (void)co_await send_and_receive(*h, IpcMessageType::Handle, {}, std::chrono::milliseconds(2000));
    co_return co_await h->child->wait();
  };
  EXPECT_EQ(run(flow(handle.get())), -1);
  EXPECT_TRUE(handle->child->exited());
  EXPECT_EQ(handle->child->pid(), 0);
  EXPECT_FALSE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0);
  // A second stop finds the exit already observed and reports it.
  auto stopped = run(handle->child->stop_gracefully(id, 1s));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->exit_code, -1);
  EXPECT_FALSE(stopped->killed);
}

// Replies are matched by id: a reply that comes after its request timed out is dropped,
// and service requests before a reply or during a health check are served.
TEST_F(Spawn, ExchangesWithAModuleThatIsLateOrAsksForServices) {
  {
    auto r = request("late:600");
    const ModuleId id = r.module_id;
    auto s = start(std::move(r));
    ASSERT_TRUE(s.stream);
    auto handle = handle_for(s, id);
    auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<std::string> {
      auto first = co_await send_and_receive(*h, IpcMessageType::Handle, encode_handle_payload(bytes_of("1"), "t"),
                                             std::chrono::milliseconds(100));
      if (first || first.error().kind() != CoreError::Kind::Timeout) co_return "first did not time out";
      auto second = co_await h->handle(encode_handle_payload(bytes_of("2"), "t"));
      if (!second) co_return second.error().to_string();
      co_return std::string(second->begin(), second->end());
    };
    EXPECT_EQ(run(flow(handle.get())), "2");
    run(handle->child->kill_group_and_reap());
  }
  for (const char* mode : {"service-first", "garbage-health"}) {
    auto r = request(mode);
    const ModuleId id = r.module_id;
    auto s = start(std::move(r));
    ASSERT_TRUE(s.stream);
    auto handle = handle_for(s, id);
    auto flow = [](ProcessModuleHandle* h) -> asio::awaitable<std::pair<bool, bool>> {
      auto reply = co_await h->handle(encode_handle_payload(bytes_of("x"), "t"));
      auto healthy = co_await h->health_check();
      co_return std::pair{reply && *reply == bytes_of("x"), healthy && *healthy};
    };
    const auto [handled, healthy] = run(flow(handle.get()));
    EXPECT_TRUE(handled) << mode;
    EXPECT_EQ(healthy, std::string(mode) == "service-first") << mode;
    run(handle->child->kill_group_and_reap());
  }
}

}  // namespace
}  // namespace kyr::core::process
