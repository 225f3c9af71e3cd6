/*
 * Tests the trust store from its text form up to its use by several threads and processes. The
 * file tests take texts through load, serialize and parse without a store in use. The fixture
 * tests open a store in a fresh directory, change it, and read the file back through a separate
 * load, so that memory and disk are checked apart. Side effects are observed through the size
 * gauge, captured log events, file modes and the names left in the directory. The gauge is
 * process-wide, so it is read soon after the step that should have set it.
 */
#include "core/rbac/trust_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/rbac/metrics.hpp"
#include "rbac_metrics.hpp"
#include "support/fixture_files.hpp"
#include "support/hostile_files.hpp"
#include "support/read_text.hpp"

namespace kyr::core::rbac {
namespace {

namespace fs = std::filesystem;
using kyr::test::exported_metric;

const fs::path kFixtures = fs::path(KYR_SOURCE_DIR) / "tests/fixtures/rbac/trust_store";
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

using kyr::test::read_text;

// Binary mode writes the bytes as given, and an existing file is cut to nothing first. The
// temporary stream closes before the function returns, so a load that follows sees the whole text.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// lstat looks at the name itself and does not follow a link, so a link put in the store's place
// would not pass with its target's mode. A name that cannot be examined gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

// What a file gives: the load error's text, or "ok" and the text a save writes.
std::string outcome(const fs::path& file) {
  // Failures are turned into text and not into test failures, so a fixture can expect an error
  // just as it can expect a saved store.
  auto store = TrustStore::load(file);
  if (!store) return store.error().to_string() + "\n";
  auto saved = serialize_trust_store(store->list_operators());
  if (!saved) return "serialize: " + saved.error().to_string() + "\n";
  return "ok\n" + *saved;
}

// Each tests/fixtures/rbac/trust_store/<case>.toml against <case>.out.
TEST(TrustStoreFileTest, FixtureFilesGiveTheirExpectedOutcome) {
  // The lower bound keeps the test from passing when few or no fixtures are found.
  EXPECT_GE(kyr::test::check_fixture_files(kFixtures, ".toml", outcome), 10U);
}

// Whatever the texts hold, a saved store reloads as the same operators: a value
// cannot end its string and start a table of its own.
TEST(TrustStoreFileTest, SavedTextReloadsAsTheSameOperators) {
  // The first comment closes its string and opens a table that would make kKeyB an Admin if it
  // were written unescaped. The second holds control characters, a NUL, which needs its own
  // one-character string because a literal would end there, and a final backslash that could
  // swallow the closing quote.
  const std::vector<OperatorEntry> entries = {
      {kKeyA, Role::Operator, "\"\n[[operators]]\npublic_key = \"" + kKeyB + "\"\nrole = \"Admin\"\n", "t", "x"},
      {kKeyB, Role::Viewer, "tab\t cr\r nul" + std::string(1, '\0') + " del\x7f esc\x1b end\\", "", "\"''\"\"\""},
  };
  auto text = serialize_trust_store(entries);
  ASSERT_TRUE(text) << text.error().to_string();
  auto reloaded = parse_trust_store(*text);
  ASSERT_TRUE(reloaded) << reloaded.error().to_string() << "\n" << *text;
  ASSERT_EQ(reloaded->size(), 2U);
  EXPECT_EQ(reloaded->at(kKeyA), entries[0]);
  EXPECT_EQ(reloaded->at(kKeyB), entries[1]);

  // A lone 0xE9 byte is not UTF-8. Refusing it on writing matters because load refuses such a
  // file, and a store saved with it could not be opened again.
  const OperatorEntry latin1{kKeyA, Role::Admin, "caf\xe9", "t", "x"};
  auto refused = serialize_trust_store(std::span(&latin1, 1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Failed to serialize trust store to TOML: "))
      << refused.error().to_string();
}

TEST(TrustStoreFileTest, ReadFailures) {
  auto dir = TempDir::create("kyr-trust-").value();
  auto missing = TrustStore::load(dir.path() / "missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Failed to read trust store file: No such file or directory");
  // The bad byte sits in a TOML comment, so the refusal comes from reading the text and not from
  // parsing a value.
  write_text(dir.path() / "latin1.toml", "# caf\xe9\noperators = []\n");
  auto latin1 = TrustStore::load(dir.path() / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().to_string(), "Failed to read trust store file: stream did not contain valid UTF-8");
}

class TrustStoreTest : public ::testing::Test {
 protected:
  // Makes the directory and no store: the tests open it themselves, since some need a file at its
  // path or other options first.
  void SetUp() override { dir_ = std::make_unique<TempDir>(TempDir::create("kyr-trust-").value()); }

  fs::path path(const char* name = "trust_store.toml") const { return dir_->path() / name; }

  TrustStore open_store(TrustStoreOptions options = {}) {
    auto store = TrustStore::open(path(), std::move(options));
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }

  std::unique_ptr<TempDir> dir_;
};

TEST_F(TrustStoreTest, OpeningAMissingFileCreatesItsDirectoryAndAnEmptyPrivateStore) {
  log::ScopedLogCapture capture;
  // Neither "a" nor "b" exists, so opening has to create the whole chain of parents and not just
  // the file.
  const fs::path nested = dir_->path() / "a" / "b" / "trust_store.toml";
  auto store = TrustStore::open(nested);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(read_text(nested), "operators = []\n");
  // Looks at the group and others bits alone; all six must be clear.
  EXPECT_EQ(mode_of(nested) & 0077, 0U);
  EXPECT_FALSE(store->get_role(kKeyA));
  EXPECT_TRUE(store->list_operators().empty());
  ASSERT_TRUE(capture.ok());
  EXPECT_TRUE(capture.sink().find(
      "Trust store file " + nested.string() +
      " does not exist — creating empty trust store. RBAC will deny all requests until an operator is added."));
}

TEST_F(TrustStoreTest, OpeningAnEmptyArrayWarnsAndSetsTheGaugeToZero) {
  write_text(path(), "operators = []\n");
  // Opening this file can never yield 7, so reading 0 afterwards shows that the open itself set
  // the gauge.
  set_trust_store_size(7);
  log::ScopedLogCapture capture;
  auto store = open_store();
  EXPECT_EQ(store.size(), 0U);
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 0);
  ASSERT_TRUE(capture.ok());
  EXPECT_TRUE(capture.sink().find("Trust store loaded from " + path().string() +
                                  " but contains zero operators — all RBAC requests will be denied. Add an "
                                  "operator with: kyr trust add <pubkey> --role admin"));
  // An empty file is no empty store.
  write_text(path(), "");
  // A store file cut to nothing therefore shows up as an error at opening, and not as a store
  // without operators.
  auto empty = TrustStore::open(path());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().to_string().starts_with("Failed to parse trust store TOML: ")) << empty.error().to_string();
  EXPECT_NE(empty.error().to_string().find("missing field `operators`"), std::string::npos);
}

TEST_F(TrustStoreTest, ChangesAreSavedAndTheirErrorsNameTheKey) {
  auto store = open_store();
  ASSERT_TRUE(store.add_operator(kKeyA, Role::Viewer, "ops team", "cli"));
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 1);
  // A second object reads the file, so the entry is checked as it was saved and not as the first
  // object remembers it.
  auto reloaded = TrustStore::load(path()).value();
  ASSERT_EQ(reloaded.list_operators().size(), 1U);
  const auto entry = reloaded.list_operators().front();
  EXPECT_EQ(entry.public_key, kKeyA);
  EXPECT_EQ(entry.role, Role::Viewer);
  EXPECT_EQ(entry.comment, "ops team");
  EXPECT_EQ(entry.added_by, "cli");
  // The time is UTC with a numeric offset and no "Z". A fraction is absent or has 3, 6 or 9
  // digits, so half a second would read .500 and not .5.
  EXPECT_TRUE(std::regex_match(entry.added_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << entry.added_at;

  // The refused duplicate must leave the file's bytes and the Viewer role as they are; it does not
  // act as an update.
  const std::string before = read_text(path());
  auto again = store.add_operator(kKeyA, Role::Admin, "", "cli");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Operator already exists: " + kKeyA);
  EXPECT_EQ(read_text(path()), before);
  EXPECT_EQ(store.get_role(kKeyA), Role::Viewer);

  auto absent = store.update_role(kKeyB, Role::Admin);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "Operator not found: " + kKeyB);

  ASSERT_TRUE(store.update_role(kKeyA, Role::Operator));
  EXPECT_EQ(TrustStore::load(path())->get_role(kKeyA), Role::Operator);
  // A change of role must not stamp the entry with a new time.
  EXPECT_EQ(TrustStore::load(path())->list_operators().front().added_at, entry.added_at);

  // Removing an absent key still rewrites the file (here: dropping a hand-added comment).
  write_text(path(), "# by hand\n" + read_text(path()));
  // Removing an absent key succeeds, whereas update_role reports it as not found.
  ASSERT_TRUE(store.remove_operator(kKeyB));
  EXPECT_EQ(read_text(path()).find("# by hand"), std::string::npos);
  // kKeyA is an Operator by now, so the rule that keeps the last Admin does not stop its removal.
  ASSERT_TRUE(store.remove_operator(kKeyA));
  EXPECT_EQ(read_text(path()), "operators = []\n");
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 0);
  EXPECT_FALSE(store.get_role(kKeyA));
}

TEST_F(TrustStoreTest, TemporaryFileNames) {
  // Just the last extension is replaced, so "a.b.toml" gives "a.b.tmp", and a name with no
  // extension gains one. Where the replacement would give the store's own name back, ".tmp" is
  // appended.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/trust_store.toml", "/d/trust_store.tmp"},
      {"/d/store", "/d/store.tmp"},
      {"/d/a.b.toml", "/d/a.b.tmp"},
      {"/d/x.tmp", "/d/x.tmp.tmp"},  // never the store itself
      {"trust_store.toml", "trust_store.tmp"},
  };
  for (const auto& [store, temp] : cases) EXPECT_EQ(TrustStore::temp_path_for(store), fs::path(temp)) << store;
  // The lock file follows the same rule with ".lock", including the appended form.
  EXPECT_EQ(TrustStore::lock_path_for("/d/trust_store.toml"), fs::path("/d/trust_store.lock"));
  EXPECT_EQ(TrustStore::lock_path_for("/d/x.lock"), fs::path("/d/x.lock.lock"));
}

