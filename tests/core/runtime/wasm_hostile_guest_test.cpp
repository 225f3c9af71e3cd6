// Guests written as an attacker would write them: each case is a guest and one call,
// with the errno or error it must end in, and the host must answer another module
// afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/async/runtime.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"
#include "wasm_test_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture_bytes;

// WASI errno values seen by the guest.
constexpr std::int32_t kSuccess = 0;
// Expected where a pointer and length given by the guest reach past the end of its memory.
constexpr std::int32_t kFault = 21;
// Expected for a path that contains a NUL byte.
constexpr std::int32_t kInval = 28;
// Expected when the guest's descriptor table is full.
constexpr std::int32_t kMfile = 33;

// Every guest here runs under this id, the echo guest too; its text form is part of the expected
// instantiation errors.
const ModuleId kHostileId{"hostile", "1.0.0", "a"};

// These types have to be exactly those of preview 1, since an import that differs is refused at
// instantiation. A case that wants such a mismatch passes its own import text instead.
constexpr std::string_view kWasiImports = R"(
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_pread" (func $fd_pread (param i32 i32 i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_readdir" (func $fd_readdir (param i32 i32 i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open"
    (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_filestat_get" (func $path_filestat_get (param i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_readlink" (func $path_readlink (param i32 i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll_oneoff (param i32 i32 i32 i32) (result i32))))";

// A guest whose message handler evaluates `body`, an i32 (the errno it reports), and
// answers with it and its local $n, unless the time limit ran out meanwhile. Memory: "." at 16, "greeting.txt" at 32, the same
// with a NUL inside at 48, "escape" at 64; iovecs at 256, results at 264 and 512.
std::string guest(std::string_view body, std::string_view imports = kWasiImports, std::string_view extra = "") {
  std::string text = "(module\n";
  // The text format wants imports ahead of any memory, table or function the module defines, so
  // they go first.
  text += imports;
  // One page of memory is 65536 bytes. The \00 is an escape of the WebAssembly text, untouched by
  // the raw C++ string, so the path at 48 is 12 + 1 + 4 = 17 bytes long.
  text += R"(
  (memory (export "memory") 1)
  (data (i32.const 16) ".")
  (data (i32.const 32) "greeting.txt")
  (data (i32.const 48) "greeting.txt\00.txt")
  (data (i32.const 64) "escape")
)";
  // Room for further module fields, used for the table declarations.
  text += extra;
  // The $tick loop passes its header twice: $k becomes 1 and branches back, then 2 and falls out.
  // The handler's text stops in the middle of an i32.store, whose value operand is still to come.
  text += R"(
  (func (export "kyr_module_init") (result i32) (i32.const 0))
  (func $tick (local $k i32)
    (loop $again
      (local.set $k (i32.add (local.get $k) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $k) (i32.const 2)))))
  (func (export "kyr_module_handle") (param $m i32) (param $len i32) (param $q i32) (param $cap i32) (result i32)
    (local $i i32) (local $n i32) (local $e i32)
    (i32.store (local.get $q) )";
  // The body becomes that operand, so it must be one expression that leaves a single i32; anything
  // else does not assemble.
  text += body;
  // The first parenthesis closes the store. $n is stored only now, after the body has run, so it
  // holds the final count. The result 8 is the length of the answer: the errno at offset 0 and $n
  // at offset 4.
  text += R"()
    (i32.store offset=4 (local.get $q) (local.get $n))
    ;; The engine looks at the time limit at loop headers: a host call that
    ;; outlived it ends the message here.
    (call $tick)
    (i32.const 8)))
)";
  return text;
}

std::string open_at(int path, int len) {
  // Opens relative to descriptor 3, the preopened directory, as 0 to 2 are the standard streams.
  // The new descriptor is written at address 512, where the callers load it from.
  return "(call $path_open (i32.const 3) (i32.const 0) (i32.const " + std::to_string(path) + ") (i32.const " +
         std::to_string(len) + ") (i32.const 0) (i64.const 2) (i64.const 0) (i32.const 0) (i32.const 512))";
}

// Opens "." `times` times, counting the successes in $n and keeping the last errno in $e.
std::string open_dot_loop(int times) {
  // A failed open doesn't end the loop, and nothing is closed, so after the table is full the
  // remaining rounds only repeat the error: $n stays at the number of successes while $e holds the
  // last errno. The loop leaves no value, so the caller has to add one.
  return "(loop $again (local.set $e " + open_at(16, 1) +
         ") (if (i32.eqz (local.get $e)) (then (local.set $n (i32.add (local.get $n) (i32.const 1))))) "
         "(local.set $i (i32.add (local.get $i) (i32.const 1))) (br_if $again (i32.lt_u (local.get $i) (i32.const " +
         std::to_string(times) + "))))";
}

