// The kyr commands with a temporary HOME and data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "cli/admin_args.hpp"
#include "cli/fake_admin_host.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::cli::command_test {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string content_of(const fs::path& path) {
  auto text = core::read_file(path);
  return text ? *text : std::string("<unreadable>");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string new_public_key() {
  return core::hex_encode(core::security::Ed25519SigningKey::generate()->public_key().bytes());
}

class KyrCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = core::TempDir::create("kyr-cmd-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directory(home());
    env_.home = home();
    env_.data_dir = data_dir();
  }

  [[nodiscard]] fs::path home() const { return dir_->path() / "home"; }
  [[nodiscard]] fs::path data_dir() const { return dir_->path() / "data"; }
  [[nodiscard]] fs::path identity() const { return home() / ".kyr" / "identity"; }

  Outcome kyr(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = run_kyr(args, out, err, env_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::optional<core::TempDir> dir_;
  KyrEnvironment env_;
};

TEST_F(KyrCommandTest, IdentityInitWritesPrivateSeedAndPublicKey) {
  const Outcome init = kyr({"identity", "init"});
  ASSERT_EQ(init.status, kExitOk) << init.err;
  EXPECT_EQ(mode_of(home() / ".kyr"), 0700U);
  EXPECT_EQ(mode_of(identity()), 0600U);

  const std::string seed = trimmed(content_of(identity()));
  const auto key = core::security::Ed25519SigningKey::from_seed(*core::hex_decode(seed));
  ASSERT_TRUE(key);
  const std::string public_hex = core::hex_encode(key->public_key().bytes());
  // identity.pub is what the host reads at start-up: the bare lower-case key.
  EXPECT_EQ(content_of(home() / ".kyr" / "identity.pub"), public_hex + "\n");
  EXPECT_NE(init.out.find(public_hex), std::string::npos);

  const Outcome show = kyr({"identity", "show", "--format", "hex"});
  EXPECT_EQ(show.status, kExitOk);
  EXPECT_EQ(show.out, public_hex + "\n");
  // Nothing of the seed is ever printed.
  EXPECT_EQ((init.out + init.err + show.out + show.err).find(seed), std::string::npos);
}

TEST_F(KyrCommandTest, IdentityIsKeptUnlessForced) {
  ASSERT_EQ(kyr({"identity", "init"}).status, kExitOk);
  const std::string first = content_of(identity());
  const Outcome again = kyr({"identity", "init"});
  EXPECT_EQ(again.status, kExitFailed);
  EXPECT_NE(again.err.find("--force"), std::string::npos);
  EXPECT_EQ(content_of(identity()), first);

  ASSERT_EQ(kyr({"identity", "init", "--force"}).status, kExitOk);
  EXPECT_NE(content_of(identity()), first);
  EXPECT_EQ(mode_of(identity()), 0600U);
}

// A seed that others may read, or a link in its place, is not used; an admin call then
// has no session.
TEST_F(KyrCommandTest, ExposedIdentityIsRefused) {
  ASSERT_EQ(kyr({"identity", "init"}).status, kExitOk);
  const struct {
    std::string name;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"group-readable", [&] { ::chmod(identity().c_str(), 0640); }, "chmod 600"},
      {"others-readable", [&] { ::chmod(identity().c_str(), 0604); }, "chmod 600"},
      {"link", [&] {
         fs::rename(identity(), home() / "real");
         fs::create_symlink(home() / "real", identity());
       },
       "Failed to open"},
      {"not hex", [&] {
         fs::remove(identity());
         ASSERT_TRUE(core::write_file_atomic(identity(), "not a seed\n", {.mode = 0600}));
       },
       "32-byte hex seed"},
  };
  for (const auto& c : cases) {
    c.spoil();
    const Outcome show = kyr({"identity", "show"});
    EXPECT_EQ(show.status, kExitFailed) << c.name;
    EXPECT_NE(show.err.find(c.message), std::string::npos) << c.name << ": " << show.err;
    const Outcome admin = kyr({"admin", "getStatus"});
    EXPECT_EQ(admin.status, kExitNoSession) << c.name;
    fs::remove(identity());
    fs::remove(home() / "real");
    ASSERT_EQ(kyr({"identity", "init", "--force"}).status, kExitOk);
  }
}