// The set sorts the names, so a comparison does not depend on the order of iteration, and an
// unexpected leftover makes it fail.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Temporary files have names of their own: whatever lies at the plain temporary name
// (a stale file, a link) is neither written through nor leaks its mode into the store.
TEST_F(TrustStoreTest, SaveWritesAFreshPrivateFileWhateverLiesAtTheTemporaryName) {
  auto store = open_store();
  const fs::path temp = TrustStore::temp_path_for(path());
  // Had the save reused this file, the rename would have carried its open mode into the store.
  write_text(temp, "stale");
  ::chmod(temp.c_str(), 0666);
  ASSERT_TRUE(store.add_operator(kKeyA, Role::Admin, "", "cli"));
  EXPECT_EQ(mode_of(path()), 0600U);
  // The text is still there, so the save neither truncated this file nor moved it into place.
  EXPECT_EQ(read_text(temp), "stale");
  fs::remove(temp);

  const fs::path victim = path("victim.txt");
  write_text(victim, "keep me");
  // The plain name had to be freed first, since a link cannot be created over an existing file.
  // Writing through this one would destroy the victim's text.
  fs::create_symlink(victim, temp);
  ASSERT_TRUE(store.add_operator(kKeyB, Role::Viewer, "", "cli"));
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(mode_of(path()), 0600U);
  EXPECT_EQ(TrustStore::load(path())->size(), 2U);
  // The link and the lock file stay, and no other temporary name is left behind by the two saves.
  EXPECT_EQ(names_in(dir_->path()),
            (std::set<std::string>{"trust_store.toml", "trust_store.lock", "trust_store.tmp", "victim.txt"}));
}

