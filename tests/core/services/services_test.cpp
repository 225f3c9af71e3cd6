/*
 * Exercises the in-memory key-value store, the log service and the asset service through their
 * public calls, with run() from the fixture waiting for the asynchronous ones. The log tests
 * capture events and compare level, target and rendered text, so the exact wording of messages is
 * part of the contract here. The asset tests lay out a real bundle directory before each test and
 * build a service with a chosen set of declared paths. A refusal to resolve shows up as an empty
 * result, and its reason is visible in the captured log alone, which is why a capture has to be
 * alive before the call under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "core/services/assets.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/log_service.hpp"

namespace kyr::core::services {
namespace {

namespace fs = std::filesystem;

const ModuleId kEcho{"echo", "1.2.0", "a1"};

class ServicesTest : public testing::RuntimeFixture {
 protected:
};

// Copies the characters without a terminating NUL, so "one" becomes three bytes and an empty
// string an empty value.
KvValue value_of(std::string_view s) { return {s.begin(), s.end()}; }

// Results come in two layers: the outer one says whether the call worked, the inner optional
// whether the key was there. A missing key is therefore a success with an empty optional.
TEST_F(ServicesTest, InMemoryStoreGetSetDelete) {
  auto store = InMemoryKvStore::create();
  auto absent = run(store->get("never"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Deleting a missing key is no error; the returned flag tells whether something was removed.
  EXPECT_EQ(*run(store->delete_key("never")), false);

  ASSERT_TRUE(run(store->set("k", value_of("one"))));
  ASSERT_TRUE(run(store->set("k", value_of("two"))));
  EXPECT_EQ(*run(store->get("k")), std::optional<KvValue>(value_of("two")));
  // An empty value is stored, not absent.
  ASSERT_TRUE(run(store->set("empty", {})));
  EXPECT_EQ(*run(store->get("empty")), std::optional<KvValue>(KvValue{}));

  EXPECT_EQ(*run(store->delete_key("k")), true);
  EXPECT_FALSE(run(store->get("k"))->has_value());
  EXPECT_EQ(*run(store->delete_key("k")), false);
}

// The fixed-level calls pass the message on after the module's tag, while log() adds a space and
// then the pairs as key=value, in the order given. With no pairs that space remains, hence "bare "
// with a trailing blank.
TEST_F(ServicesTest, LogServiceWritesOneEventPerCall) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  DefaultLogService service;
  run(service.error(kEcho, "e"));
  run(service.warn(kEcho, "w"));
  run(service.info(kEcho, "started"));
  run(service.debug(kEcho, "d"));
  run(service.trace(kEcho, "t"));
  run(service.log(LogLevel::Debug, kEcho, "listening", {{"port", "8080"}}));
  run(service.log(LogLevel::Warn, kEcho, "bare", {}));
  run(service.log(LogLevel::Info, kEcho, "two", {{"a", "1"}, {"b", "2"}}));

  struct Expected {
    log::Level level;
    std::string message;
  };
  const std::vector<Expected> expected = {
      {log::Level::Error, "[echo@1.2.0/a1] e"},
      {log::Level::Warn, "[echo@1.2.0/a1] w"},
      {log::Level::Info, "[echo@1.2.0/a1] started"},
      {log::Level::Debug, "[echo@1.2.0/a1] d"},
      {log::Level::Trace, "[echo@1.2.0/a1] t"},
      {log::Level::Debug, "[echo@1.2.0/a1] listening port=8080"},
      {log::Level::Warn, "[echo@1.2.0/a1] bare "},
      {log::Level::Info, "[echo@1.2.0/a1] two a=1 b=2"},
  };
  const auto events = capture.sink().events();
  // Has to stop the test on a mismatch, because the loop indexes events by the size of the
  // expected list.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].level, expected[i].level) << i;
    EXPECT_EQ(events[i].message, expected[i].message) << i;
    EXPECT_EQ(events[i].target, "kyr_core::services") << i;
    // The pairs given to log() end up in the message text and not as structured fields of the
    // event.
    EXPECT_TRUE(events[i].fields.empty()) << i;
  }
}

TEST_F(ServicesTest, LogServiceBelowTheFilterWritesNothing) {
  // Debug and Trace are both less severe than Info, so neither the fixed-level call nor log() may
  // leave an event.
  log::ScopedLogCapture capture(log::Filter(log::LevelFilter::Info));
  ASSERT_TRUE(capture.ok());
  DefaultLogService service;
  run(service.debug(kEcho, "hidden"));
  run(service.log(LogLevel::Trace, kEcho, "hidden", {{"k", "v"}}));
  EXPECT_TRUE(capture.sink().events().empty());
}

// A bundle directory with declared and undeclared files, a directory and links.
class AssetsTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The bundle sits one level below the temporary directory, which leaves room beside it for a
    // file that is outside the bundle but really exists.
    root_ = dir_.path() / "bundle";
    fs::create_directories(root_ / "images/icons");
    fs::create_directories(root_ / "data");
    write(root_ / "images/logo.png", "PNG");
    write(root_ / "images/icons/b.png", "B");
    write(root_ / "data/.hidden", "H");
    write(dir_.path() / "outside.txt", "SECRET");
    fs::create_symlink(dir_.path() / "outside.txt", root_ / "images/escape.png");
    // A relative link target is resolved from the link's own directory, so this one leads to
    // images/logo.png.
    fs::create_symlink("logo.png", root_ / "images/inner.png");
  }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  // Takes the set by value and moves it into the service, so each test can hand over a temporary
  // or keep its own copy.
  AssetService service(std::unordered_set<std::string> declared) { return {kEcho, root_, std::move(declared)}; }

  TempDir dir_ = *TempDir::create("assets");
  fs::path root_;
};

// Nearly every bad path is declared on purpose: an undeclared one is turned away by the manifest
// check and would never reach the later checks on syntax, existence, links and file type. Only
// images/other.png is left out, to cover that first check.
TEST_F(AssetsTest, ResolveRefusesAllButDeclaredFilesInsideTheBundle) {
  const std::unordered_set<std::string> declared = {
      "images/logo.png", "images//logo.png", "images/", "data/.hidden", "images/../images/logo.png",
      "./images/logo.png", "images/escape.png", "images/inner.png", "images/icons", "missing.png", "/images/logo.png"};
  auto assets = service(declared);
  struct Case {
    std::string path;
    bool resolved;
    std::string log;  // the refusal's log message
    std::string error;  // its `error` field, for sanitising failures
  };
  const std::vector<Case> cases = {
      {"images/logo.png", true, "", ""},
      {"images/inner.png", true, "", ""},  // a link that stays inside
      {"/images/logo.png", true, "", ""},  // declared with its slash; the slash is then skipped
      {"images/other.png", false, "Asset not declared in manifest - access denied", ""},
      {"images//logo.png", false, "Path sanitization failed - potential security violation",
       "Invalid path: empty component in 'images//logo.png'"},
      {"images/", false, "Path sanitization failed - potential security violation",
       "Invalid path: empty component in 'images/'"},
      {"data/.hidden", false, "Path sanitization failed - potential security violation",
       "Invalid path: hidden file '.hidden' in 'data/.hidden'"},
      {"images/../images/logo.png", false, "Path sanitization failed - potential security violation",
       "Invalid path: parent directory reference '..' in 'images/../images/logo.png'"},
      {"./images/logo.png", false, "Path sanitization failed - potential security violation",
       "Invalid path: current directory reference '.' in './images/logo.png'"},
      {"images/escape.png", false, "Path traversal attempt detected - access denied", ""},
      {"images/icons", false, "Asset not found or is not a file", ""},
      {"missing.png", false, "Asset file does not exist", ""},
  };
  for (const auto& c : cases) {
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    auto resolved = assets.resolve_asset(c.path);
    EXPECT_EQ(resolved.has_value(), c.resolved) << c.path;
    if (c.resolved) {
      // All three accepted spellings end at the same canonical file. The leading slash has to go
      // before joining, since root_ / "/images/logo.png" would discard root_ and yield the
      // absolute path.
      EXPECT_EQ(*resolved, fs::canonical(root_ / "images/logo.png")) << c.path;
      continue;
    }
    auto event = capture.sink().find(c.log);
    ASSERT_TRUE(event.has_value()) << c.path;
    EXPECT_EQ(event->target, "kyr_core::services::assets");
    ASSERT_NE(event->field("module_id"), nullptr);
    EXPECT_EQ(event->field("module_id")->to_string(), "echo@1.2.0/a1");
    // Only syntax failures carry an `error` field; the other cases leave the expected text empty
    // and skip this check.
    if (!c.error.empty()) {
      ASSERT_NE(event->field("error"), nullptr) << c.path;
      EXPECT_EQ(event->field("error")->to_string(), c.error) << c.path;
    }
  }
  // A path made of slashes alone is reported as empty and not as having an empty component.
  EXPECT_EQ(asset_path_problem("///"), std::optional<std::string>("Empty asset path"));
}

TEST_F(AssetsTest, NothingDeclaredRefusesEverything) {
  log::ScopedLogCapture capture;
  auto assets = service({});
  EXPECT_FALSE(assets.resolve_asset("images/logo.png"));
  // read() hands the caller one combined text for "not found" and "denied"; which of the two it
  // was appears only in the log.
  auto read = run(assets.read("images/logo.png"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "Runtime error: Asset not found or access denied: images/logo.png (module: echo@1.2.0/a1)");
  // One refusal comes from resolve_asset and one from read, which shows that read passes the same
  // manifest check.
  EXPECT_EQ(capture.sink().count("Asset not declared in manifest - access denied"), 2U);
  EXPECT_EQ(*assets.list(""), std::vector<std::string>{});
}

TEST_F(AssetsTest, ReadGivesTheFileOrTheReadError) {
  auto assets = service({"images/logo.png"});
  auto read = run(assets.read("images/logo.png"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::string(read->begin(), read->end()), "PNG");

  // Root bypasses file permission bits, so the refusal below could not occur. The successful read
  // above has already been checked by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  // The file still exists and still resolves, as that needs no read permission on the file itself,
  // so the failure arises when it is opened for reading.
  fs::permissions(root_ / "images/logo.png", fs::perms::none);
  log::ScopedLogCapture capture;
  auto denied = run(assets.read("images/logo.png"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "Runtime error: Failed to read asset images/logo.png: Permission denied");
  EXPECT_TRUE(capture.sink().find("Failed to read asset file"));
}

// Listing works on the declared set and not on the disk: images/a.png and docs/readme.md are never
// created. The set is unordered, yet the results come back sorted.
TEST_F(AssetsTest, ListMatchesDeclaredPathsByPrefix) {
  auto assets = service({"images/a.png", "images/icons/b.png", "imagesque.png", "docs/readme.md"});
  using List = std::vector<std::string>;
  // The prefix matches whole path components, so "images" leaves out imagesque.png, and a trailing
  // slash makes no difference.
  EXPECT_EQ(*assets.list("images"), (List{"images/a.png", "images/icons/b.png"}));
  EXPECT_EQ(*assets.list("images/"), (List{"images/a.png", "images/icons/b.png"}));
  EXPECT_EQ(*assets.list(""), (List{"docs/readme.md", "images/a.png", "images/icons/b.png", "imagesque.png"}));
  EXPECT_EQ(*assets.list("nothing"), List{});
  log::ScopedLogCapture capture;
  // Two dots anywhere in the directory are refused, even inside a name where they are no parent
  // reference.
  auto bad = assets.list("a..b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Runtime error: Invalid directory path: 'a..b' (contains '..')");
  EXPECT_TRUE(capture.sink().find("Path traversal attempt detected in list_assets"));
}

}  // namespace
}  // namespace kyr::core::services
