/*
 * Checks the security part of host start-up: setup_airlock_security reads the master key, opens
 * the trust store and audit log when RBAC is on, and gets a session secret from the cluster or a
 * local file. The fixture gives each test a runtime and a temporary directory; setup() runs the
 * coroutine to its end on that runtime, and outcome() reduces the result to a text to compare.
 * Several tests start twice in the same directory, so files left by the first start are part of
 * what the second one sees. The last tests cover the permission check on the master key file, both
 * directly and through a whole start.
 */
#include "host/startup/airlock_security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

// 32 bytes counting up from 00 to 1f, so a byte's value equals its index and a shifted or cut key
// would show.
const std::string kAirlockKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Masks off the file type: a regular file with st_mode 0100600 gives 0600. If stat fails the test
// is marked failed and the zeroed struct yields 0, which matches none of the modes expected here.
unsigned permission_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class AirlockSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  // Stop comes before join, because join waits for threads that must first be told to end. Both
  // are done before the fixture's members are destroyed.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  // data_dir is named but not created, so a test can tell whether start-up made it. Tests that
  // need other settings change the returned copy.
  HostConfig config(bool rbac) const {
    HostConfig c;
    c.data_dir = dir_.path() / "data";
    c.enable_rbac = rbac;
    c.session_timeout_secs = 3600;
    return c;
  }

  // With `pool` and a cluster, the trust store opens there while the secret is
  // established, as the host has it.
  HostResult<AirlockSecurity> setup(HostConfig c, std::shared_ptr<core::mesh::MeshCluster> cluster = nullptr,
                                    Environment::Vars env = {{"KYR_MASTER_KEY", kAirlockKeyHex}},
                                    core::BlockingPool* pool = nullptr) {
    // The config is taken by value and moved on, so a caller can reuse its own for several starts.
    // The 1 ms base_wait keeps waiting in these tests short.
    return core::block_on(runtime_, setup_airlock_security(std::move(c), std::move(cluster),
                                                           Environment(std::move(env)),
                                                           {.base_wait = std::chrono::milliseconds(1)}, pool));
  }

  // The error's display text, or "ok".
  std::string outcome(HostConfig c, Environment::Vars env = {{"KYR_MASTER_KEY", kAirlockKeyHex}},
                      std::shared_ptr<core::mesh::MeshCluster> cluster = nullptr, core::BlockingPool* pool = nullptr) {
    // The environment comes before the cluster in this method's parameters, but after it in
    // setup()'s.
    auto r = setup(std::move(c), std::move(cluster), std::move(env), pool);
    if (r) return "ok";
    // Start-up failures share this one kind, so the tests tell them apart by their text.
    EXPECT_EQ(r.error().kind(), HostError::Kind::OperationFailed);
    return r.error().to_string();
  }

  // Makes the parent directories, writes the key and sets the mode last. A file left at 0400 or
  // 0000 by an earlier round may refuse the write, but it already holds this text, and its owner
  // can still change the mode.
  fs::path key_file(const fs::path& p, unsigned mode) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << kAirlockKeyHex;
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p;
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 1}};
  core::TempDir dir_ = core::TempDir::create("kyr-airlock-").value();
};

// A cluster is passed although RBAC is off, so that an unwanted read of the secret would show in
// its kv_reads counter.
TEST_F(AirlockSecurityTest, RbacOffTouchesNothingAndEstablishesNoSecret) {
  core::log::ScopedLogCapture logs;
  auto cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
  auto r = setup(config(false), cluster);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(logs.sink().count("RBAC disabled - Divarur grants Admin to all authenticated clients (INSECURE)"), 1U);
  EXPECT_EQ(logs.sink().count("Session timeout: 3600s (60m)"), 1U);
  EXPECT_FALSE(r->trust_store);
  EXPECT_FALSE(r->audit_logger);
  EXPECT_FALSE(r->session_secret);
  EXPECT_EQ(cluster->node()->kv_reads, 0);
  // The socket path below lies in this directory, yet working out the path must not create it.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
  // The server record sits behind a lock; try_lock gives an empty result if someone else holds it,
  // hence the ASSERT before it is used.
  auto record = r->server->try_lock();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->socket_path, dir_.path() / "data" / "kyr.sock");
  EXPECT_EQ((*record)->session_timeout, std::chrono::seconds(3600));
  EXPECT_FALSE((*record)->trust_store);
  EXPECT_FALSE((*record)->audit_logger);
  // Set-up fills in the record but opens no listener.
  EXPECT_FALSE((*record)->listener);
  EXPECT_GT(r->started_at.time_since_epoch().count(), 0);
  // The last byte of the key, 1f at index 31, shows that the hex was decoded to its full length,
  // even with RBAC off.
  EXPECT_EQ(r->master_key[31], 0x1f);
}

