// What a new operator meets first with the client: usage mistakes answered with what was
// meant, signing keys trusted and revoked with one command, modules named by the ids the
// list prints, a readable module list, and a module's own output read with `kyr logs`.
// The binaries are the real kyr and kyr-host; the log reader and the time and key forms
// also have tables of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/bundle_tool.hpp"
#include "cli/expiry_time.hpp"
#include "cli/identity.hpp"
#include "cli/module_log.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log_event.hpp"
#include "core/log/log_file.hpp"
#include "core/log/log_format.hpp"
#include "core/runtime/dispatch/dispatch_side.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/runtime/process/spawn.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/trust_store.hpp"
#include "core/services/log_service.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/host_process.hpp"
#include "support/hostile_files.hpp"
#include "support/kyr_process.hpp"
#include "support/printed_table.hpp"
#include "support/read_text.hpp"
#include "support/standalone_host.hpp"

namespace kyr::cli::first_day_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::KyrRun;

using test::cells_of;
using test::lines_of;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are 10.
// The ellipsis that ends a cut cell is three bytes, E2 80 A6, and counts as one, where size()
// would say three. The loop variable is unsigned so that the mask works on the plain byte value.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

// ---- usage mistakes, through the kyr binary ----

TEST(KyrFirstDayHints, MistakesNameWhatWasMeant) {
  const auto dir = core::TempDir::create("kyr-hints-").value();
  // The first two rows differ in the stray object: one with a "payload" member has that member's
  // value suggested, printed afresh as {"text":"hi"}, while one without it is suggested whole,
  // exactly as typed, space included. A stray word such as "now" gets no suggestion, just the
  // rule.
  const struct {
    std::vector<std::string> args;
    std::string said;  // in standard error
  } cases[] = {
      // The guides' call: the request written as one object after the output flag.
      {{"admin", "sendMessage", "--service", "echo.wasm", "--json", R"({"payload": {"text": "hi"}})"},
       R"(Error: Unexpected argument '{"payload": {"text": "hi"}}' (--json takes no value: did you mean --payload '{"text":"hi"}'?))"},
      {{"admin", "sendMessage", "--service", "echo.wasm", "--json", R"({"text": "hi"})"},
       R"(Error: Unexpected argument '{"text": "hi"}' (--json takes no value: did you mean --payload '{"text": "hi"}'?))"},
      {{"admin", "getStatus", "--json", "now"}, "Error: Unexpected argument 'now' (--json takes no value)\n"},
      {{"module", "list", "--json", "now"}, "now (--json takes no value)"},
      {{"modul", "list"}, "unknown command modul (kyr --help lists them); did you mean 'module'?"},
      {{"module", "lst"}, "unknown command module lst (kyr module --help lists them); did you mean 'list'?"},
      {{"policy", "revok", "ab"}, "did you mean 'revoke'?"},
      {{"stat"}, "did you mean 'status'?"},
      {{"admin", "sendMesage"}, "unknown method sendMesage (kyr admin --help lists them); did you mean 'sendMessage'?"},
      {{"admin", "getmoduleinfo", "--help"}, "did you mean 'getModuleInfo'?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Neither a host nor an identity exists in this directory, so the hints must come from the
    // command line alone.
    const KyrRun run = test::run_kyr_process(dir.path(), dir.path(), c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // Nothing near: no guess.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"frobnicate"}, {"module", "zzz"}, {"admin", "sendMessage", "--service", "x", "now"}}) {
    // The last row leaves a stray "now" without --json before it, which must not bring up the
    // --payload hint. A wrong guess would mislead more than none, so distant words get no
    // suggestion.
    const KyrRun run = test::run_kyr_process(dir.path(), dir.path(), args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.find("did you mean"), std::string::npos) << run.err;
  }
}

// ---- the forms --key and --expires take ----

TEST(KyrFirstDayForms, PublicKeysComeAsHexOrAPublicFile) {
  const auto dir = core::TempDir::create("kyr-key-forms-").value();
  const auto key = core::security::Ed25519SigningKey::generate().value();
  const std::string hex = core::hex_encode(key.public_key().bytes());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path pub = dir.path() / "signer.pub";
  const fs::path shared = dir.path() / "signer-key.txt";
  const fs::path secret = dir.path() / "signing.key";
  // Three files with the same content, told apart by name and mode alone: signer.pub is private
  // but is accepted as a .pub file, signer-key.txt is readable by others and so can hardly be a
  // secret, and signing.key is private without the .pub name and is taken for a secret key. That
  // guards against handing over a seed, which is also 64 hex digits.
  ASSERT_TRUE(core::write_file_atomic(pub, hex + "\n", {.mode = 0600}));
  ASSERT_TRUE(core::write_file_atomic(shared, hex + "\n", {.mode = 0644}));
  ASSERT_TRUE(core::write_file_atomic(secret, hex + "\n", {.mode = 0600}));
  // The link leads to a file that is accepted when named directly and has a .pub name itself, so
  // its refusal is down to being a link.
  fs::create_symlink(shared, dir.path() / "link.pub");
  const struct {
    std::string given;
    std::string refusal;  // empty: read as the key
  } cases[] = {
      {hex, ""},
      {upper, ""},
      {pub.native(), ""},
      {shared.native(), ""},
      {secret.native(), "looks like a secret key"},
      {(dir.path() / "link.pub").native(), "64 hex digits"},
      {hex.substr(1), "64 hex digits, as kyr bundle sign and kyr identity show print it"},
      {(dir.path() / "missing").native(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto read = read_public_key(c.given, "--key");
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(core::hex_encode(*read), hex);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
      // The caller passes the option's name, and each refusal has to repeat it, so that the
      // operator knows which argument to correct.
      EXPECT_NE(read.error().find("--key"), std::string::npos) << read.error();
    }
  }
}

TEST(KyrFirstDayForms, ExpiryIsSecondsFromNowOrAnRfc3339Time) {
  // The current time is a parameter, so relative forms have exact answers: "2h" is 1'700'000'000 +
  // 7200 = 1'700'007'200.
  constexpr std::int64_t now = 1'700'000'000;
  const struct {
    std::string text;
    // Empty means refused. Zero could not serve as that mark, because 1970-01-01T00:00:00Z is a
    // valid time and gives 0. Among the accepted rows, 04:04:05+01:00 is the same instant as
    // 03:04:05Z, and the fraction .75 is dropped, not rounded up. Among the refused ones, "3600\nx
    // = 1" starts well but must be read to its end, and the twenty nines do not fit 64 bits.
    std::optional<std::int64_t> at;
  } cases[] = {
      {"3600", now + 3600},
      {"30s", now + 30},
      {"15m", now + 900},
      {"2h", now + 7200},
      {"2030-01-02T03:04:05Z", 1893553445},
      {"2030-01-02T04:04:05+01:00", 1893553445},
      {"2030-01-02t03:04:05.75z", 1893553445},
      {"1970-01-01T00:00:00Z", 0},
      {"1d", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"2030-01-02", std::nullopt},  // no time of day, no offset
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"3600\nx = 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto at = parse_expiry(c.text, now);
    if (c.at) {
      ASSERT_TRUE(at) << at.error();
      EXPECT_EQ(*at, *c.at);
    } else {
      ASSERT_FALSE(at) << *at;
      // Whatever was wrong, the message names the accepted time format, even for an empty text.
      EXPECT_NE(at.error().find("RFC 3339"), std::string::npos) << at.error();
    }
  }
}

// ---- the host log's module lines ----

// One event as the host's log writes it, in either form.
std::string logged(bool json_form, core::log::Level level, std::string_view target, std::string_view message,
                   std::vector<core::log::Field> fields) {
  // The time is fixed, so the printed stamp can be compared as text; it must stay in step with
  // kTime below.
  const core::log::Event event{level, target, message, fields,
                               std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  fmt::memory_buffer out;
  if (json_form) {
    core::log::format_json(event, out);
  } else {
    core::log::format_text(event, false, out);
  }
  return fmt::to_string(out);
}

// 1'700'000'000 seconds after the epoch, as the log writes it with six digits of fraction.
constexpr std::string_view kTime = "2023-11-14T22:13:20.000000Z";

TEST(ModuleLog, LinesOfTheModuleInBothForms) {
  using core::log::Level;
  // A full id as logged: the name, the version after '@' and a last part after '/'. The version
  // contains a '-' on purpose, since the client also accepts name and version joined by one.
  const std::string id = "events-a@1.0.0-rc.1/0b4e2f6a";
  // The log targets of both dispatch sides come from the host's own rules, so a target renamed
  // there is followed here without an edit, and the reader has to keep up with it.
  const std::string native_target(core::dispatch::side_rules(core::dispatch::DispatchSide::Native).log_target);
  const std::string process_target(core::dispatch::side_rules(core::dispatch::DispatchSide::Process).log_target);
  // Quotes and a backslash test the quoting of fields; the escape byte and the tab test control
  // characters. In the printed line the former appear as the module wrote them, the latter as the
  // visible texts \x1b and \t, so a module's output cannot recolour or steer the operator's
  // terminal.
  const std::string raw = "say \"hi\" C:\\temp \x1b[31m\tred";
  const struct {
    std::string name;
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The word after the time depends on the kind of line. Module output shows its stream. A
    // native or process log call shows the level in its "level" field, WARN in the native row
    // although the event itself is Debug. A WebAssembly call has no such field and shows the
    // event's level.
    std::optional<std::string> shown;  // the printed line, none when not the module's
  } cases[] = {
      {"process output, escaped twice",
       Level::Info,
       std::string(core::process::kModuleOutputLogTarget),
       "Module output",
       {{"module_id", id}, {"stream", "stderr"}, {"line", core::dispatch::escape_module_log_text(raw)}},
       fmt::format("{} stderr say \"hi\" C:\\temp \\x1b[31m\\tred", kTime)},
      {"output that looks like fields",
       Level::Info,
       std::string(core::process::kModuleOutputLogTarget),
       "Module output",
       {{"module_id", id}, {"stream", "stdout"}, {"line", "a module_id=events-b@1/x b=c"}},
       fmt::format("{} stdout a module_id=events-b@1/x b=c", kTime)},
      {"native log call",
       Level::Debug,
       native_target,
       "Module log",
       {{"module_id", id}, {"level", "WARN"}, {"message", core::dispatch::escape_module_log_text("disk\nlow")}},
       fmt::format("{} WARN disk\\nlow", kTime)},
      {"process log call", Level::Debug, process_target, "Module log",
       {{"module_id", id}, {"level", "INFO"}, {"message", "ready"}}, fmt::format("{} INFO ready", kTime)},
      {"WebAssembly log call", Level::Warn, std::string(core::services::kServicesLogTarget),
       fmt::format("[{}] cache = cold", id), {}, fmt::format("{} WARN cache = cold", kTime)},
      {"lines dropped", Level::Warn, std::string(core::process::kModuleOutputLogTarget),
       fmt::format("Module {} output rate limited: 7 lines dropped", id), {{"module_id", id}, {"dropped", "7"}},
       fmt::format("{} WARN Module {} output rate limited: 7 lines dropped", kTime, id)},
      {"another module's output", Level::Info, std::string(core::process::kModuleOutputLogTarget), "Module output",
       {{"module_id", "events-b@1.0.0/1"}, {"stream", "stdout"}, {"line", "x"}}, std::nullopt},
      {"another module's WebAssembly call", Level::Info, std::string(core::services::kServicesLogTarget),
       "[events-ab@1.0.0/1] x", {}, std::nullopt},
      {"the host's own line about the module", Level::Info, "kyr_core::runtime::process::lifecycle",
       "Module process spawned successfully", {{"module_id", id}, {"pid", "42"}}, std::nullopt},
  };
  // The same table goes through both writers, so a module's line has to print identically
  // whichever form the host's log is in.
  for (const bool json_form : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, json_form ? "JSON" : "text"));
      std::vector<core::log::Field> fields;
      for (const auto& [k, v] : c.fields) fields.push_back({k, v});
      const std::string line = logged(json_form, c.level, c.target, c.message, fields);
      // Asked for by the bare name while the log holds full ids. The row for events-ab checks that
      // a name is compared whole and not as a prefix.
      const auto got = module_log_line(line, "events-a");
      if (!c.shown) {
        EXPECT_FALSE(got) << line;
        continue;
      }
      ASSERT_TRUE(got) << line;
      EXPECT_EQ(format_module_log_line(*got), *c.shown) << line;
    }
  }
  for (const std::string_view broken :
       {"", "garbage", "{", "[1]", "2023-11-14T22:13:20Z  INFO kyr_core::runtime::process::output: Module output",
        R"(2023-11-14T22:13:20Z  INFO kyr_core::runtime::process::output: Module output module_id=events-a@1/x line="open)",
        R"({"timestamp":"t","level":"INFO","target":"kyr_core::runtime::process::output","fields":[]})"}) {
    // Damaged or foreign lines must be passed over without an exception: text without fields, a
    // quoted value that never closes, JSON that is no object, and an object whose "fields" is a
    // list.
    EXPECT_FALSE(module_log_line(broken, "events-a")) << broken;
  }
}