TEST_F(KyrCommandTest, KeyGenerateWritesANewPrivateKeyOnly) {
  const fs::path key = dir_->path() / "master.key";
  ASSERT_EQ(kyr({"key", "generate", "--output", key.native()}).status, kExitOk);
  EXPECT_EQ(mode_of(key), 0600U);
  const std::string text = content_of(key);
  ASSERT_EQ(text.size(), 65U);
  EXPECT_EQ(text.back(), '\n');
  const auto bytes = core::hex_decode(std::string_view(text).substr(0, 64));
  ASSERT_TRUE(bytes);
  EXPECT_NE(*bytes, std::vector<std::uint8_t>(32, 0));

  const Outcome again = kyr({"key", "generate", "--output", key.native()});
  EXPECT_EQ(again.status, kExitFailed);
  EXPECT_EQ(content_of(key), text);
  // A dangling link is not followed to create its target.
  const fs::path link = dir_->path() / "link.key";
  fs::create_symlink(dir_->path() / "elsewhere.key", link);
  EXPECT_EQ(kyr({"key", "generate", "--output", link.native()}).status, kExitFailed);
  EXPECT_FALSE(fs::exists(dir_->path() / "elsewhere.key"));
}

TEST_F(KyrCommandTest, InitCreatesPrivateDataDirectoryAndKeepsItsKey) {
  const fs::path dir = dir_->path() / "new" / "data";
  const Outcome init = kyr({"init", "--data-dir", dir.native()});
  ASSERT_EQ(init.status, kExitOk) << init.err;
  EXPECT_EQ(mode_of(dir), 0700U);
  EXPECT_EQ(mode_of(dir / "master.key"), 0600U);
  EXPECT_EQ(content_of(dir / "master.key").size(), 65U);
  EXPECT_NE(init.out.find("--master-key-file " + (dir / "master.key").native()), std::string::npos);

  const std::string key = content_of(dir / "master.key");
  ASSERT_EQ(kyr({"init", "--data-dir", dir.native() + "/"}).status, kExitOk);
  EXPECT_EQ(content_of(dir / "master.key"), key);
}

TEST_F(KyrCommandTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"identity"},
      {"identity", "show", "--format", "pem"},
      {"trust", "add", new_public_key()},
      {"trust", "remove"},
      {"key", "generate"},
      {"admin"},
      {"admin", "getStatus", "lonely"},
      {"admin", "getStatus", "--node-id"},
      {"admin", "getStatus", "--json", "[1]"},
      {"admin", "getStatus", "--json", "{bad"},
  };
  for (const auto& args : cases) {
    const Outcome o = kyr(args);
    EXPECT_EQ(o.status, kExitUsage) << ::testing::PrintToString(args);
    EXPECT_FALSE(o.err.empty());
  }
  EXPECT_EQ(kyr({"--help"}).status, kExitOk);
}

TEST(AdminRequest, OptionsBecomeRequestMembers) {
  const struct {
    std::vector<std::string> args;
    json expected;
  } cases[] = {
      {{}, {{"method", "getStatus"}}},
      {{"--node-id", "x"}, {{"method", "getStatus"}, {"node_id", "x"}}},
      {{"--node-id=x=y"}, {{"method", "getStatus"}, {"node_id", "x=y"}}},
      // A value that looks like an option is still the value.
      {{"--count", "-5"}, {{"method", "getStatus"}, {"count", "-5"}}},
      {{"--json", R"({"count": 5, "labels": {"a": "b"}, "on": true})"},
       {{"method", "getStatus"}, {"count", 5}, {"labels", {{"a", "b"}}}, {"on", true}}},
      // Later arguments win; the method is always the one named.
      {{"--a", "1", "--json", R"({"a": 2, "method": "trustList"})"}, {{"method", "getStatus"}, {"a", 2}}},
  };
  for (const auto& c : cases) {
    auto request = admin_request("getStatus", c.args);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, c.expected) << ::testing::PrintToString(c.args);
  }
}

class KyrHostTest : public KyrCommandTest {
 protected:
  void SetUp() override {
    KyrCommandTest::SetUp();
    fs::create_directory(data_dir());
    ASSERT_EQ(kyr({"identity", "init"}).status, kExitOk);
  }
  [[nodiscard]] fs::path socket() const { return data_dir() / "kyr.sock"; }
};

