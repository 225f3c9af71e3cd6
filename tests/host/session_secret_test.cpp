#include "host/sys/session_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log_capture.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
using SecretBytes = std::vector<std::uint8_t>;

std::string secret_file_text(const fs::path& dir) {
  std::ifstream in(dir / kSessionSecretFileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_secret_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

SecretBytes secret_bytes(const SessionSecret& s) { return {s.begin(), s.end()}; }

// Records when each read of the key/value data happens, around a stand-in node.
class TimedNode final : public core::mesh::RuntimeMesh {
 public:
  explicit TimedNode(std::shared_ptr<test::StandInNode> inner) : inner_(std::move(inner)) {}
  std::vector<std::chrono::steady_clock::time_point> reads;
  std::vector<std::string> peer_list;

  boost::asio::awaitable<std::vector<std::string>> peers() override { co_return peer_list; }

  [[nodiscard]] std::string node_id() const override { return inner_->node_id(); }
  boost::asio::awaitable<core::mesh::MeshResult<void>> start(
      std::vector<std::string> p, std::map<std::string, boost::asio::ip::tcp::endpoint> a, bool b) override {
    return inner_->start(std::move(p), std::move(a), b);
  }
  boost::asio::awaitable<core::mesh::MeshResult<void>> init_router() override { return inner_->init_router(); }
  boost::asio::awaitable<bool> is_leader() override { return inner_->is_leader(); }
  boost::asio::awaitable<std::optional<std::string>> get_leader_id() override { return inner_->get_leader_id(); }
  boost::asio::awaitable<core::mesh::MeshResult<std::optional<SecretBytes>>> kv_get(std::string key) override {
    reads.push_back(std::chrono::steady_clock::now());
    return inner_->kv_get(std::move(key));
  }
  boost::asio::awaitable<core::mesh::MeshResult<void>> kv_set(std::string key, SecretBytes value) override {
    return inner_->kv_set(std::move(key), std::move(value));
  }
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> distributed_registry() override {
    return inner_->distributed_registry();
  }
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> worker_registry() override {
    return inner_->worker_registry();
  }
  boost::asio::awaitable<bool> set_capability_invalidation_callback(core::mesh::CapabilityInvalidationCallback c) override {
    return inner_->set_capability_invalidation_callback(std::move(c));
  }
  boost::asio::awaitable<bool> set_capability_event_callback(core::mesh::CapabilityEventCallback c) override {
    return inner_->set_capability_event_callback(std::move(c));
  }
  boost::asio::awaitable<std::shared_ptr<core::mesh::MeshTransport>> transport() override {
    return inner_->transport();
  }

 private:
  std::shared_ptr<test::StandInNode> inner_;
};

class SessionSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  SessionSecretResult establish(std::shared_ptr<core::mesh::RuntimeMesh> node, std::chrono::milliseconds base) {
    return core::block_on(runtime_, establish_session_secret(dir_.path(), std::move(node), {.base_wait = base}));
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 1}};
  core::TempDir dir_ = core::TempDir::create("kyr-secret-").value();
  std::shared_ptr<test::StandInNode> node_ = std::make_shared<test::StandInNode>("node-1");
};

