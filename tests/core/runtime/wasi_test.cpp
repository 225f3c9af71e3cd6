/*
 * Runs WASI guests against a temporary host tree to check what they can reach: files below a
 * preopened directory, output, clock, random bytes and environment. The fixture starts the
 * runtime, builds the tree and makes an engine; load() compiles the guest and sets its WASI
 * config, after which a test calls init and then send(). Other tests check which settings
 * build_wasi_p1_context refuses, and run whole C programs with their output caught in a file, with
 * and without fuel metering.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "wasm_test_support.hpp"
#include "core/common/files.hpp"
#include "core/async/runtime.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"
#include "core/security/crypto_sha256.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using testing::fixture_bytes;
using testing::on_thread;

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a guest
// can read it at once.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// WASI errno values seen by the guest.
constexpr std::int32_t kNoent = 44;
constexpr std::int32_t kNotcapable = 76;

// Holds what a loaded guest needs: a started runtime, a host tree and an engine, all made anew for
// each test.
class WasiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start().has_value());
    auto dir = TempDir::create("kyr-wasi-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    // Only module/data is offered to guests. secret.txt lies two levels above it, and the link
    // "escape" inside data points to it, so a name that looks local leads outside.
    fs::create_directories(root() / "module" / "data" / "sub");
    write_text(root() / "module" / "data" / "greeting.txt", "hello from the host");
    write_text(root() / "secret.txt", "outside");
    fs::create_symlink(root() / "secret.txt", root() / "module" / "data" / "escape");
    auto engine = WasmEngine::create(WasmSecurityConfig{});
    ASSERT_TRUE(engine.has_value());
    engine_ = *engine;
  }

  fs::path root() const { return root_->path(); }

  // Returns a handle that is configured but not initialised; the caller runs init before sending.
  // Checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<WasmModuleHandle> load(WasiConfig wasi) {
    WasmSecurityConfig config;
    config.enable_wasi = true;
    auto compiled = engine_->compile(fixture_bytes("wasi_guest"));
    EXPECT_TRUE(compiled.has_value());
    auto handle = WasmModuleHandle::create(ModuleId{"files", "1.0.0", "a"}, *compiled, engine_, config);
    EXPECT_TRUE(handle.has_value());
    (*handle)->set_wasi_config(std::move(wasi));
    return *handle;
  }

  // The message text selects what the guest does: a plain name reads a file, a leading "!" tries
  // to create one, and "?", "#sys" and "#env" ask for other answers.
  Result<Bytes> send(WasmModuleHandle& h, std::string_view message) {
    return block_on(runtime_, h.handle(Bytes(message.begin(), message.end())));
  }

  // "data" is relative and is taken from base_dir, so it means module/data. Tests start from this
  // valid config and change single settings.
  WasiConfig module_config() {
    WasiConfig wasi;
    wasi.base_dir = root() / "module";
    wasi.preopened_dirs = {"data"};
    return wasi;
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
  std::optional<TempDir> root_;
  std::shared_ptr<WasmEngine> engine_;
};

// Most answers begin with a 32-bit errno. A shorter answer gives -1, which matches none of the
// expected values.
std::int32_t errno_of(const Bytes& b) {
  std::int32_t v = -1;
  if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
  return v;
}

TEST_F(WasiTest, PreopenedDirectoriesAreReadOnlyAndConfined) {
  auto h = load(module_config());
  ASSERT_TRUE(block_on(runtime_, h->init({})).has_value());

  auto name = send(*h, "?");
  ASSERT_TRUE(name.has_value()) << name.error().to_string();
  // This answer is the bare directory name, with no errno before it.
  EXPECT_EQ(std::string(name->begin(), name->end()), "data");

  auto read = send(*h, "greeting.txt");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(errno_of(*read), 0);
  EXPECT_EQ(std::string(read->begin() + 4, read->end()), "hello from the host");

  struct Case {
    std::string message;
    std::int32_t expected;
  };
  // Paths that climb out must give 76 and not 44. From data, "../secret.txt" would name
  // module/secret.txt, which does not exist, so 76 shows that the path was refused rather than
  // looked up and missed. "!greeting.txt" shows that opening for creation is refused for an
  // existing file too.
  const std::vector<Case> cases = {
      {"missing.txt", kNoent},
      {"../secret.txt", kNotcapable},                      // climbs out
      {(root() / "secret.txt").string(), kNotcapable},     // absolute
      {"escape", kNotcapable},                             // symbolic link out
      {"sub/../../secret.txt", kNotcapable},
      {"!new.txt", kNotcapable},                           // creation refused
      {"!greeting.txt", kNotcapable},
  };
  for (const auto& c : cases) {
    auto answer = send(*h, c.message);
    ASSERT_TRUE(answer.has_value()) << c.message;
    EXPECT_EQ(errno_of(*answer), c.expected) << c.message;
  }
  // The errno alone would not prove that nothing was created on the host.
  EXPECT_FALSE(fs::exists(root() / "module" / "data" / "new.txt"));
}

TEST_F(WasiTest, StdioClockRandomAndEnvironment) {
  ::setenv("KYR_WASI_TEST_SECRET", "host-only", 1);
  ::setenv("WASI_TEST_VISIBLE", "yes", 1);
  WasiConfig wasi = module_config();
  wasi.inherit_env = true;
  auto h = load(wasi);
  ASSERT_TRUE(block_on(runtime_, h->init({})).has_value());
  auto sys = send(*h, "#sys");
  ASSERT_TRUE(sys.has_value()) << sys.error().to_string();
  // Four 32-bit fields make 16 bytes; the assertion must precede the memcpy, which reads that
  // many.
  ASSERT_EQ(sys->size(), 16u);
  std::int32_t fields[4];
  std::memcpy(fields, sys->data(), 16);
  EXPECT_EQ(fields[0], 0);   // fd_write succeeded (output discarded)
  EXPECT_EQ(fields[1], 13);  // all bytes counted
  EXPECT_EQ(fields[2], 1);   // the clock runs
  EXPECT_EQ(fields[3], 1);   // random bytes arrived

  auto env = send(*h, "#env");
  ASSERT_TRUE(env.has_value());
  const std::string text(env->begin() + 4, env->end());
  EXPECT_NE(text.find("WASI_TEST_VISIBLE=yes"), std::string::npos);
  // Inheriting the environment is not wholesale: this variable is set in the host like the other,
  // yet must not reach the guest.
  EXPECT_EQ(text.find("KYR_WASI_TEST_SECRET"), std::string::npos);

  auto empty = load(module_config());
  ASSERT_TRUE(block_on(runtime_, empty->init({})).has_value());
  auto none = send(*empty, "#env");
  ASSERT_TRUE(none.has_value());
  // Without inherit_env only the errno remains, so the guest sees no variables at all.
  EXPECT_EQ(none->size(), 4u);
}

TEST_F(WasiTest, AWaitingGuestIsStoppedByTheTimeLimit) {
  // The handle is built by hand because load() sets no time limit of its own.
  WasmSecurityConfig config;
  config.enable_wasi = true;
  config.execution_timeout = std::chrono::milliseconds(200);
  auto compiled = engine_->compile(fixture_bytes("wasi_guest"));
  ASSERT_TRUE(compiled.has_value());
  auto h = WasmModuleHandle::create(ModuleId{"files", "1.0.0", "a"}, *compiled, engine_, config);
  ASSERT_TRUE(h.has_value());
  (*h)->set_wasi_config(module_config());
  ASSERT_TRUE(block_on(runtime_, (*h)->init({})).has_value());
  // A completed ten-second wait would answer; only an interrupted one times out.
  auto waited = send(**h, "#zzz");
  ASSERT_FALSE(waited.has_value());
  // The kind is checked so that a guest failing for some other reason does not pass as a timeout.
  EXPECT_EQ(waited.error().kind(), CoreError::Kind::Timeout) << waited.error().to_string();
}

TEST_F(WasiTest, ContextSettingsAreChecked) {
  struct Case {
    std::function<void(WasiConfig&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](WasiConfig& w) { w.preview = 1; }, "Unsupported WASI preview version: 1. Only WASI Preview 2 is supported"},
      {[](WasiConfig& w) { w.preopened_dirs = {"logs/..old"}; },
       "WASI directory path contains '..' (path traversal not allowed): logs/..old"},
      {[](WasiConfig& w) { w.preopened_dirs = {"data/greeting.txt"}; }, "WASI preopened path is not a directory: "},
      {[](WasiConfig& w) { w.preopened_dirs = {"nowhere"}; }, "Failed to canonicalize WASI directory path '"},
      {[](WasiConfig& w) {
         w.from_bundle = true;
         // /tmp normally exists, so the refusal comes from the path being absolute and not from a
         // missing directory.
         w.preopened_dirs = {"/tmp"};
       },
       "WASI directory of a bundle must be relative: /tmp"},
  };
  for (const auto& c : cases) {
    // A fresh valid config for each case means that the one change made is what causes the error.
    WasiConfig wasi = module_config();
    c.change(wasi);
    auto built = build_wasi_p1_context(wasi);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_TRUE(built.error().text().starts_with(c.text)) << built.error().text();
  }
  // A bundle's directory linking out of the module directory is refused.
  fs::create_directory_symlink(root(), root() / "module" / "up");
  // "up" is relative and holds no "..", so its text gives nothing away; only following the link
  // shows that it leaves the module directory.
  WasiConfig wasi = module_config();
  wasi.from_bundle = true;
  wasi.preopened_dirs = {"up"};
  auto built = build_wasi_p1_context(wasi);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().text().starts_with("WASI directory of a bundle leaves the module directory"));
  // With from_bundle still set, a real directory inside is accepted, so the link was the cause.
  wasi.preopened_dirs = {"data"};
  EXPECT_TRUE(build_wasi_p1_context(wasi).has_value());
}

}  // namespace
}  // namespace kyr::core::runtime::wasm

namespace kyr::core::runtime::wasm {
namespace {

// Runs the C program `name` to its end and gives what it printed.
std::string run_c_program(const std::string& name, bool fuel, WasiConfig wasi, const fs::path& captured) {
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  auto engine = WasmEngine::create(config);
  EXPECT_TRUE(engine.has_value());
  if (!engine) return {};
  auto compiled = (*engine)->compile(fixture_bytes(name));
  EXPECT_TRUE(compiled.has_value()) << compiled.error().to_string();
  if (!compiled) return {};
  // Without it the program's output would not reach descriptor 1, which is redirected below.
  wasi.inherit_stdio = true;
  auto context = build_wasi_p1_context(wasi);
  EXPECT_TRUE(context.has_value());
  if (!context) return {};

  // The program's standard output goes to the host's: catch it in a file.
  std::fflush(stdout);
  // The flush above keeps buffered test output from landing in the captured file. The duplicate
  // holds the real standard output, so it can be put back afterwards.
  const int saved = ::dup(1);
  // Callers use the same path for both fuel settings; truncating keeps the first run's output out
  // of the second.
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(file, 0);
  ::dup2(file, 1);
  ::close(file);
  EngineThread& thread = (*engine)->next_thread();
  std::optional<std::int64_t> fuel_left;
  // The instance is created, run and dropped on its engine thread. A failure comes back as the
  // result rather than leaving this function, so standard output is restored either way.
  auto result = on_thread(thread, [&]() -> Result<std::vector<GuestValue>> {
    WasmStoreState state{ModuleId{"c", "1.0.0", "a"}, std::nullopt, std::nullopt, WasmResourceLimiter(64ULL << 20),
                         WasmCapabilities{}, std::nullopt, std::move(*context)};
    auto instance = WasmInstance::create(thread, *compiled, std::move(state));
    if (!instance) return fail(instance.error());
    // 2^40 units are meant to outlast the program, so a metered run should end by itself and not
    // for want of fuel.
    if (fuel) { EXPECT_TRUE((*instance)->set_fuel(std::int64_t{1} << 40)); }
    auto called = (*instance)->call("_start", {}, std::chrono::seconds(30));
    // Read while the instance still exists, and also when the call failed.
    fuel_left = (*instance)->fuel();
    return called;
  });
  ::dup2(saved, 1);
  ::close(saved);
  // Checked only after standard output is back, so that a failure is printed where it can be seen.
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  // Metered runs were charged; unmetered ones have no counter.
  EXPECT_EQ(fuel_left.has_value(), fuel);
  // Strictly less than the starting 2^40: a counter that never moved would fail here.
  if (fuel_left) { EXPECT_LT(*fuel_left, std::int64_t{1} << 40); }
  std::ifstream in(captured);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(WasiTest, ACProgramRunsUnchanged) {
#ifndef KYR_HAVE_WASI_PROGRAM
  GTEST_SKIP() << "the wasm32-wasi C library is not installed";
#else
  write_text(root() / "module" / "data" / "input.txt", "first line\nsecond line\n");
  // Metering must not change what a program does, so both runs are held to the same text.
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    EXPECT_EQ(run_c_program("wasi_program", fuel, module_config(), root() / "stdout.txt"),
              "hello from C\nclock ok\nrandom ok\nread: first line\nread: second line\nwrite refused\n");
    // Backs the printed "write refused" with the host's own view.
    EXPECT_FALSE(fs::exists(root() / "module" / "data" / "output.txt"));
  }
#endif
}

TEST_F(WasiTest, ACHashComputesTheSameDigestsMetered) {
#ifndef KYR_HAVE_WASI_PROGRAM
  GTEST_SKIP() << "the wasm32-wasi C library is not installed";
#else
  std::vector<std::uint8_t> buffer(100000);
  // A repeating pattern that the guest must produce as well for the digests to agree. It starts 7,
  // 138, 13, the third being 2 * 131 + 7 = 269 cut to 8 bits.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131u + 7u);
  // The first line is a fixed digest; the second is computed by the host's own SHA-256, so guest
  // and host check each other.
  const std::string expected =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n" + security::sha256_hex(buffer) + "\n";
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    EXPECT_EQ(run_c_program("sha256", fuel, module_config(), root() / "stdout.txt"), expected);
  }
#endif
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
