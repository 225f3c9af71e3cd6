// The kyr commands with a temporary HOME and data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "cli/admin_args.hpp"
#include "cli/fake_admin_host.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_method_table.hpp"
#include "host/version.hpp"

namespace kyr::cli::command_test {

namespace fs = std::filesystem;
using nlohmann::json;

// What one run of the client left behind; kyr() overwrites the -1 with the exit status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Uses lstat, so a link reports its own mode and cannot pass for the private file it points to.
// The mask keeps the set-id and sticky bits too: a directory expected to be 0700 fails the
// comparison if one of them is set. When lstat fails, the failure is recorded and 0 comes back.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An unreadable file yields a marker text, so a comparison with the expected content fails with
// the reason in view and the test goes on.
std::string content_of(const fs::path& path) {
  auto text = core::read_file(path);
  return text ? *text : std::string("<unreadable>");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Makes a fresh key pair and drops the private half; what remains is 64 lower-case hex digits.
// Tests that need a key nobody has used yet call it again.
std::string new_public_key() {
  return core::hex_encode(core::security::Ed25519SigningKey::generate()->public_key().bytes());
}

class KyrCommandTest : public ::testing::Test {
 protected:
  // Names the data directory without creating it: init and the trust commands have to cope with a
  // missing one, and KyrHostTest adds it for the tests that need a socket there. The temporary
  // directory must come first, since home() and data_dir() dereference dir_.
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

  // Calls run_kyr in this process with env_ as its surroundings, so the real HOME and data
  // directory of whoever runs the tests are not used. The streams are local to the call, which
  // keeps the output of successive commands apart.
  Outcome kyr(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = run_kyr(args, out, err, env_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // Optional because creating the directory can fail, and SetUp, unlike a constructor, can stop on
  // that with ASSERT_TRUE.
  std::optional<core::TempDir> dir_;
  KyrEnvironment env_;
};

TEST_F(KyrCommandTest, IdentityInitWritesPrivateSeedAndPublicKey) {
  const Outcome init = kyr({"identity", "init"});
  ASSERT_EQ(init.status, kExitOk) << init.err;
  EXPECT_EQ(mode_of(home() / ".kyr"), 0700U);
  EXPECT_EQ(mode_of(identity()), 0600U);

  const std::string seed = trimmed(content_of(identity()));
  // The key is derived again from the seed on disk, so the checks below prove that the private and
  // the public file belong to one pair, not merely that both look right.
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
  // A refused init has to leave the old seed untouched as well as fail, since a replaced identity
  // could not be brought back; the content comparison below checks that half.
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
  // The cases share one home, so each starts from a good identity and spoils it in one way. The
  // message column tells which check refused it: the mode, the link or the content.
  const struct {
    std::string name;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"group-readable", [&] { ::chmod(identity().c_str(), 0640); }, "chmod 600"},
      {"others-readable", [&] { ::chmod(identity().c_str(), 0604); }, "chmod 600"},
      {"link", [&] {
         // The seed behind the link is valid and still has mode 0600, so the link itself is the
         // one thing left to refuse.
         fs::rename(identity(), home() / "real");
         fs::create_symlink(home() / "real", identity());
       },
       "Failed to open"},
      {"not hex", [&] {
         // Written with mode 0600, so the permission check passes and the content is what gets
         // refused.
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
    // Removing a link removes the link and not its target, so "real" is removed separately; in the
    // cases that never made it, fs::remove just returns false. The forced init then gives the next
    // case a sound identity to spoil.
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
  // 32 bytes make 64 hex digits, and the newline makes 65.
  ASSERT_EQ(text.size(), 65U);
  EXPECT_EQ(text.back(), '\n');
  const auto bytes = core::hex_decode(std::string_view(text).substr(0, 64));
  ASSERT_TRUE(bytes);
  EXPECT_NE(*bytes, std::vector<std::uint8_t>(32, 0));

  const Outcome again = kyr({"key", "generate", "--output", key.native()});
  // An existing key file is never replaced, because data protected by the old key would be lost
  // with it; the same bytes must still be there afterwards.
  EXPECT_EQ(again.status, kExitFailed);
  EXPECT_EQ(content_of(key), text);
  // A dangling link is not followed to create its target.
  const fs::path link = dir_->path() / "link.key";
  // The target does not exist, so a check that follows links would find nothing in the way, and a
  // creating open that follows them would make elsewhere.key. Both the exit status and the missing
  // target are checked.
  fs::create_symlink(dir_->path() / "elsewhere.key", link);
  EXPECT_EQ(kyr({"key", "generate", "--output", link.native()}).status, kExitFailed);
  EXPECT_FALSE(fs::exists(dir_->path() / "elsewhere.key"));
}

TEST_F(KyrCommandTest, InitCreatesPrivateDataDirectoryAndKeepsItsKey) {
  // The parent "new" is missing as well, so init has to create more than one level.
  const fs::path dir = dir_->path() / "new" / "data";
  const Outcome init = kyr({"init", "--data-dir", dir.native()});
  ASSERT_EQ(init.status, kExitOk) << init.err;
  EXPECT_EQ(mode_of(dir), 0700U);
  EXPECT_EQ(mode_of(dir / "master.key"), 0600U);
  EXPECT_EQ(content_of(dir / "master.key").size(), 65U);
  EXPECT_NE(init.out.find("--master-key-file " + (dir / "master.key").native()), std::string::npos);

  const std::string key = content_of(dir / "master.key");
  // A second init succeeds where a second key generate fails: it finds the key and keeps it. The
  // trailing slash checks that another spelling of the same directory does not lead to a new key.
  ASSERT_EQ(kyr({"init", "--data-dir", dir.native() + "/"}).status, kExitOk);
  EXPECT_EQ(content_of(dir / "master.key"), key);
}

// Each wrong command line exits 2 and names what is wrong.
TEST_F(KyrCommandTest, UsageErrorsExitTwoAndNameTheFault) {
  // No identity exists and no host listens in this fixture, so exit status 2 also shows that the
  // command line is judged before either is needed. `named` is matched as a part of standard
  // error, which leaves the wording around it free to change.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{}, "subcommand"},
      {{"frobnicate"}, "frobnicate"},
      {{"--bogus"}, "--bogus"},
      {{"status", "--bogus"}, "--bogus"},
      {{"identity"}, "subcommand"},
      {{"identity", "show", "--format", "pem"}, "pem"},
      {{"trust", "add", new_public_key()}, "--role"},
      {{"trust", "remove"}, "key"},
      {{"key", "generate"}, "--output"},
      {{"admin"}, "method"},
      {{"admin", "frobnicate"}, "unknown method frobnicate"},
      {{"admin", "getStatus", "lonely"}, "lonely"},
      {{"admin", "getStatus", "--verbose", "yes"}, "getStatus takes no option --verbose"},
      {{"admin", "getModuleInfo"}, "getModuleInfo needs --module-id"},
      {{"admin", "getModuleInfo", "--module-id"}, "--module-id"},
      {{"admin", "sendMessage", "--service", "echo", "--timeout", "soon"}, "--timeout of sendMessage needs an integer"},
      {{"admin", "setNodeLabels", "--labels", "[1]"}, "needs a JSON object"},
      {{"admin", "removeNodeLabels", "--keys", "{bad"}, "needs a JSON array"},
      {{"admin", "getStatus", "--data-dir"}, "--data-dir"},
      {{"module", "deploy"}, "bundle"},
      {{"bundle", "sign", "x.kyrz"}, "--key"},
  };
  for (const auto& c : cases) {
    const Outcome o = kyr(c.args);
    EXPECT_EQ(o.status, kExitUsage) << ::testing::PrintToString(c.args);
    EXPECT_NE(o.err.find(c.named), std::string::npos) << ::testing::PrintToString(c.args) << ": " << o.err;
  }
  EXPECT_EQ(kyr({"--help"}).status, kExitOk);
}

TEST_F(KyrCommandTest, VersionNamesTheBuild) {
  const Outcome o = kyr({"--version"});
  EXPECT_EQ(o.status, kExitOk) << o.err;
  EXPECT_EQ(o.out, "kyr " + host::version_text() + "\n");
}

// The help of the admin methods comes from the host's own table: every method, its role
// and every parameter.
TEST_F(KyrCommandTest, AdminHelpListsEveryMethodOfTheHostsTable) {
  const Outcome help = kyr({"admin", "--help"});
  ASSERT_EQ(help.status, kExitOk) << help.err;
  // Equality ties the command to admin_help_text(); the loop below ties that text to the table, so
  // a method or parameter added to the table but absent from the help fails here.
  EXPECT_EQ(help.out, admin_help_text());
  for (const auto& spec : host::admin_method_table()) {
    std::string role(core::role_name(spec.role));
    // std::tolower is undefined for negative values other than EOF, so the char passes through
    // unsigned char first.
    for (char& c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(help.out.find(fmt::format("  {} ({})\n", spec.name, role)), std::string::npos) << spec.name;
    for (const auto& param : spec.params) {
      std::string option(param.name);
      // Table names use underscores and options use dashes: module_id is looked for as
      // --module-id.
      for (char& c : option) c = c == '_' ? '-' : c;
      EXPECT_NE(help.out.find("--" + option), std::string::npos) << spec.name << " " << param.name;
    }
  }
  const Outcome one = kyr({"admin", "sendMessage", "--help"});
  EXPECT_EQ(one.status, kExitOk);
  EXPECT_NE(one.out.find("--call-method STRING"), std::string::npos) << one.out;
}

TEST(AdminRequest, OptionsBecomeTypedRequestMembers) {
  const struct {
    std::string method;
    std::vector<std::string> args;
    // The comparison is exact, so a member too many fails like one too few, and 250 must be a
    // number and not "250". nlohmann::json reads a brace list of pairs that start with a string as
    // an object and other lists as arrays: {"zone"} is an array of one.
    json expected;
  } cases[] = {
      {"getStatus", {}, {{"method", "getStatus"}}},
      {"getModuleInfo", {"--module-id", "echo-1.0"}, {{"method", "getModuleInfo"}, {"module_id", "echo-1.0"}}},
      {"getModuleInfo", {"--module_id=a=b"}, {{"method", "getModuleInfo"}, {"module_id", "a=b"}}},
      // A value that looks like an option is still the value.
      {"getModuleInfo", {"--module-id", "-5"}, {{"method", "getModuleInfo"}, {"module_id", "-5"}}},
      {"sendMessage",
       {"--service", "echo", "--timeout", "250", "--payload", R"({"text": "hi"})", "--metadata", R"({"a": "b"})"},
       {{"method", "sendMessage"}, {"service", "echo"}, {"timeout", 250}, {"payload", {{"text", "hi"}}},
        {"metadata", {{"a", "b"}}}}},
      // An "any" parameter that is not JSON is its text.
      {"sendMessage", {"--service", "echo", "--payload", "plain words"},
       {{"method", "sendMessage"}, {"service", "echo"}, {"payload", "plain words"}}},
      {"removeNodeLabels", {"--keys", R"(["zone"])"}, {{"method", "removeNodeLabels"}, {"keys", {"zone"}}}},
      // Later arguments win.
      {"getModuleInfo", {"--module-id", "a-1", "--module-id", "b-2"}, {{"method", "getModuleInfo"}, {"module_id", "b-2"}}},
  };
  for (const auto& c : cases) {
    auto request = admin_request(c.method, c.args);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, c.expected) << ::testing::PrintToString(c.args);
  }
}

class KyrHostTest : public KyrCommandTest {
 protected:
  // The base SetUp goes first because it makes the temporary directory. The data directory must
  // exist before a fake host can put its socket there, and the client needs an identity to open a
  // session.
  void SetUp() override {
    KyrCommandTest::SetUp();
    fs::create_directory(data_dir());
    ASSERT_EQ(kyr({"identity", "init"}).status, kExitOk);
  }
  [[nodiscard]] fs::path socket() const { return data_dir() / "kyr.sock"; }
};

// A reply prints as aligned text, or as JSON with --json; "success": false (or "found":
// false) fails the command with the host's error on standard error.
TEST_F(KyrHostTest, AdminPrintsReplyAndExitsOnSuccessField) {
  // Two methods get replies of their own; whatever else is asked, such as clusterInfo below, falls
  // through to the refusal.
  fakes::FakeAdminHost host(socket(), [](const json& request) {
    if (request.at("method") == "getStatus") return fakes::reply_line({{"node_id", "node-1"}, {"uptime_ms", 5}});
    if (request.at("method") == "getModuleInfo") {
      return fakes::reply_line({{"error", "Module not found: echo-9"}, {"found", false}, {"metadata", nullptr}});
    }
    return fakes::reply_line({{"error", "Operation requires mesh mode"}, {"success", false}});
  });
  const Outcome status = kyr({"admin", "getStatus"});
  EXPECT_EQ(status.status, kExitOk) << status.err;
  // Values line up two spaces after the longest label: "uptime_ms:" has ten characters, so the
  // value of "node_id:" with its eight follows four spaces.
  EXPECT_EQ(status.out, "node_id:    node-1\nuptime_ms:  5\n");
  const Outcome as_json = kyr({"admin", "getStatus", "--json"});
  EXPECT_EQ(as_json.status, kExitOk) << as_json.err;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json::parse(as_json.out), (json{{"node_id", "node-1"}, {"uptime_ms", 5}}));

  const Outcome refused = kyr({"admin", "clusterInfo"});
  EXPECT_EQ(refused.status, kExitFailed);
  // Without --json a refusal leaves standard output empty, so a script that captures it does not
  // take an error for a reply. With --json, below, the refusal is the reply and goes to standard
  // output, and the exit status still tells it from success.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Operation requires mesh mode\n");
  const Outcome refused_json = kyr({"--json", "admin", "clusterInfo"});
  EXPECT_EQ(refused_json.status, kExitFailed);
  EXPECT_EQ(json::parse(refused_json.out).at("error"), "Operation requires mesh mode");
  // This reply has no "success" member; "found": false alone must fail the command.
  const Outcome missing = kyr({"admin", "getModuleInfo", "--module-id", "echo-9"});
  EXPECT_EQ(missing.status, kExitFailed);
  EXPECT_EQ(missing.err, "Error: Module not found: echo-9\n");

  const auto requests = host.requests();
  // One request for each of the five commands above, in order. The exact comparisons also show
  // that --json did not travel to the host.
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[0], (json{{"method", "getStatus"}}));
  EXPECT_EQ(requests[4], (json{{"method", "getModuleInfo"}, {"module_id", "echo-9"}}));
}

// An option after the method is the client's own (--data-dir, --json), never a member
// of the request left for the host to ignore.
TEST_F(KyrHostTest, OptionsAfterTheMethodAreHonoured) {
  const fs::path other = dir_->path() / "other";
  fs::create_directory(other);
  // The host listens in `other`, not in the data directory of env_, so an answer at all proves
  // that the option was honoured in each place and spelling.
  fakes::FakeAdminHost host(other / "kyr.sock", [](const json&) { return fakes::reply_line({{"node_id", "n-2"}}); });
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"admin", "getStatus", "--data-dir", other.native()},
           {"admin", "getStatus", "--data-dir=" + other.native(), "--json"},
           {"admin", "--data-dir", other.native(), "getStatus"}}) {
    const Outcome o = kyr(args);
    EXPECT_EQ(o.status, kExitOk) << ::testing::PrintToString(args) << o.err;
  }
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& request : requests) EXPECT_EQ(request, (json{{"method", "getStatus"}}));
}