TEST_F(TrustStoreTest, FailedSaveKeepsTheChangeInMemoryAndReportsTheStep) {
  // The store's name leaves no room for the temporary name's random suffix.
  const fs::path long_path = dir_->path() / (std::string(246, 'n') + ".toml");
  write_text(long_path, "operators = []\n");
  auto store = TrustStore::open(long_path).value();
  auto create = store.add_operator(kKeyA, Role::Admin, "", "cli");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().to_string(), "Failed to create temp trust store file: File name too long");
  // An error from add_operator does not mean that the operator is absent: the table has already
  // changed when the save fails.
  EXPECT_EQ(store.get_role(kKeyA), Role::Admin);

  auto in_place = open_store();
  ASSERT_TRUE(in_place.add_operator(kKeyA, Role::Admin, "", "cli"));
  // A directory at the store's name cannot be renamed over.
  fs::remove(path());
  // The temporary file can still be written beside the directory, so the failure comes at the last
  // step, the rename.
  fs::create_directories(path() / "x");
  auto rename = in_place.save();
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().to_string(), "Failed to rename temp file: Is a directory");
  EXPECT_EQ(names_in(dir_->path()).count("trust_store.tmp"), 0U);
  // Clears the name so that the next save can succeed.
  fs::remove_all(path());
  // The change unsaved, memory stays the authority: the next change builds on it.
  ASSERT_TRUE(in_place.add_operator(kKeyB, Role::Viewer, "", "cli"));
  auto reloaded = TrustStore::load(path()).value();
  // No store file was left, so this entry can only have come from memory.
  EXPECT_EQ(reloaded.get_role(kKeyA), Role::Admin);
  EXPECT_EQ(reloaded.get_role(kKeyB), Role::Viewer);
}