TEST_F(AirlockSecurityTest, RbacOnFirstStartCreatesPrivateStoreAuditLogAndSecret) {
  core::log::ScopedLogCapture logs;
  auto cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
  // The environment repeats the default because the pool comes after it in the parameter list.
  auto r = setup(config(true), cluster, {{"KYR_MASTER_KEY", kAirlockKeyHex}}, &runtime_.blocking_pool());
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path data = dir_.path() / "data";
  const std::string store = (data / "trust_store.toml").string();
  const std::string audit = (data / "audit.jsonl").string();
  EXPECT_EQ(permission_bits(data / "trust_store.toml"), 0600U);
  EXPECT_EQ(permission_bits(data / "audit.jsonl"), 0600U);
  ASSERT_TRUE(r->trust_store);
  EXPECT_EQ(r->trust_store->size(), 0U);  // nobody is Admin by default
  ASSERT_TRUE(r->audit_logger);
  ASSERT_TRUE(r->session_secret);
  // From the cluster's first node, not a local file.
  const auto& kv = cluster->node()->kv;
  // The cluster holds the secret as raw bytes, equal to the one handed back.
  EXPECT_EQ(kv.at(std::string(kSessionSecretKey)), std::vector<std::uint8_t>(r->session_secret->begin(), r->session_secret->end()));
  EXPECT_FALSE(fs::exists(data / "session_secret"));
  {
    auto record = r->server->try_lock();
    ASSERT_TRUE(record);
    // Compares the pointers: the server must share the very store and logger that are returned, or
    // an operator added through one would be unknown to the other.
    EXPECT_EQ((*record)->trust_store, r->trust_store);
    EXPECT_EQ((*record)->audit_logger, r->audit_logger);
  }

  std::vector<std::string> lines;
  for (const auto& e : logs.sink().events()) {
    // Keeps the lines logged under the host's own target. The warning about the missing store file
    // is not among them and is counted separately below.
    if (e.target == "kyr_host") lines.push_back(e.message);
  }
  const std::vector<std::string> expected = {
      "RBAC enabled but trust_store_path not configured, using default: " + store,
      "RBAC enabled but audit_log_path not configured, using default: " + audit,
      "Divarur server initialized with RBAC enforcement enabled by default",
      "  Trust store: " + store,
      "  Audit log: " + audit,
      "  Session timeout: 3600s (60m)",
  };
  // Compares the whole list, so order, wording and extra lines matter: each default path is
  // announced before the summary that shows it.
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(logs.sink().count("Trust store file " + store +
                              " does not exist — creating empty trust store. RBAC will deny all requests until an "
                              "operator is added."),
            1U);

  // The second start finds the empty store and warns again; the audit log is made
  // private again.
  fs::permissions(data / "audit.jsonl", static_cast<fs::perms>(0640));
  // Drops the first start's lines, so that the count of 1 below belongs to the second start alone.
  logs.sink().clear();
  // No cluster is given this time, so this start has to make the local session_secret file that
  // the first one left out.
  ASSERT_TRUE(setup(config(true)));
  EXPECT_EQ(logs.sink().count("Trust store loaded from " + store +
                              " but contains zero operators — all RBAC requests will be denied. Add an operator "
                              "with: kyr trust add <pubkey> --role admin"),
            1U);
  EXPECT_EQ(permission_bits(data / "audit.jsonl"), 0600U);
  // Without a cluster the secret comes from the private local file.
  EXPECT_EQ(permission_bits(data / "session_secret"), 0600U);
}

// Two starts on the same directory. The first has no bootstrap key configured and must leave the
// store empty, because the second start needs an unclaimed store for its own key to succeed.
TEST_F(AirlockSecurityTest, OnlyTheConfiguredBootstrapKeyMayClaimAnEmptyStore) {
  const std::string key(64, 'a');
  {
    auto without = setup(config(true));
    ASSERT_TRUE(without) << without.error().to_string();
    EXPECT_FALSE(*without->trust_store->bootstrap_first_admin(key, "first"));
    EXPECT_EQ(without->trust_store->size(), 0U);
  }
  auto c = config(true);
  // The claim below uses 64 lower-case letters, so the configured key has to be compared without
  // regard to case.
  c.bootstrap_admin_key = std::string(64, 'A');  // written in upper case
  auto r = setup(std::move(c));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->trust_store);
  // The wrong key is tried while the store is still empty, so its refusal is due to the key and
  // not to an Admin who is already there.
  EXPECT_FALSE(*r->trust_store->bootstrap_first_admin(std::string(64, 'b'), "first"));
  EXPECT_TRUE(*r->trust_store->bootstrap_first_admin(key, "first"));
  EXPECT_EQ(r->trust_store->get_role(key), core::Role::Admin);
}