TEST(ModuleLog, IdsMatchEveryFormTheClientTakes) {
  const std::string id = "events-a@1.0.0-rc.1/0b4e";
  const struct {
    std::string wanted;
    bool names;
  } cases[] = {
      {"events-a", true},         {"events-a@1.0.0-rc.1", true}, {"events-a-1.0.0-rc.1", true},
      {id, true},                 {"events", false},             {"events-a-1.0.0", false},
      {"events-a@1.0.0", false},  {"events-a@1.0.0-rc.1/0b", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(log_id_names(id, c.wanted), c.names) << c.wanted;
}

// Gives each test its own log path, with no file there until the test writes one.
class ModuleLogFile : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "kyr-host.log"; }

  // One complete log line in the text form, for the module at version 1.0.0. The newline is added
  // here because logged() builds the bare line that module_log_line takes.
  static std::string output(const std::string& module, const std::string& text) {
    return logged(false, core::log::Level::Info, core::process::kModuleOutputLogTarget, "Module output",
                  {{"module_id", module + "@1.0.0/x"}, {"stream", "stdout"}, {"line", text}}) +
           "\n";
  }

  core::TempDir dir_ = core::TempDir::create("kyr-module-log-").value();
};

// Following, the reader sees every line of the module in order, on across the host
// moving its log aside; afterwards a plain reading finds the same lines, the older files
// first.
TEST_F(ModuleLogFile, FollowingGoesOnAcrossRotation) {
  // A file of 400 bytes has room for just a few of these lines, so the 25 written here move the
  // log aside several times. With 20 files kept, the oldest line is still there for the plain
  // reading at the end.
  auto file = core::log::LogFile::open({.path = log(), .max_bytes = 400, .keep = 20});
  ASSERT_TRUE(file) << file.error().to_string();
  file->write(output("events-a", "line 0"));

  // Guards `seen`, which the reader thread appends to while this thread asks for its size. `done`
  // is atomic for the same reason: one thread sets it and the other reads it.
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<bool> done = false;
  // A following reader does not end at the end of the file; `stop` is its way out, and the short
  // poll keeps the test quick.
  ModuleLogReading reading{.follow = true, .poll = 5ms, .stop = [&] { return done.load(); }};
  std::thread reader([&] {
    const auto read = read_module_log(log(), "events-a", reading, [&](const ModuleLogLine& line) {
      std::lock_guard lock(mutex);
      seen.push_back(line.text);
      return true;
    });
    EXPECT_TRUE(read) << read.error();
  });
  const auto seen_count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  // Writing goes on only after the first line was seen, so that the rotations happen under a
  // reader that already has the file open, which is the case being tested.
  ASSERT_TRUE(test::eventually([&] { return seen_count() == 1; }));
  std::vector<std::string> wanted{"line 0"};
  for (int i = 1; i <= 12; ++i) {
    // Lines of another module fill the files too and must not show up, wherever a rotation falls
    // between them.
    file->write(output("events-b", "not ours"));
    wanted.push_back(fmt::format("line {}", i));
    file->write(output("events-a", wanted.back()));
    // Rounds 4, 8 and 12 end with a pause of four poll intervals. The lines thus come in bursts,
    // in which the log may be moved aside between two looks, with quiet spells in which the reader
    // can catch up.
    if (i % 4 == 0) std::this_thread::sleep_for(20ms);
  }
  // Without this check the test could pass with a single file and prove nothing about rotation.
  ASSERT_TRUE(core::path_exists(fs::path(log().native() + ".3"))) << "the log never rotated";
  // Waits for at least the wanted number, because a line read twice would overshoot it; the
  // comparison of whole vectors below then tells order, loss and repetition.
  EXPECT_TRUE(test::eventually([&] { return seen_count() >= wanted.size(); }));
  done = true;
  // Once the thread has been joined nothing else touches `seen`, so it is read without the lock.
  reader.join();
  EXPECT_EQ(seen, wanted);

  std::vector<std::string> again;
  // The default reading does not follow, so it returns by itself at the end, with the number of
  // lines it passed on.
  const auto read = read_module_log(log(), "events-a", {}, [&](const ModuleLogLine& line) {
    again.push_back(line.text);
    return true;
  });
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, wanted.size());
  EXPECT_EQ(again, wanted);
}