TEST_F(SessionSecretTest, FreshNodeWritesReadsBackAndAdoptsWhatTheKeyHolds) {
  core::log::ScopedLogCapture logs;
  auto secret = establish(node_, std::chrono::milliseconds(1));
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(node_->kv.at(std::string(kSessionSecretKey)), secret_bytes(*secret));
  EXPECT_EQ(node_->kv_writes, 1);
  EXPECT_EQ(node_->kv_reads, 2);
  EXPECT_EQ(logs.sink().count("No session secret in Raft K/V (attempt 1), will generate"), 1U);
  EXPECT_EQ(logs.sink().count("Wrote session secret to Raft K/V"), 1U);
  EXPECT_EQ(logs.sink().count("Generated new cluster session secret, stored in Raft K/V"), 1U);
  EXPECT_FALSE(fs::exists(dir_.path() / kSessionSecretFileName));
  // The secret itself is never logged, in any encoding.
  const std::string hex = core::hex_encode(*secret);
  const std::string raw(secret->begin(), secret->end());
  for (const auto& event : logs.sink().events()) {
    EXPECT_EQ(event.message.find(hex), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find(raw), std::string::npos) << event.message;
    EXPECT_EQ(event.target, kSessionSecretTarget);
  }

  // The restart reads it and writes nothing.
  logs.sink().clear();
  auto again = establish(node_, std::chrono::milliseconds(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *secret);
  EXPECT_EQ(node_->kv_writes, 1);
  EXPECT_EQ(node_->kv_reads, 3);
  EXPECT_EQ(logs.sink().count("Loaded cluster session secret from Raft K/V (attempt 1)"), 1U);
}

TEST_F(SessionSecretTest, LosingTheRaceAdoptsTheOtherNodesSecret) {
  core::log::ScopedLogCapture logs;
  const SecretBytes theirs(32, 0x5a);
  node_->kv_overwrite = theirs;
  auto secret = establish(node_, std::chrono::milliseconds(1));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret_bytes(*secret), theirs);
  EXPECT_EQ(logs.sink().count("Another node's secret won consensus, using that value"), 1U);
  EXPECT_EQ(logs.sink().count("Generated new cluster session secret, stored in Raft K/V"), 0U);
}

TEST_F(SessionSecretTest, InvalidStoredLengthIsRetriedWithDoublingWaitsThenReplaced) {
  core::log::ScopedLogCapture logs;
  node_->kv[std::string(kSessionSecretKey)] = SecretBytes(31, 1);
  auto timed = std::make_shared<TimedNode>(node_);
  timed->peer_list = {"node-2@127.0.0.1:7002"};
  const auto base = std::chrono::milliseconds(4);
  auto secret = establish(timed, base);
  ASSERT_TRUE(secret);
  EXPECT_EQ(node_->kv.at(std::string(kSessionSecretKey)), secret_bytes(*secret));
  EXPECT_EQ(logs.sink().count("Session secret has invalid length 31 (expected 32) - possible data corruption"), 5U);
  EXPECT_EQ(logs.sink().count("Invalid secret persists after retries, will regenerate"), 1U);
  EXPECT_EQ(node_->kv_writes, 1);
  // Five reads, 4, 8, 16 and 32 ms apart at least, then the read-back after 64 ms.
  ASSERT_EQ(timed->reads.size(), 6U);
  for (std::size_t i = 1; i < timed->reads.size(); ++i) {
    EXPECT_GE(timed->reads[i] - timed->reads[i - 1], base * (1 << (i - 1))) << i;
  }
}

// A node without peers is the only writer and its write is committed: it reads the
// secret back at once. With an hour's pause the start-up would still be waiting.
TEST_F(SessionSecretTest, ANodeWithoutPeersReadsItsWriteBackWithoutPausing) {
  auto lone = std::make_shared<TimedNode>(node_);
  auto done = core::spawn_future(runtime_.executor(),
                                 establish_session_secret(dir_.path(), lone, {.base_wait = std::chrono::hours(1)}));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto secret = done.get();
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(node_->kv.at(std::string(kSessionSecretKey)), secret_bytes(*secret));
  EXPECT_EQ(node_->kv_writes, 1);
  EXPECT_EQ(lone->reads.size(), 2U);
}