// Each case spoils one thing before start-up and expects the error to name the step that failed.
// The table runs twice, alone and with a cluster and pool, because the store then opens while the
// secret is being established and its errors must still come out the same.
TEST_F(AirlockSecurityTest, StartUpFailures) {
  const fs::path data = dir_.path() / "data";
  // A plain file where a directory is needed: making "sub" beneath it fails with "Not a
  // directory", whichever user runs the test.
  const fs::path blocker = dir_.path() / "plain-file";
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    // Runs after data has been wiped and may either plant files there or change the config. The
    // lambdas hold references to data and blocker, which live as long as the table.
    std::function<void(HostConfig&)> arrange;
    std::string error;  // the start of the display text
  };
  const Case cases[] = {
      {"unparsable store",
       [&](HostConfig&) {
         fs::create_directories(data);
         std::ofstream(data / "trust_store.toml") << "[[operators]\n";
       },
       "Operation failed: Failed to create trust store: Failed to parse trust store TOML: "},
      {"uncreatable store directory", [&](HostConfig& c) { c.trust_store_path = blocker / "sub" / "trust_store.toml"; },
       "Operation failed: Failed to create trust store: Failed to create trust store directory: Not a directory"},
      {"bad local secret",
       [&](HostConfig&) {
         fs::create_directories(data);
         // A secret of 31 characters must be refused for its length, not padded or replaced by a
         // new one.
         std::ofstream(data / "session_secret") << std::string(31, 's');
       },
       "Operation failed: Failed to load session secret: Invalid session secret length"},
      {"uncreatable audit directory", [&](HostConfig& c) { c.audit_log_path = blocker / "sub" / "audit.jsonl"; },
       "Operation failed: Failed to create audit logger: Failed to create audit log directory: Not a directory"},
      {"audit log is a directory", [&](HostConfig&) { fs::create_directories(data / "audit.jsonl"); },
       "Operation failed: Failed to create audit logger: Failed to open audit log file: Is a directory"},
  };
  // Alone, and in a cluster whose secret is written while the store opens on the pool.
  for (const bool on_pool : {false, true}) {
    for (const auto& c : cases) {
      if (on_pool && std::string_view(c.name) == "bad local secret") continue;  // the cluster holds the secret
      SCOPED_TRACE(std::string(c.name) + (on_pool ? ", in a cluster" : ""));
      // Clears what the case before left behind. Without this the unparsable store would fail each
      // later case first.
      fs::remove_all(data);
      HostConfig cfg = config(true);
      c.arrange(cfg);
      std::shared_ptr<core::mesh::MeshCluster> cluster;
      // A new cluster for each case, so no secret carries over from an earlier one.
      if (on_pool) cluster = std::make_shared<test::StandInCluster>(std::make_shared<test::StandInNode>("node-1"));
      const std::string got = outcome(cfg, {{"KYR_MASTER_KEY", kAirlockKeyHex}}, std::move(cluster),
                                      on_pool ? &runtime_.blocking_pool() : nullptr);
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    }
  }
  // The master key is required with RBAC off as well: an empty environment and no configured key
  // file stop the start.
  EXPECT_TRUE(outcome(config(false), {}).starts_with("Operation failed: Master key error: ")) << outcome(config(false), {});
}

// The key is checked first: a start that fails for want of a good key leaves no trust
// store, session secret or audit log behind to be found by the next one.
TEST_F(AirlockSecurityTest, ABadMasterKeyLeavesNothingBehind) {
  const fs::path data = dir_.path() / "data";
  // Kept in "keys", beside data and not inside it, so the wipe in the loop leaves it alone and it
  // can't upset the emptiness check.
  const fs::path open_key = key_file(dir_.path() / "keys" / "master.key", 0644);
  const std::pair<const char*, Environment::Vars> cases[] = {
      {"no key", {}},
      {"a key file others may read", {{"KYR_MASTER_KEY_FILE", open_key.native()}}},
  };
  for (const auto& [name, env] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(data);
    // The directory must exist, since fs::is_empty throws on a missing path.
    fs::create_directories(data);
    EXPECT_NE(outcome(config(true), env), "ok");
    EXPECT_TRUE(fs::is_empty(data));
  }
}