// The reply is printed; "success": false fails the command, a reply without "success"
// (getStatus) does not.
TEST_F(KyrHostTest, AdminPrintsReplyAndExitsOnSuccessField) {
  fakes::FakeAdminHost host(socket(), [](const json& request) {
    if (request.at("method") == "getStatus") return fakes::reply_line({{"node_id", "node-1"}});
    return fakes::reply_line({{"error", "Operation requires mesh mode"}, {"success", false}});
  });
  const Outcome status = kyr({"admin", "getStatus", "--verbose", "yes"});
  EXPECT_EQ(status.status, kExitOk) << status.err;
  EXPECT_EQ(json::parse(status.out), (json{{"node_id", "node-1"}}));
  const Outcome refused = kyr({"admin", "clusterInfo"});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(json::parse(refused.out).at("error"), "Operation requires mesh mode");
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0], (json{{"method", "getStatus"}, {"verbose", "yes"}}));
}

TEST_F(KyrHostTest, NoSessionExitsThree) {
  EXPECT_EQ(kyr({"admin", "getStatus"}).status, kExitNoSession);  // nothing listening
  fakes::FakeAdminHost host(socket(), [](const json&) { return std::string(); },
                           {.script = fakes::FakeHostScript::Refuse});
  const Outcome refused = kyr({"admin", "getStatus"});
  EXPECT_EQ(refused.status, kExitNoSession);
  EXPECT_NE(refused.err.find("Unauthorized: public key not in trust store"), std::string::npos) << refused.err;
}

TEST_F(KyrHostTest, TrustCommandsUseTheListeningHost) {
  fakes::FakeAdminHost host(socket(), [](const json&) { return fakes::reply_line({{"error", nullptr}, {"success", true}}); });
  const std::string key = new_public_key();
  EXPECT_EQ(kyr({"trust", "add", key, "--role", "viewer", "--comment", "ci"}).status, kExitOk);
  EXPECT_EQ(kyr({"trust", "remove", key}).status, kExitOk);
  EXPECT_EQ(kyr({"trust", "list"}).status, kExitOk);
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0], (json{{"method", "trustAdd"}, {"public_key", key}, {"role", "viewer"}, {"comment", "ci"}}));
  EXPECT_EQ(requests[1], (json{{"method", "trustRemove"}, {"public_key", key}}));
  EXPECT_EQ(requests[2], (json{{"method", "trustList"}}));
  EXPECT_FALSE(fs::exists(data_dir() / "trust_store.toml"));
}

// Without a host the data directory's store is changed directly, with the host's
// checks and texts.
TEST_F(KyrCommandTest, TrustCommandsWithoutHostUseTheStoreFile) {
  const std::string admin = new_public_key();
  std::string upper = new_public_key();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  EXPECT_EQ(kyr({"trust", "add", admin, "--role", "ADMIN"}).status, kExitOk);
  EXPECT_EQ(kyr({"trust", "add", upper, "--role", "viewer"}).status, kExitOk);
  EXPECT_EQ(mode_of(data_dir() / "trust_store.toml"), 0600U);

  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"trust", "add", admin, "--role", "admin"}, "Failed to add operator: Operator already exists: " + admin},
      {{"trust", "add", new_public_key(), "--role", "superuser"},
       "Invalid role 'superuser': must be viewer, operator, or admin"},
      {{"trust", "add", "abc", "--role", "superuser"}, "Invalid public key format: expected 64 hex characters"},
      {{"trust", "remove", admin}, "Failed to remove operator: last Admin"},
  };
  for (const auto& r : refusals) {
    const Outcome o = kyr(r.args);
    EXPECT_EQ(o.status, kExitFailed) << r.error;
    EXPECT_EQ(json::parse(o.out), (json{{"error", r.error}, {"success", false}}));
  }

  const Outcome list = kyr({"trust", "list"});
  ASSERT_EQ(list.status, kExitOk);
  std::map<std::string, std::string> roles;
  const json listed = json::parse(list.out);
  for (const auto& op : listed.at("operators")) roles[op.at("public_key")] = op.at("role");
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{admin, "admin"}, {lower, "viewer"}}));

  EXPECT_EQ(kyr({"trust", "remove", upper}).status, kExitOk);
  auto store = core::rbac::TrustStore::load(data_dir() / "trust_store.toml");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 1U);
  EXPECT_EQ(store->get_role(admin), core::Role::Admin);
}

}  // namespace kyr::cli::command_test