// Opens greeting.txt, then reads it through one iovec (ptr, len) with `call`.
std::string read_greeting(std::string_view call, std::string_view len) {
  // The errno of the open is dropped, and a failed open would surface in the read that follows.
  // The iovec at 256 holds the address 1024 and the length; a length of -1 is 4294967295 to the
  // host. The byte count is taken from 264 into $n.
  return "(block (result i32) (drop " + open_at(32, 12) +
         ") (i32.store (i32.const 256) (i32.const 1024)) (i32.store (i32.const 260) (i32.const " + std::string(len) +
         ")) (local.set $e " + std::string(call) + ") (local.set $n (i32.load (i32.const 264))) (local.get $e))";
}

// One row of the table. A row with an error expects the call to fail with that text, and its errno
// and detail are then not looked at.
struct Case {
  std::string name;
  std::string wat;
  std::string error;  // the error the call fails with; empty when the guest answers
  std::int32_t errno_value = kSuccess;
  std::optional<std::int32_t> detail;  // the guest's $n, where it tells something
  std::string warning;                 // logged on the way
};

// One runtime and one engine serve all guests of a test, so damage done by one guest would show
// when the next one runs.
class HostileGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start().has_value());
    auto dir = TempDir::create("kyr-hostile-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    // Only "data" is opened to the guest; secret.txt lies two levels above it, reachable by name
    // only through the link.
    fs::create_directories(root() / "module" / "data");
    // The text is 19 bytes long, the count the fitting read must report.
    std::ofstream(root() / "module" / "data" / "greeting.txt") << "hello from the host";
    std::ofstream(root() / "secret.txt") << "outside";
    // The link holds an absolute path, so reading it yields that whole path as text.
    fs::create_symlink(root() / "secret.txt", root() / "module" / "data" / "escape");
    config_.enable_wasi = true;
    // Has to cover the longest guest: over 25,000 rounds of the open loop it leaves 400 units a
    // round.
    config_.fuel_per_call = 10'000'000;
    // Short enough that work sized by a hostile length would run into it.
    config_.execution_timeout = 5s;
    auto engine = WasmEngine::create(config_);
    ASSERT_TRUE(engine.has_value());
    engine_ = *engine;
    // Guests that read standard input find it at its end.
    saved_stdin_ = ::dup(0);
    // The copy that dup2 makes on descriptor 0 doesn't inherit the close-on-exec flag, so the
    // assembler started later has a standard input as well.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, 0);
    ::close(null);
  }

  void TearDown() override {
    // Still -1 if SetUp ended before the copy was made, and then there is nothing to restore.
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, 0);
      ::close(saved_stdin_);
    }
  }

  // Valid only once SetUp has created the directory.
  fs::path root() const { return root_->path(); }

  // Assembles the text with the external tool, through files in the temporary directory. If the
  // tool fails, the test is marked failed and the result is what could be read, an empty vector
  // when no output file exists.
  std::vector<std::uint8_t> wat_to_wasm(const std::string& text) {
    // The counter gives each guest its own file name, so a failed run can't pick up the bytes of
    // an earlier one.
    const std::string stem = (root() / ("guest" + std::to_string(guests_++))).string();
    // The stream is a temporary, closed at the end of this statement; the text is therefore on
    // disk before the command runs.
    std::ofstream(stem + ".wat") << text;
    const std::string command = std::string("'") + KYR_WAT2WASM + "' '" + stem + ".wat' -o '" + stem + ".wasm'";
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    std::ifstream in(stem + ".wasm", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Loads the guest with one preopened directory and standard streams inherited,
  // initialises it and sends it one message: the first error on the way, or the answer.
  Result<Bytes> drive(const std::vector<std::uint8_t>& bytes) {
    auto compiled = engine_->compile(bytes);
    if (!compiled) return fail(compiled.error());
    auto handle = WasmModuleHandle::create(kHostileId, *compiled, engine_, config_);
    if (!handle) return fail(handle.error());
    // The settings are handed over before init, so the first guest code to run already has its
    // directory and streams. The directory is named relative to base_dir and becomes the guest's
    // descriptor 3.
    WasiConfig wasi;
    wasi.base_dir = root() / "module";
    wasi.preopened_dirs = {"data"};
    wasi.inherit_stdio = true;
    (*handle)->set_wasi_config(std::move(wasi));
    if (auto init = block_on(runtime_, (*handle)->init({})); !init) return fail(init.error());
    // The one-byte message is what the echo guest must give back. The handle is local, so each
    // guest is given up before the next is created.
    return block_on(runtime_, (*handle)->handle(Bytes{'x'}));
  }

  // Declared first and so destroyed last, after the engine and the temporary directory.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
  // Optional because the directory comes from a call that can fail, and so can't be made with the
  // fixture.
  std::optional<TempDir> root_;
  WasmSecurityConfig config_;
  std::shared_ptr<WasmEngine> engine_;
  int saved_stdin_ = -1;
  int guests_ = 0;
};

// Each row is assembled, run and compared, and then the echo guest runs on the same engine.
// Mismatches in a row are recorded without stopping, so the echo check always follows; only a
// failed echo ends the test.
TEST_F(HostileGuestTest, EachAttackEndsInItsErrorAndTheHostAnswersAnotherModule) {
  const std::string prefix = "Failed to instantiate WASM module hostile@1.0.0/a: ";
  // Reading the link reports the length of its target. That depends on where the temporary
  // directory lies, so it is computed.
  const auto escape_target = static_cast<std::int32_t>((root() / "secret.txt").string().size());
  // Lengths of -1 reach the host as 4294967295, far beyond the 65536 bytes of memory; 16 bytes at
  // 65528 end at 65544, eight too far. The 1100 opens are more than the 1020 free entries, so the
  // table is full when descriptor 7 is closed, and the next open must get 7. The table rows stand
  // on both sides of the limit: 99,999 elements run, 100,000 are refused and logged.
  const std::vector<Case> cases = {
      // Imports with other types than preview 1's are refused before the guest runs.
      {"random_get with an i64 length",
       guest("(call $random_get (i32.const 0) (i64.const 0x10000000000))",
             R"((import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i64) (result i32))))"),
       prefix + "incompatible import type for `wasi_snapshot_preview1::random_get`: expected (i32, i32) -> (i32)"},
      {"clock_time_get with an i32 precision",
       guest("(call $clock (i32.const 0) (i32.const 1) (i32.const 256))",
             R"((import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i32 i32) (result i32))))"),
       prefix + "incompatible import type for `wasi_snapshot_preview1::clock_time_get`: expected (i32, i64, i32) -> (i32)"},
      {"proc_exit with a result",
       guest("(call $exit (i32.const 0))",
             R"((import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32) (result i32))))"),
       prefix + "incompatible import type for `wasi_snapshot_preview1::proc_exit`: expected (i32) -> ()"},
      {"fd_write imported as a global",
       guest("(i32.const 0)", R"((import "wasi_snapshot_preview1" "fd_write" (global i32)))"),
       prefix + "incompatible import type for `wasi_snapshot_preview1::fd_write`: expected (i32, i32, i32, i32) -> (i32)"},

      // Lengths are checked against guest memory before the host sizes anything by them.
      {"random_get of 4 GiB", guest("(call $random_get (i32.const 0) (i32.const -1))"), "", kFault},
      {"random_get across the end of memory", guest("(call $random_get (i32.const 65528) (i32.const 16))"), "", kFault},
      {"fd_read of 4 GiB from standard input",
       guest("(block (result i32) (i32.store (i32.const 260) (i32.const -1)) "
             "(call $fd_read (i32.const 0) (i32.const 256) (i32.const 1) (i32.const 264)))"),
       "", kFault},
      {"fd_read of 4 GiB from a file", guest(read_greeting("(call $fd_read (i32.load (i32.const 512)) (i32.const 256) "
                                                           "(i32.const 1) (i32.const 264))", "-1")),
       "", kFault},
      {"fd_pread of 4 GiB from a file",
       guest(read_greeting("(call $fd_pread (i32.load (i32.const 512)) (i32.const 256) (i32.const 1) (i64.const 0) "
                           "(i32.const 264))", "-1")),
       "", kFault},
      {"fd_read of a file into a buffer that fits",
       guest(read_greeting("(call $fd_read (i32.load (i32.const 512)) (i32.const 256) (i32.const 1) (i32.const 264))",
                           "100")),
       "", kSuccess, 19},
      {"path_readlink into 4 GiB",
       guest("(call $path_readlink (i32.const 3) (i32.const 64) (i32.const 6) (i32.const 1024) (i32.const -1) "
             "(i32.const 264))"),
       "", kFault},
      {"path_readlink into a buffer that fits",
       guest("(block (result i32) (local.set $e (call $path_readlink (i32.const 3) (i32.const 64) (i32.const 6) "
             "(i32.const 1024) (i32.const 4096) (i32.const 264))) (local.set $n (i32.load (i32.const 264))) "
             "(local.get $e))"),
       "", kSuccess, escape_target},
      {"fd_write of 4 GiB", guest("(block (result i32) (i32.store (i32.const 260) (i32.const -1)) "
                                  "(call $fd_write (i32.const 1) (i32.const 256) (i32.const 1) (i32.const 264)))"),
       "", kFault},
      {"fd_readdir into 4 GiB",
       guest("(call $fd_readdir (i32.const 3) (i32.const 1024) (i32.const -1) (i64.const 0) (i32.const 264))"), "",
       kFault},
      {"poll_oneoff of 2^31 subscriptions",
       guest("(call $poll_oneoff (i32.const 0) (i32.const 1024) (i32.const 0x7fffffff) (i32.const 264))"), "", kFault},

      // The descriptor table holds 1024 entries: stdio, one preopen and 1020 opened.
      {"25,000 opens", guest("(block (result i32) " + open_dot_loop(25000) + " (local.get $e))"), "", kMfile, 1020},
      {"a number closed in a full table is given out again",
       guest("(block (result i32) " + open_dot_loop(1100) + " (drop (call $fd_close (i32.const 7))) (local.set $e " +
             open_at(16, 1) + ") (local.set $n (i32.load (i32.const 512))) (local.get $e))"),
       "", kSuccess, 7},

      // A NUL would cut the path short for the kernel.
      {"path_open with a NUL inside", guest(open_at(48, 17)), "", kInval},
      {"path_filestat_get with a NUL inside",
       guest("(call $path_filestat_get (i32.const 3) (i32.const 0) (i32.const 48) (i32.const 17) (i32.const 1024))"), "",
       kInval},

      // Tables: at most 99,999 elements declared; growth is refused with reference types.
      {"a table of 10,000,000 elements", guest("(i32.const 0)", kWasiImports, "(table 10000000 funcref)"),
       prefix + "table minimum of 10000000 elements exceeds the limit of 99999 elements", 0, std::nullopt,
       "Table size limit exceeded: 10000000"},
      {"a table of 100,000 elements", guest("(i32.const 0)", kWasiImports, "(table 100000 funcref)"),
       prefix + "table minimum of 100000 elements exceeds the limit of 99999 elements", 0, std::nullopt,
       "Table size limit exceeded: 100000"},
      {"a table of 99,999 elements", guest("(i32.const 0)", kWasiImports, "(table 99999 funcref)"), "", kSuccess},
      {"a table grown by 200,000",
       guest("(block (result i32) (drop (table.grow 0 (ref.null func) (i32.const 200000))) (i32.const 0))", kWasiImports,
             "(table 1 funcref)"),
       "Failed to compile WASM module: reference types support is disabled"},
  };

  const auto echo = fixture_bytes("echo_noalloc");
  // Without the fixture's bytes the check after each row would fail for a reason that has nothing
  // to do with the row.
  ASSERT_FALSE(echo.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so a warning logged by an earlier guest can't satisfy this one.
    log::ScopedLogCapture capture;
    auto answer = drive(wat_to_wasm(c.wat));
    if (!c.error.empty()) {
      EXPECT_FALSE(answer.has_value());
      // The whole text is compared, so a guest that fails at another step or for another reason
      // doesn't pass.
      if (!answer) { EXPECT_EQ(answer.error().text(), c.error); }
    } else if (!answer) {
      ADD_FAILURE() << answer.error().to_string();
    } else if (answer->size() != 8u) {
      // Checked before the copy below, which reads exactly eight bytes.
      ADD_FAILURE() << "answer of " << answer->size() << " bytes";
    } else {
      std::int32_t values[2];
      // Copied rather than cast, since the answer's bytes need not be aligned for an std::int32_t.
      // WebAssembly stores integers in little-endian order, which the copy takes over as it is.
      std::memcpy(values, answer->data(), sizeof values);
      EXPECT_EQ(values[0], c.errno_value);
      // Compared only where a row gives a number; elsewhere $n says nothing about the outcome.
      if (c.detail) { EXPECT_EQ(values[1], *c.detail); }
    }
    if (!c.warning.empty()) { EXPECT_TRUE(capture.sink().find(c.warning).has_value()); }
    // Another module still gets its answer.
    auto other = drive(echo);
    // Fatal, because once the engine no longer answers an ordinary guest the rows after this one
    // prove nothing.
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    ASSERT_EQ(other->size(), 17u);
    // The echo ends with the message it was sent, so the answer belongs to this call.
    EXPECT_EQ(other->back(), 'x');
  }
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