// The short form is whole minutes, rounded down: 90 / 60 gives 1m and 59 / 60 gives 0m. Zero is
// shown as "disabled", so "0m" still means a timeout of under a minute.
TEST_F(AirlockSecurityTest, SessionTimeoutShortForms) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {3600, "60m"}, {90, "1m"}, {30, "0m"}, {59, "0m"}, {0, "disabled"}};
  for (const auto& [secs, shown] : cases) {
    SCOPED_TRACE(secs);
    core::log::ScopedLogCapture logs;
    HostConfig c = config(false);
    c.session_timeout_secs = secs;
    auto r = setup(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(logs.sink().count(fmt::format("Session timeout: {}s ({})", secs, shown)), 1U);
    // The lock taken here is a temporary that lasts to the end of the statement, long enough for
    // the field to be read.
    EXPECT_EQ(r->server->try_lock().value()->session_timeout, std::chrono::seconds(secs));
  }
}

// Owner bits play no part, so 0700 passes along with 0600, while a read bit for the group (0640)
// or for others (0604) is enough to fail.
TEST_F(AirlockSecurityTest, MasterKeyFileModes) {
  const fs::path key = dir_.path() / "keys" / "master.key";
  const std::pair<unsigned, bool> cases[] = {{0600, true},  {0400, true},  {0700, true}, {0000, true},
                                             {0640, false}, {0644, false}, {0604, false}};
  for (const auto& [mode, passes] : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    key_file(key, mode);
    HostConfig c = config(false);
    c.master_key_file = key;
    // Calls the check directly, so 0000 can be tested for its mode alone without the key having to
    // be read. The empty environment leaves the configured path as the one to check.
    auto checked = check_master_key_file(c, Environment({}));
    if (passes) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      // The message must give the path twice, the second time in a chmod command ready to copy,
      // and the mode as four octal digits.
      EXPECT_EQ(checked.error().to_string(),
                fmt::format("Operation failed: master.key at '{}' has mode {:04o} — must be 0600 or stricter. Fix "
                            "with: chmod 600 {}",
                            key.string(), mode, key.string()));
    }
  }
  // A key file that is gone is not checked.
  fs::remove(key);
  HostConfig c = config(false);
  c.master_key_file = key;
  // A missing file passes this check, which deals with modes alone.
  EXPECT_TRUE(check_master_key_file(c, Environment({})));
}

// The path can come from the config or from KYR_MASTER_KEY_FILE, and can be absolute or relative.
// In each case the refusal must name the file that would really be read, or a private file could
// be checked while an open one is used.
TEST_F(AirlockSecurityTest, TheModeCheckCoversTheFileTheKeyIsReadFrom) {
  const fs::path data = dir_.path() / "data";
  const std::string hint = " has mode 0644 — must be 0600 or stricter. Fix with: chmod 600 ";
  // Through the start-up itself: a group-readable key file stops it, a private one passes.
  const fs::path absolute = key_file(dir_.path() / "abs.key", 0644);
  HostConfig plain = config(false);
  plain.master_key_file = absolute;
  EXPECT_EQ(outcome(plain, {}), "Operation failed: master.key at '" + absolute.string() + "'" + hint + absolute.string());
  fs::permissions(absolute, static_cast<fs::perms>(0600));
  // With no key in the environment, "ok" also shows that the key was read from this file.
  EXPECT_EQ(outcome(plain, {}), "ok");

  // The environment's file wins over the configured one, and is the one checked.
  const fs::path from_env = key_file(dir_.path() / "env.key", 0644);
  // The configured file was made private just above, so this refusal can only concern the file
  // from the environment.
  EXPECT_EQ(outcome(plain, {{"KYR_MASTER_KEY_FILE", from_env.string()}}),
            "Operation failed: master.key at '" + from_env.string() + "'" + hint + from_env.string());

  // A relative path is the file under the data directory.
  const fs::path relative = key_file(data / "master.key", 0644);
  HostConfig rel = config(false);
  rel.master_key_file = "master.key";
  // The error shows the resolved path under data, not the bare name that was configured.
  EXPECT_EQ(outcome(rel, {}), "Operation failed: master.key at '" + relative.string() + "'" + hint + relative.string());
  // A relative name from the environment is resolved against the same directory; here the config
  // names no key file at all.
  EXPECT_EQ(outcome(config(false), {{"KYR_MASTER_KEY_FILE", "master.key"}}),
            "Operation failed: master.key at '" + relative.string() + "'" + hint + relative.string());
}

}  // namespace
}  // namespace kyr::host