// Two processes changing the store at once (the host and an offline `kyr trust add`,
// or two of those): every change reported done is in the file.
TEST_F(TrustStoreTest, TwoProcessesAddingAtOnceLoseNoOperator) {
  (void)open_store();
  // The children use the keys 0 to 49 and 1000 to 1049, padded with zeros to 64 digits. No add can
  // fail as a duplicate, and the final size must be 100.
  constexpr int kPerProcess = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit status: the number of failed adds, at most 50, or 100
      // when the store cannot be opened. _exit ends it without running destructors or exit
      // handlers, so it never enters the parent's teardown or test reporting.
      int failures = 0;
      auto store = TrustStore::open(path());
      if (!store) ::_exit(100);
      for (int i = 0; i < kPerProcess; ++i) {
        if (!store->add_operator(fmt::format("{:064}", p * 1000 + i), Role::Viewer, "", "cli")) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a normal exit from death by a signal, where the exit status would have no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "changes reported failed";
  }
  auto reloaded = TrustStore::load(path());
  ASSERT_TRUE(reloaded) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->size(), 2U * kPerProcess);
  // After 100 saves only the store and its lock file remain.
  EXPECT_EQ(names_in(dir_->path()), (std::set<std::string>{"trust_store.toml", "trust_store.lock"}));

  // This process's table is refreshed by its next change, which keeps the others'.
  auto store = TrustStore::load(path()).value();
  ASSERT_TRUE(store.add_operator(kKeyA, Role::Admin, "", "cli"));
  EXPECT_EQ(store.size(), 2U * kPerProcess + 1);
}

// One key in two spellings is one operator, in memory as in the file.
TEST_F(TrustStoreTest, KeysAreLowerCasedOnEveryWrite) {
  auto store = open_store();
  const std::string upper(64, 'C');
  const std::string lower(64, 'c');
  ASSERT_TRUE(store.add_operator(upper, Role::Admin, "", "cli"));
  EXPECT_EQ(store.get_role(lower), Role::Admin);
  // The existing Admin entry must be found under the other spelling, or the key would get a second
  // entry with its own role.
  auto again = store.add_operator(lower, Role::Viewer, "", "cli");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Operator already exists: " + lower);
  // A second Admin, so that the demotion and removal below are not refused for taking away the
  // last one.
  ASSERT_TRUE(store.add_operator(kKeyA, Role::Admin, "", "cli"));
  ASSERT_TRUE(store.update_role(upper, Role::Operator));
  EXPECT_EQ(store.get_role(lower), Role::Operator);
  ASSERT_TRUE(store.remove_operator(upper));
  EXPECT_EQ(store.size(), 1U);
  EXPECT_EQ(TrustStore::load(path())->size(), 1U);

  fs::remove(path());
  // Setting and presented key share one spelling because bootstrap compares them exactly; what it
  // stores is lower case all the same.
  auto fresh = open_store({.bootstrap_admin_key = upper});
  ASSERT_TRUE(fresh.bootstrap_first_admin(upper, "first").value());
  EXPECT_EQ(fresh.list_operators().front().public_key, lower);
}