TEST_F(SessionSecretTest, MeshFailuresFallBackToTheLocalFile) {
  struct Case {
    const char* name;
    bool read_fails;
    bool write_fails;
    const char* repeated;  // logged once per attempt
    const char* final_line;
    int writes;
  };
  const Case cases[] = {
      {"reads fail", true, false, "Failed to read session secret from Raft K/V (attempt {}): Network error: down",
       "All Raft K/V read attempts failed, falling back to local file", 0},
      {"writes fail", false, true, "Failed to store session secret in Raft K/V (attempt {}): Consensus error: no quorum",
       "Failed to establish cluster session secret after 5 attempts, using local file", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    auto node = std::make_shared<test::StandInNode>("node-1");
    if (c.read_fails) node->kv_read_error = core::mesh::MeshError::network("down");
    if (c.write_fails) node->kv_write_error = core::mesh::MeshError::consensus("no quorum");
    auto timed = std::make_shared<TimedNode>(node);
    std::error_code ignored;
    fs::remove(dir_.path() / kSessionSecretFileName, ignored);
    const auto base = std::chrono::milliseconds(2);
    auto secret = establish(timed, base);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(secret_file_text(dir_.path()), std::string(secret->begin(), secret->end()));
    EXPECT_TRUE(node->kv.empty());
    EXPECT_EQ(node->kv_writes, c.writes);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(logs.sink().count(fmt::format(fmt::runtime(c.repeated), i)), 1U) << i;
    EXPECT_EQ(logs.sink().count(c.final_line), 1U);
    EXPECT_EQ(logs.sink().count("Generated new session secret"), 1U);
    ASSERT_EQ(timed->reads.size(), 5U);
    for (std::size_t i = 1; i < timed->reads.size(); ++i) {
      EXPECT_GE(timed->reads[i] - timed->reads[i - 1], base * (1 << (i - 1))) << i;
    }
  }
}

TEST_F(SessionSecretTest, PostWriteReadProblemsRetryAtOnce) {
  core::log::ScopedLogCapture logs;
  // Every write lands as 31 bytes: each read-back is invalid, each next read too.
  node_->kv_overwrite = SecretBytes(31, 2);
  auto secret = establish(node_, std::chrono::milliseconds(1));
  ASSERT_TRUE(secret);
  // Attempts 1 and 5 write and read back 31 bytes; 2 to 4 find them stored.
  EXPECT_EQ(logs.sink().count("Consensus read returned invalid length, retrying"), 2U);
  EXPECT_EQ(logs.sink().count("Session secret has invalid length 31 (expected 32) - possible data corruption"), 4U);
  EXPECT_EQ(node_->kv_writes, 2);
  EXPECT_EQ(logs.sink().count("Failed to establish cluster session secret after 5 attempts, using local file"), 1U);
  EXPECT_EQ(secret_file_text(dir_.path()), std::string(secret->begin(), secret->end()));
}

TEST_F(SessionSecretTest, NoNodeUsesThePrivateLocalFileAndReusesIt) {
  core::log::ScopedLogCapture logs;
  auto first = establish(nullptr, std::chrono::milliseconds(1));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(logs.sink().count("No mesh available, using local session secret"), 1U);
  EXPECT_EQ(logs.sink().count("Generated new session secret"), 1U);
  const fs::path path = dir_.path() / kSessionSecretFileName;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(secret_file_text(dir_.path()), std::string(first->begin(), first->end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  auto second = establish(nullptr, std::chrono::milliseconds(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(logs.sink().count("Loaded existing session secret"), 1U);
  EXPECT_EQ(logs.sink().count("Generated new session secret"), 1U);
}

TEST_F(SessionSecretTest, ABadLocalFileStopsAndIsLeftAsItIs) {
  const fs::path path = dir_.path() / kSessionSecretFileName;
  const fs::path target = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"31 bytes", [&] { write_secret_file(path, std::string(31, 'a')); }, "Invalid session secret length"},
      {"33 bytes", [&] { write_secret_file(path, std::string(33, 'a')); }, "Invalid session secret length"},
      {"empty", [&] { write_secret_file(path, ""); }, "Invalid session secret length"},
      {"a directory", [&] { fs::create_directory(path); }, "Failed to read session secret: Is a directory"},
      // A planted link is neither read through nor replaced.
      {"a link", [&] {
         write_secret_file(target, std::string(32, 'x'));
         fs::create_symlink(target, path);
       },
       "Failed to open session secret: Too many levels of symbolic links"},
      {"a dangling link", [&] { fs::create_symlink(dir_.path() / "missing", path); },
       "Failed to open session secret: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    fs::remove_all(target);
    c.make();
    const auto before = fs::symlink_status(path).type();
    auto r = load_or_create_local_session_secret(dir_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  }
  EXPECT_EQ(load_or_create_local_session_secret(dir_.path() / "no-such-dir").error(),
            "Failed to create session secret file: No such file or directory");
}

}  // namespace
}  // namespace kyr::host