TEST_F(ModuleLogFile, NoLogAndWhatIsNoLogFileAreRefusedAtOnce) {
  const auto none = read_module_log(log(), "events-a", {}, [](const ModuleLogLine&) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("No host log at {}: no such file (the host writes it once it runs on this data "
                                      "directory)",
                                      log().native()));
  // Opening a FIFO for reading normally blocks until a writer comes, and a device such as
  // /dev/zero has no end. These calls also ask to follow, so a reader that waited for a better
  // file to appear would hang here; the refusal has to come straight away.
  for (const auto kind : {test::HostileFile::Fifo, test::HostileFile::DevZeroLink, test::HostileFile::Directory}) {
    SCOPED_TRACE(test::hostile_file_name(kind));
    test::plant_hostile_file(log(), kind, 0);
    const auto refused = read_module_log(log(), "events-a", {.follow = true}, [](const ModuleLogLine&) { return true; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("No host log at " + log().native())) << refused.error();
  }
}

// ---- against the real host ----

class KyrFirstDayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root host starts process modules as an unprivileged user, who must pass through.
    fs::permissions(root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(home());
    fs::create_directories(data());
    ASSERT_EQ(kyr({"identity", "init"}).status, 0);
  }
  void TearDown() override {
    // Tests that failed before starting a host have none to stop. For the others a clean end is
    // part of the test: after SIGTERM the host has to exit with 0, so a crash on the way down
    // fails the test that caused it.
    if (host_) {
      ::kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end();
    }
  }

  [[nodiscard]] fs::path root() const { return dir_.path(); }
  [[nodiscard]] fs::path home() const { return root() / "home"; }
  [[nodiscard]] fs::path data() const { return root() / "data"; }

  KyrRun kyr(std::vector<std::string> args) {
    // The option goes in front of the command, so callers list just the command itself and cannot
    // reach another data directory by omission. NO_COLOR keeps the output plain enough for exact
    // comparison.
    args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(root(), home(), std::move(args), {"NO_COLOR=1"});
  }

  // A host of one node on an ephemeral port; with `signatures` it requires signed bundles.
  void start_host(bool signatures) {
    std::vector<std::string> env = test::standalone_host_env(home());
    // Removes the one entry that switches signatures off, and the host falls back to requiring
    // them. std::erase compares whole strings, so the text must match what standalone_host_env
    // returns to the letter.
    if (signatures) std::erase(env, std::string("KYR_REQUIRE_SIGNATURES=false"));
    host_.emplace(root(), std::vector<std::string>{"--data-dir", data().native()}, std::move(env));
    // An ASSERT here returns from this function alone, not from the test, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE. The output of the host is added because it usually holds
    // the reason.
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out() << host_->err();
  }

  // The WebAssembly echo example as a module directory at `version`.
  fs::path echo_module(std::string_view version) {
    const fs::path dir = root() / fmt::format("echo-{}", version);
    fs::create_directories(dir / "bin" / "wasm");
    std::string manifest = test::read_text(fs::path(KYR_SOURCE_DIR) / "examples/wasm/kyr.tarn");
    // 17 is the length of the text version = "0.1.0" with its quotes. The example's manifest must
    // keep that exact line: if it is not found, replace() gets npos and throws std::out_of_range.
    manifest.replace(manifest.find("version = \"0.1.0\""), 17, fmt::format("version = \"{}\"", version));
    EXPECT_TRUE(core::write_file_atomic(dir / "kyr.tarn", manifest));
    // copy_file throws when the target exists, so a version can be made once in a test.
    fs::copy_file(fs::path(KYR_BINARY_DIR) / "examples/build/echo.wasm", dir / "bin/wasm/echo.wasm");
    return dir;
  }
  // Packs `dir` into NAME.kyrz beside it and deploys it.
  void deploy(const fs::path& dir) {
    // The suffix is appended as text because replace_extension would take the end of the version
    // for an extension: echo-0.10.0 would become echo-0.10.kyrz.
    const fs::path bundle = fs::path(dir.native() + ".kyrz");
    const KyrRun packed = kyr({"bundle", "pack", dir.native(), "-o", bundle.native()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const KyrRun deployed = kyr({"module", "deploy", bundle.native()});
    ASSERT_EQ(deployed.status, 0) << deployed.err << host_->out();
  }

  // Declared before host_, so it is destroyed after it, and the directory outlives the process
  // that writes in it.
  core::TempDir dir_ = core::TempDir::create("kyr-first-day-").value();
  std::optional<test::HostProcess> host_;
};

// A signed bundle is refused until `kyr policy add` trusts its key; the policy holds what
// was given, stamped with the operator; the key cannot be added twice; `kyr policy revoke`
// ends it, and a second revocation is refused with the host's own words.
TEST_F(KyrFirstDayHostTest, PolicyAddTrustsASigningKeyAndRevokeEndsIt) {
  ASSERT_NO_FATAL_FAILURE(start_host(true));
  ASSERT_EQ(kyr({"key", "generate", "--output", "signing.key"}).status, 0);
  const fs::path module = echo_module("0.1.0");
  ASSERT_EQ(kyr({"bundle", "pack", module.native(), "-o", "echo.kyrz"}).status, 0);
  // The signer's key and fingerprint are taken from the command's own JSON, so the rest of the
  // test uses what an operator would copy from it.
  const KyrRun signed_run = kyr({"--json", "bundle", "sign", "echo.kyrz", "--key", "signing.key"});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  const json signer = json::parse(signed_run.out);
  const std::string public_key = signer.at("public_key");
  const std::string fingerprint = signer.at("fingerprint");
  // The refusal names the command that trusts the key, with the key.
  const KyrRun untrusted = kyr({"module", "deploy", "echo.kyrz"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("untrusted key"), std::string::npos) << untrusted.err;
  EXPECT_NE(untrusted.err.find("kyr policy add --key " + public_key + " --name "), std::string::npos) << untrusted.err;
  // The bundle is already signed; advice to sign it would send the operator the wrong way.
  EXPECT_EQ(untrusted.err.find("kyr bundle sign"), std::string::npos) << untrusted.err;

  // Forms the client refuses before it asks the host.
  const KyrRun secret = kyr({"policy", "add", "--key", "signing.key", "--name", "release key"});
  // Exit status 2 marks these as usage errors, unlike the host's refusals further down, which exit
  // with 1.
  EXPECT_EQ(secret.status, 2);
  EXPECT_NE(secret.err.find("looks like a secret key"), std::string::npos) << secret.err;
  const KyrRun bad_tier = kyr({"policy", "add", "--key", public_key, "--name", "x", "--tier", "gold"});
  EXPECT_EQ(bad_tier.status, 2);
  EXPECT_NE(bad_tier.err.find("--tier is Core, Trusted, Vendor or Deprecated, got 'gold'"), std::string::npos);

  const KyrRun added = kyr({"policy", "add", "--key", public_key, "--name", "release key", "--tier", "vendor",
                            "--expires", "2099-01-01T00:00:00Z", "--on-revoke", "quarantine", "--notes", "CI"});
  ASSERT_EQ(added.status, 0) << added.err << host_->out();
  EXPECT_EQ(added.out, fmt::format("Added the trust policy of {}\n", fingerprint));
  // The host stamps a policy with the first eight hex digits of the operator's public key, not
  // with the whole of it.
  const std::string operator_key = test::read_text(home() / ".kyr" / "identity.pub").substr(0, 8);
  const KyrRun got = kyr({"--json", "policy", "get", fingerprint});
  ASSERT_EQ(got.status, 0) << got.err;
  const json policy = json::parse(got.out).at("policy");
  EXPECT_EQ(policy.at("name"), "release key");
  // Given as "vendor" and stored as "Vendor"; the action on revocation is spelled out in the same
  // way. A contact was not given, so it is present and null.
  EXPECT_EQ(policy.at("tier"), "Vendor");
  EXPECT_EQ(policy.at("on_revoke"), "Quarantine");
  EXPECT_EQ(policy.at("expires_at"), 4070908800);
  EXPECT_EQ(policy.at("notes"), "CI");
  EXPECT_EQ(policy.at("contact"), nullptr);
  EXPECT_EQ(policy.at("added_by"), "operator:" + operator_key);
  // The stamp is taken when the policy is added, so it can only be near the present; five minutes
  // leave room for a slow machine.
  EXPECT_NEAR(policy.at("added_at").get<double>(), static_cast<double>(std::time(nullptr)), 300);
  // The same file that was refused above now deploys, with nothing changed but the policy.
  const KyrRun deployed = kyr({"module", "deploy", "echo.kyrz"});
  ASSERT_EQ(deployed.status, 0) << deployed.err << host_->out();

  const KyrRun twice = kyr({"policy", "add", "--key", public_key, "--name", "again"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("Trust policy already exists: " + fingerprint), std::string::npos) << twice.err;

  // The operator's own public key file, and an expiry counted from now.
  const KyrRun from_file =
      kyr({"--json", "policy", "add", "--key", (home() / ".kyr" / "identity.pub").native(), "--name", "ops",
           "--expires", "1h"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  // identity.pub ends in a newline, which the 64 digits leave out. They decode to the 32 bytes
  // that the fixed-size span below must have.
  const auto own_key = core::hex_decode(test::read_text(home() / ".kyr" / "identity.pub").substr(0, 64)).value();
  const std::string own_fingerprint =
      core::security::key_fingerprint(std::span<const std::uint8_t, 32>(own_key.data(), 32));
  EXPECT_EQ(json::parse(from_file.out).at("fingerprint"), own_fingerprint);
  const json own = json::parse(kyr({"--json", "policy", "get", own_fingerprint}).out).at("policy");
  // Neither option was given this time, so these are the defaults.
  EXPECT_EQ(own.at("tier"), "Trusted");
  EXPECT_EQ(own.at("on_revoke"), "BlockFuture");
  // "1h" is checked as a distance from the policy's own stamp, 3600 seconds, because the moment of
  // the call is not known here.
  EXPECT_EQ(own.at("expires_at").get<std::int64_t>() - own.at("added_at").get<std::int64_t>(), 3600);

  const KyrRun revoked = kyr({"policy", "revoke", fingerprint});
  ASSERT_EQ(revoked.status, 0) << revoked.err << host_->out();
  EXPECT_EQ(revoked.out, fmt::format("Revoked the trust policy of {}\n", fingerprint));
  const json after = json::parse(kyr({"--json", "policy", "get", fingerprint}).out).at("policy");
  // Revoking marks the policy and does not delete it: it can still be fetched, and it says who
  // ended it. That record is also what lets the second revocation be told from one of an unknown
  // key.
  EXPECT_EQ(after.at("revoked"), true);
  EXPECT_EQ(after.at("revoked_by"), "operator:" + operator_key);
  const KyrRun again = kyr({"policy", "revoke", fingerprint});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Trust policy already revoked: " + fingerprint), std::string::npos) << again.err;
}

// The ids `kyr module list --json` prints name modules everywhere, versions with '-' in
// them included; the table is sorted by name and version and its long cells are cut,
// while the JSON keeps them whole.
TEST_F(KyrFirstDayHostTest, ModulesAreNamedByTheListsIdsAndListedInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_host(false));
  // Deployed out of order, so a table in order has to have been sorted. 0.9.0 and 0.10.0 tell a
  // comparison by number from one by text, which would put 0.10.0 first.
  for (const char* version : {"0.10.0", "1.0.0-rc.1", "0.9.0"}) ASSERT_NO_FATAL_FAILURE(deploy(echo_module(version)));

  const KyrRun listed = kyr({"--json", "module", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> ids;
  std::size_t longest_provides = 0;
  const json modules = json::parse(listed.out).at("modules");
  for (const auto& m : modules) {
    ids.push_back(m.at("id"));
    std::string provides;
    for (const auto& p : m.at("provides")) provides += p.get<std::string>() + ", ";
    longest_provides = std::max(longest_provides, provides.size());
  }
  // Makes sure there is something to cut: a list of over 100 characters cannot fit the 60 columns
  // the table allows, and without one the checks on the table would pass idly.
  EXPECT_GT(longest_provides, 100U) << listed.out;  // the host's own module
  ASSERT_NE(std::find(ids.begin(), ids.end(), "echo-wasm-1.0.0-rc.1"), ids.end()) << listed.out;

  const KyrRun table = kyr({"module", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<std::string> order;
  for (const auto& line : lines_of(table.out)) {
    const auto cells = cells_of(line);
    // Checked for the header as well as the rows, and before cells[7] is read: an empty or broken
    // cell would change the count.
    ASSERT_EQ(cells.size(), 8U) << line;
    // Measured in characters, since the ellipsis would add two to a count of bytes.
    EXPECT_LE(columns(cells[7]), 60U) << line;
    order.push_back(cells[0] + " " + cells[1]);
  }
  const std::vector<std::string> wanted{"NAME VERSION", "echo-wasm 0.9.0", "echo-wasm 0.10.0", "echo-wasm 1.0.0-rc.1",
                                        "sys v0.1.0+local"};
  EXPECT_EQ(order, wanted) << table.out;
  // The bytes are a UTF-8 ellipsis. The newline right after it shows that the cut cell is the last
  // one of its line.
  EXPECT_NE(table.out.find("\xE2\x80\xA6\n"), std::string::npos) << table.out;

  const KyrRun info = kyr({"--json", "admin", "getModuleInfo", "--module-id", "echo-wasm-1.0.0-rc.1"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The id must be split after the name echo-wasm, although both the name and the version contain
  // a '-'.
  EXPECT_EQ(json::parse(info.out).at("metadata").at("version"), "1.0.0-rc.1") << info.out;

  const KyrRun removed = kyr({"module", "remove", "echo-wasm-1.0.0-rc.1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed echo-wasm@1.0.0-rc.1\n");
  const KyrRun removed_too = kyr({"module", "remove", "echo-wasm-0.9.0"});
  ASSERT_EQ(removed_too.status, 0) << removed_too.err;
  EXPECT_EQ(removed_too.out, "Removed echo-wasm@0.9.0\n");
  const std::string left = kyr({"--json", "module", "list"}).out;
  EXPECT_EQ(left.find("echo-wasm-1.0.0-rc.1"), std::string::npos) << left;
  EXPECT_EQ(left.find("echo-wasm-0.9.0"), std::string::npos) << left;
  // The neighbouring version stays, so a removal takes the one version it names and not the
  // module's others.
  EXPECT_NE(left.find("echo-wasm-0.10.0"), std::string::npos) << left;
}

// `kyr logs` prints a process module's output lines and a WebAssembly module's log lines
// from the host's log, by any of the module's names, and with -f the lines that come
// after it started.
TEST_F(KyrFirstDayHostTest, LogsPrintAModulesOwnLinesAndFollowThem) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  // Has to run before start_host, because a running host writes this log.
  const KyrRun no_log = kyr({"logs", "events-a"});
  EXPECT_EQ(no_log.status, 1);
  EXPECT_NE(no_log.err.find("No host log at " + (data() / "logs" / "kyr-host.log").native()), std::string::npos)
      << no_log.err;

  ASSERT_NO_FATAL_FAILURE(start_host(false));
  ASSERT_NO_FATAL_FAILURE(deploy(echo_module("0.1.0")));
  const fs::path events = root() / "events-a";
  test::write_events_module(events, "events-a");
  ASSERT_NO_FATAL_FAILURE(deploy(events));
  // Sends one order to the events module through its service and returns the answer. A missing
  // answer is recorded as a failure with the host's output, and the caller's comparison then stops
  // the test.
  const auto ask = [&](const std::string& order) {
    const auto call = test::send_echo(home(), data(), "events.a", order, 20000ms);
    EXPECT_TRUE(call.answered) << test::describe(call) << host_->out();
    return call.echoed;
  };
  // Asks for three lines of 20 bytes, newline included, which is why the pattern below wants 19
  // x's.
  ASSERT_EQ(ask("flood:3:20"), "flooded");

  const std::regex output_line(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z stderr x{19})");
  std::string first;
  // The module's output reaches the log some time after the call is answered, so the command is
  // repeated until the lines are there. The wait accepts three or more; the exact count after it
  // rejects extra ones.
  ASSERT_TRUE(test::eventually([&] {
    first = kyr({"logs", "events-a"}).out;
    return lines_of(first).size() >= 3;
  })) << first << host_->out();
  ASSERT_EQ(lines_of(first).size(), 3U) << first;
  for (const auto& line : lines_of(first)) EXPECT_TRUE(std::regex_match(line, output_line)) << line;
  // The module writes nothing in between, so the name with its version, joined either way, has to
  // give the very same text as the bare name.
  for (const char* name : {"events-a-1.0.0", "events-a@1.0.0"}) {
    const KyrRun run = kyr({"logs", name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, first) << name;
  }
  const KyrRun wasm = kyr({"logs", "echo-wasm"});
  EXPECT_EQ(wasm.status, 0) << wasm.err;
  EXPECT_NE(wasm.out.find(" INFO echo-wasm ready\n"), std::string::npos) << wasm.out;
  EXPECT_EQ(wasm.out.find("stderr"), std::string::npos) << wasm.out;
  // "events" is just the beginning of a module's name. With a log present, finding no lines is an
  // empty answer and not an error, unlike the missing log above.
  const KyrRun nobody = kyr({"logs", "events"});
  EXPECT_EQ(nobody.status, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "");

  // kyr() returns when the command has ended, which a following one does not do by itself.
  // HostProcess runs the client in the background instead, where its output can be watched and a
  // signal can end it.
  test::HostProcess follower(root(), {"--data-dir", data().native(), "logs", "-f", "events-a"},
                             {"HOME=" + home().native()}, {}, std::string(KYR_BINARY_DIR) + "/src/kyr");
  // Seeing an old line first proves that the follower is up before the new one is written;
  // otherwise that line might be read as part of the existing log.
  ASSERT_TRUE(follower.wait_for_output(std::string(19, 'x') + "\n", 30s)) << follower.out() << follower.err();
  // A single line of 40 x's, so its length tells it from the 19 of the earlier ones.
  ASSERT_EQ(ask("flood:1:41"), "flooded");
  EXPECT_TRUE(follower.wait_for_output(std::string(40, 'x') + "\n", 30s)) << follower.out() << follower.err();
  ::kill(follower.pid(), SIGTERM);
  (void)follower.wait_exit(10s);
}

}  // namespace
}  // namespace kyr::cli::first_day_test