// Readable by others the file tells who administers the host; writable, it lets them
// become one. The load says so once, and the next save narrows the mode.
TEST_F(TrustStoreTest, AFileOthersMayReadOrWriteWarnsWithItsMode) {
  for (const unsigned mode : {0644U, 0666U}) {
    // Starting each round from an empty list also keeps the add below from failing as a duplicate
    // in the second round.
    write_text(path(), "operators = []\n");
    ::chmod(path().c_str(), mode);
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    auto store = TrustStore::load(path()).value();
    EXPECT_EQ(capture.sink().count(fmt::format(
                  "Trust store file {} is accessible by group or others (mode {:04o}); restrict it with: chmod 600 {}",
                  path().string(), mode, path().string())),
              1U);
    // The save puts a new file in place with mode 0600, whatever the mode of the old one was.
    ASSERT_TRUE(store.add_operator(kKeyA, Role::Admin, "", "cli"));
    EXPECT_EQ(mode_of(path()), 0600U);
    const auto events = capture.sink().events();
    // Counts by a phrase without path or mode, so a second warning from the add would show even if
    // its details differed.
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.message.find("accessible by") != std::string::npos; }),
              1);
  }
}

// What an attacker plants at the store's name is refused at once, never waited on or
// read without bound.
TEST_F(TrustStoreTest, HostileFilesAtTheStoresNameAreRefused) {
  for (const auto kind : kyr::test::kHostileFiles) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    // One byte above the store's limit, so an oversized file is tested right at the edge.
    kyr::test::plant_hostile_file(path(), kind, TrustStore::kMaxTrustStoreBytes + 1);
    auto store = TrustStore::open(path());
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().to_string().starts_with("Failed to read trust store file: ")) << store.error().to_string();
  }
}

TEST_F(TrustStoreTest, BootstrapAddsOnlyTheConfiguredKeyToAnEmptyStore) {
  // `setting` is the configured bootstrap key, `key` the one a client presents, and `added` tells
  // whether that client should become Admin.
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string key;
    bool pre_seeded;
    bool added;
  };
  const Case cases[] = {
      {"no setting: an empty store makes nobody admin", std::nullopt, kKeyA, false, false},
      {"the configured key on an empty store", kKeyA, kKeyA, false, true},
      {"another key on an empty store", kKeyA, kKeyB, false, false},
      {"keys are compared exactly", kKeyA, std::string(64, 'A'), false, false},
      {"the configured key on a seeded store", kKeyA, kKeyA, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the file, open_store creates an empty store again, so no case sees the operator
    // added by the one before.
    fs::remove(path());
    if (c.pre_seeded) {
      write_text(path(), "[[operators]]\npublic_key = \"" + kKeyB +
                             "\"\nrole = \"Viewer\"\ncomment = \"\"\nadded_at = \"x\"\nadded_by = \"cli\"\n");
    }
    auto store = open_store({.bootstrap_admin_key = c.setting});
    // Read after opening, because opening a missing file writes one; what changes from here on is
    // the work of the bootstrap.
    const std::string before = read_text(path());
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    auto added = store.bootstrap_first_admin(c.key, "Auto-bootstrapped first admin");
    EXPECT_EQ(capture.sink().count("Trust store empty - bootstrapping first admin: " + c.key), c.added ? 1U : 0U);
    // The result has two layers: the outer one fails when the call could not be carried out, the
    // inner one tells whether an operator was added. A key that does not qualify is a plain false
    // and no error.
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*added, c.added);
    if (!c.added) {
      EXPECT_EQ(read_text(path()), before);
      EXPECT_EQ(store.get_role(c.key), c.pre_seeded && c.key == kKeyB ? std::optional(Role::Viewer) : std::nullopt);
      continue;
    }
    auto saved = TrustStore::load(path()).value().list_operators();
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0].public_key, c.key);
    EXPECT_EQ(saved[0].role, Role::Admin);
    EXPECT_EQ(saved[0].comment, "Auto-bootstrapped first admin");
    EXPECT_EQ(saved[0].added_by, "bootstrap");
    EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 1);
  }
}