TEST_F(KyrHostTest, NoSessionExitsThree) {
  // Nothing listening: the socket tried and the data directory are named.
  const Outcome none = kyr({"admin", "getStatus"});
  EXPECT_EQ(none.status, kExitNoSession);
  EXPECT_NE(none.err.find("No host runs on data directory " + data_dir().native()), std::string::npos) << none.err;
  EXPECT_NE(none.err.find(socket().native()), std::string::npos) << none.err;
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"module", "list"}}) {
    EXPECT_EQ(kyr(args).status, kExitNoSession);
  }
  // A host that listens but turns the client away also means no session. The exit status is the
  // same as with no host; what differs is the message, which now carries the host's reason.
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
  // With a host listening, the change must go through it; a store file written beside it by the
  // client would be a second version of the truth.
  EXPECT_FALSE(fs::exists(data_dir() / "trust_store.toml"));
}

// Without a host the data directory's store is changed directly, with the host's
// checks and texts.
TEST_F(KyrCommandTest, TrustCommandsWithoutHostUseTheStoreFile) {
  const std::string admin = new_public_key();
  // The same key in both cases of hex: it is added and later removed as `upper`, and the list must
  // show it as `lower`.
  std::string upper = new_public_key();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The data directory does not exist yet, so the first add has to create it along with the store.
  // The role is accepted in upper case.
  EXPECT_EQ(kyr({"trust", "add", admin, "--role", "ADMIN"}).status, kExitOk);
  EXPECT_EQ(kyr({"trust", "add", upper, "--role", "viewer"}).status, kExitOk);
  EXPECT_EQ(mode_of(data_dir() / "trust_store.toml"), 0600U);

  // These rows rely on the two adds above. "abc" comes with a bad role too, and the key is what
  // gets reported, so it is checked first. Removing `admin` fails although a viewer remains,
  // because a viewer does not count as an admin.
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
    std::vector<std::string> args = r.args;
    args.emplace_back("--json");
    const Outcome o = kyr(args);
    // A bad role or key given to trust is a refusal with exit status kExitFailed, not a usage
    // error, the same as when a host had said no.
    EXPECT_EQ(o.status, kExitFailed) << r.error;
    EXPECT_EQ(json::parse(o.out), (json{{"error", r.error}, {"success", false}}));
  }

  const Outcome list = kyr({"trust", "list", "--json"});
  ASSERT_EQ(list.status, kExitOk);
  // A map makes the comparison independent of the order in which the operators are listed.
  std::map<std::string, std::string> roles;
  const json listed = json::parse(list.out);
  for (const auto& op : listed.at("operators")) roles[op.at("public_key")] = op.at("role");
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{admin, "admin"}, {lower, "viewer"}}));

  EXPECT_EQ(kyr({"trust", "remove", upper}).status, kExitOk);
  // The file is loaded through TrustStore and not through the client, so this checks what is on
  // disk: the viewer went although the command spelled its key in upper case, and the admin
  // stayed.
  auto store = core::rbac::TrustStore::load(data_dir() / "trust_store.toml");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 1U);
  EXPECT_EQ(store->get_role(admin), core::Role::Admin);
}

}  // namespace kyr::cli::command_test