// Clients arriving at once on an empty store: one Admin at most, whoever they are.
TEST_F(TrustStoreTest, ConcurrentBootstrapsMakeOneAdmin) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "with the setting" : "without the setting");
    fs::remove(path());
    TrustStoreOptions options;
    if (configured) options.bootstrap_admin_key = kKeyA;
    auto store = open_store(options);
    std::atomic<int> added{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    // Sixteen clients share one store object. Eight present kKeyA and eight present other keys,
    // each ending in a hex digit of its own.
    for (int i = 0; i < 16; ++i) {
      // Half present the configured key, half other keys.
      const std::string key = i % 2 == 0 ? kKeyA : std::string(63, 'c') + "0123456789abcdef"[i];
      // The key is copied because it dies with the loop pass; the store and the counters outlive
      // the threads, which are joined below.
      clients.emplace_back([&store, &added, &failed, key] {
        auto r = store.bootstrap_first_admin(key, "Auto-bootstrapped first admin");
        if (!r) {
          ++failed;
        } else if (*r) {
          ++added;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Eight clients hold the right key and yet one gets true: testing for an empty store and
    // adding to it must be a single step, or several could find it empty.
    EXPECT_EQ(added.load(), configured ? 1 : 0);
    const auto admins = TrustStore::load(path()).value().list_operators();
    EXPECT_EQ(admins.size(), configured ? 1U : 0U);
    if (configured) { EXPECT_EQ(admins.front().public_key, kKeyA); }
  }
}

// Saves run one at a time, so racing changes all reach the file and none is torn.
TEST_F(TrustStoreTest, ConcurrentChangesAllReachTheFile) {
  auto store = open_store();
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread changes its own copy of the store object, which is why the lambda is mutable.
    // The copies must still act as one store, or their saves would overwrite one another. Thread t
    // adds the keys t * 100 to t * 100 + 9, so none collide and 4 * 10 = 40 must arrive.
    writers.emplace_back([store, t, &failed]() mutable {
      for (int i = 0; i < 10; ++i) {
        if (!store.add_operator(fmt::format("{:064}", t * 100 + i), Role::Viewer, "", "cli")) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto reloaded = TrustStore::load(path());
  ASSERT_TRUE(reloaded) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->size(), 40U);
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 40);
}

TEST_F(TrustStoreTest, TheOnlyAdminStaysAndKeysAreReadInLowerCase) {
  auto store = open_store();
  ASSERT_TRUE(store.add_operator(kKeyA, Role::Admin, "", "cli"));
  ASSERT_TRUE(store.add_operator(kKeyB, Role::Viewer, "", "cli"));
  const std::string before = read_text(path());
  // kKeyB is a Viewer, so kKeyA is the only Admin. Removing and demoting it are refused alike, and
  // neither may touch memory or file.
  EXPECT_EQ(store.remove_operator(kKeyA).error().to_string(), "last Admin");
  EXPECT_EQ(store.update_role(kKeyA, Role::Operator).error().to_string(), "last Admin");
  EXPECT_EQ(store.get_role(kKeyA), Role::Admin);
  EXPECT_EQ(read_text(path()), before);
  // A second Admin lets the first go.
  ASSERT_TRUE(store.update_role(kKeyB, Role::Admin));
  // Works because kKeyB was promoted first; in the opposite order this would be refused as before.
  ASSERT_TRUE(store.update_role(kKeyA, Role::Viewer));
  ASSERT_TRUE(store.remove_operator(kKeyA));

  // A key written in upper case is matched in lower case; the later entry wins.
  const std::string upper(64, 'C');
  const std::string lower(64, 'c');
  // The same key twice, as Viewer in upper case and then as Operator in lower case. The two fold
  // into one entry with the role Operator.
  write_text(path(), "[[operators]]\npublic_key = \"" + upper + "\"\nrole = \"Viewer\"\ncomment = \"\"\nadded_at = \"t\"\n"
                     "added_by = \"x\"\n[[operators]]\npublic_key = \"" + lower + "\"\nrole = \"Operator\"\ncomment = \"\"\n"
                     "added_at = \"t\"\nadded_by = \"x\"\n");
  auto reloaded = TrustStore::load(path());
  ASSERT_TRUE(reloaded) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->size(), 1U);
  EXPECT_EQ(reloaded->get_role(lower), Role::Operator);
  // get_role takes the key as given and does not fold its case, unlike loading and the changes, so
  // a caller has to pass it in lower case.
  EXPECT_FALSE(reloaded->get_role(upper));
}

}  // namespace
}  // namespace kyr::core::rbac
