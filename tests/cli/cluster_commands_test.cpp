// The cluster verbs (`kyr cluster | node | labels | caps | policy`) against a scripted
// host. Each tests/fixtures/cli/verbs/NAME.json holds the command line ("args"), the
// host's reply per method ("replies"), the requests the verb must send ("requests") and,
// when not 0, its exit status ("status") and standard error ("stderr"); NAME.txt is what
// it prints. KYR_UPDATE_GOLDEN=1 rewrites the .txt files from the current output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cli/admin_args.hpp"
#include "cli/cluster_format.hpp"
#include "cli/fake_admin_host.hpp"
#include "cli/kyr_client_fixture.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"

namespace kyr::cli::cluster_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replies by method; a method without one is refused, so a stray request shows.
class ScriptedReplies {
 public:
  std::string handle(const json& request) {
    std::lock_guard lock(mutex_);
    const auto it = replies_.find(request.value("method", ""));
    if (it == replies_.end()) return fakes::reply_line({{"error", "unscripted method"}, {"success", false}});
    return fakes::reply_line(it->second);
  }
  void set(std::map<std::string, json> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, json> replies_;
};

class ClusterCommandsTest : public fakes::KyrClientTest {
 protected:
  ClusterCommandsTest() : KyrClientTest("kyr-cluster-") {}

  void start_host() {
    serve([this](const json& r) { return replies_.handle(r); });
  }

  ScriptedReplies replies_;
};

// Every verb's table, the requests behind it, and --json giving the replies themselves.
TEST_F(ClusterCommandsTest, VerbsPrintTheirTablesAndJsonTheReplies) {
  start_host();
  const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "cli" / "verbs";
  const char* update = std::getenv("KYR_UPDATE_GOLDEN");
  std::size_t cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().stem().string());
    const json fixture = json::parse(file_text(entry.path()));
    std::map<std::string, json> replies;
    for (const auto& [method, reply] : fixture.at("replies").items()) replies[method] = reply;
    replies_.set(replies);
    const auto args = fixture.at("args").get<std::vector<std::string>>();
    const int want = fixture.value("status", kExitOk);
    const std::size_t before = host_->requests().size();

    EXPECT_EQ(kyr(args), want) << err_;
    EXPECT_EQ(err_, fixture.value("stderr", std::string()));
    const auto sent = host_->requests();
    EXPECT_EQ(json(std::vector<json>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end())),
              fixture.at("requests"));
    const fs::path golden = fs::path(entry.path()).replace_extension(".txt");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(golden, std::ios::binary) << out_;
    } else {
      EXPECT_EQ(out_, file_text(golden)) << "differs from " << golden;
    }

    auto json_args = args;
    json_args.emplace_back("--json");
    EXPECT_EQ(kyr(json_args), want) << err_;
    const json printed = json::parse(out_, nullptr, false);
    if (fixture.at("requests").size() == 1) {
      EXPECT_EQ(printed, fixture.at("replies").begin().value());
    } else {
      EXPECT_EQ(printed, fixture.at("replies"));
    }
    ++cases;
  }
  EXPECT_GE(cases, 16U);
}

// Wrong arguments are usage errors, found before any session is opened: no host listens.
TEST_F(ClusterCommandsTest, BadArgumentsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"labels", "set", "zone"}, "A label is KEY=VALUE, got 'zone'"},
      {{"labels", "set", "a=1", "b"}, "A label is KEY=VALUE, got 'b'"},
      {{"caps", "grant", "echo", "kv.read", "--expires", "soon"}, "--expires needs a whole number of seconds, got 'soon'"},
      {{"caps", "grant", "echo", "kv.read", "--expires", "-5"}, "got '-5'"},
      {{"caps", "grant", "echo", "kv.read", "--expires", "1.5"}, "got '1.5'"},
      {{"caps", "grant", "echo", "kv.read", "--expires", "99999999999999999999"}, "got '99999999999999999999'"},
      {{"policy", "list", "--tier", "Gold"}, "--tier is Core, Trusted, Vendor or Deprecated, got 'Gold'"},
      {{"policy", "audit", "--limit", "ten"}, "--limit needs a whole number, got 'ten'"},
      {{"cluster", "frobnicate"}, "unknown command cluster frobnicate (kyr cluster --help lists them)"},
      {{"cluster"}, "subcommand"},
      {{"node", "add", "node-2"}, "address"},
      {{"caps", "grant", "echo"}, "capabilities"},
      {{"caps", "revoke", "echo", "kv.read", "--expires", "10"}, "--expires"},
      {{"labels", "remove"}, "keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(kyr(c.args), kExitUsage);
    EXPECT_NE(err_.find(c.text), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
  }
}

// A write refused by a follower names the leader: from the refusal's text, or, where the
// text names none, from this node's status; a refused leave names the removal to run there.
TEST_F(ClusterCommandsTest, NotLeaderRefusalNamesTheLeader) {
  start_host();
  const json follower_status{{"healthy", true},     {"leader_id", "node-3"}, {"node_id", "node-2"},
                             {"peers", json::array()}, {"role", "Follower"},   {"success", true},
                             {"uptime_seconds", 5}};
  const struct {
    std::vector<std::string> args;
    std::string method;
    std::string refusal;
    std::string leader_line;
    std::vector<std::string> methods_sent;
  } cases[] = {
      {{"caps", "grant", "echo", "kv.read"},
       "capabilityGrant",
       "Command failed: Raft error: not leader (leader: node-1)",
       "Leader: node-1 (run the command on its host)\n",
       {"capabilityGrant"}},
      {{"caps", "clear", "echo"},
       "capabilityClear",
       "Command failed: Raft error: not leader (leader: unknown)",
       "Leader: none known (an election may be under way; try again shortly)\n",
       {"capabilityClear"}},
      {{"node", "add", "node-4", "10.0.1.4:7000"},
       "addNode",
       "Failed to add node: Consensus error: Cannot add node: this node is not the leader. Contact the leader to add "
       "nodes.",
       "Leader: node-3 (run the command on its host)\n",
       {"addNode", "nodeStatus"}},
      {{"node", "leave"},
       "nodeLeave",
       "Failed to leave cluster: Consensus error: Cannot remove node: this node is not the leader. Contact the "
       "leader to remove nodes.",
       // Leaving on the leader's host would take the leader out: the pointer is the removal.
       "To take node-2 out of the cluster, run `kyr node remove node-2` on the leader node-3's host\n",
       {"nodeLeave", "nodeStatus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const json refused{{"error", c.refusal}, {"success", false}};
    replies_.set({{c.method, refused}, {"nodeStatus", follower_status}});
    const std::size_t before = host_->requests().size();
    EXPECT_EQ(kyr(c.args), kExitFailed);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "Error: " + c.refusal + "\n" + c.leader_line);
    std::vector<std::string> methods;
    const auto sent = host_->requests();
    for (std::size_t i = before; i < sent.size(); ++i) methods.push_back(sent[i].at("method"));
    EXPECT_EQ(methods, c.methods_sent);

    // --json prints the refused reply as it came, and the leader beside the error.
    auto json_args = c.args;
    json_args.emplace_back("--json");
    EXPECT_EQ(kyr(json_args), kExitFailed);
    EXPECT_EQ(json::parse(out_, nullptr, false), refused);
    EXPECT_NE(err_.find(c.leader_line), std::string::npos) << err_;
  }

  // Any other refusal is printed alone.
  replies_.set({{"capabilityGrant", {{"error", "Granting wildcard capabilities requires Admin"}, {"success", false}}}});
  EXPECT_EQ(kyr({"caps", "grant", "echo", "*"}), kExitFailed);
  EXPECT_EQ(err_, "Error: Granting wildcard capabilities requires Admin\n");
}

// A composite verb stops at the first refusal: a standalone host answers nodeStatus but
// refuses clusterInfo.
TEST_F(ClusterCommandsTest, ClusterStatusStopsAtTheFirstRefusal) {
  start_host();
  const std::string standalone = "Operation requires mesh mode - node is running in standalone mode";
  replies_.set({{"nodeStatus",
                 {{"healthy", true}, {"leader_id", nullptr}, {"node_id", "solo"}, {"peers", json::array()},
                  {"role", "Standalone"}, {"success", true}, {"uptime_seconds", 1}}},
                {"clusterInfo", {{"error", standalone}, {"success", false}}}});
  EXPECT_EQ(kyr({"cluster", "status"}), kExitFailed);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Error: " + standalone + "\n");
  const auto sent = host_->requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent.back().at("method"), "clusterInfo");
}

// getTrustPolicy's not-found shape carries no error text of its own.
TEST_F(ClusterCommandsTest, PolicyGetWithoutMatchFails) {
  start_host();
  replies_.set({{"getTrustPolicy", {{"error", nullptr}, {"found", false}, {"policy", nullptr}}}});
  EXPECT_EQ(kyr({"policy", "get", "zz"}), kExitFailed);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Error: No trust policy matches 'zz'\n");
  replies_.set({{"getTrustPolicy", {{"error", "Missing 'key' parameter"}, {"found", false}}}});
  EXPECT_EQ(kyr({"policy", "get", "zz"}), kExitFailed);
  EXPECT_EQ(err_, "Error: Missing 'key' parameter\n");
}

// The deprecated join's seven lines reach the operator unchanged, and the command they
// point to is a valid admin call.
TEST_F(ClusterCommandsTest, NodeJoinTextAndTheAddNodeItSuggests) {
  start_host();
  const std::string join_text =
      "nodeJoin is deprecated. To add this node to the cluster:\n"
      "1. Ensure this node is started with --mesh-join-cluster\n"
      "2. Contact the cluster leader at 10.0.1.1:7000\n"
      "3. From the leader, call addNode RPC with node_id and address\n"
      "4. The leader will add this node as a learner and promote it to voter\n"
      "\n"
      "Example: kyrcli admin addNode --node-id node-2 --address 10.0.1.2:7000";
  replies_.set({{"nodeJoin", {{"error", join_text}, {"success", false}}},
                {"addNode", {{"error", nullptr}, {"message", "Node node-2 successfully added to cluster"}, {"success", true}}}});
  EXPECT_EQ(kyr({"admin", "nodeJoin", "--cluster-url", "10.0.1.1:7000"}), kExitFailed);
  EXPECT_EQ(err_, "Error: " + join_text + "\n");

  ASSERT_EQ(kyr({"admin", "addNode", "--node-id", "node-2", "--address", "10.0.1.2:7000"}), kExitOk) << err_;
  EXPECT_EQ(host_->requests().back(),
            (json{{"method", "addNode"}, {"node_id", "node-2"}, {"address", "10.0.1.2:7000"}}));
  EXPECT_NE(out_.find("Node node-2 successfully added to cluster"), std::string::npos) << out_;
}

// A host's reply is hostile input: members of any kind, or none, print without throwing.
TEST(ClusterFormat, RepliesOfTheWrongShapePrintWithoutFailing) {
  const json shapes[] = {
      json(),
      json::array({1, 2}),
      json("text"),
      json{{"nodes", "x"}, {"labels", json::array({1})}, {"policies", json{{"a", 1}}}, {"entries", 7},
           {"metrics", json{{"routing", json::array()}, {"raft", json{{"is_leader", "yes"}}}}},
           {"uptime_seconds", std::numeric_limits<std::uint64_t>::max()}},
      json{{"nodes", json::array({1, "x", json::object()})},
           {"policies", json::array({json{{"added_at", std::numeric_limits<std::int64_t>::max()},
                                          {"public_key", json::array({300, -1})},
                                          {"revoked", true}}})},
           {"entries", json::array({json{{"timestamp", std::numeric_limits<std::int64_t>::min()}}})},
           {"metrics", json{{"timestamp", json{{"secs_since_epoch", std::numeric_limits<std::uint64_t>::max()}}}}},
           {"base_capabilities", json::array({1, "a"})},
           {"expires_at", -1}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.dump());
    EXPECT_NO_THROW({
      (void)format_cluster_status(s, s, s);
      (void)format_cluster_validation(s);
      (void)validation_failed(s);
      (void)format_cluster_metrics(s);
      (void)format_node_labels(s);
      (void)format_capabilities("m", s);
      (void)format_trust_policies(s);
      (void)format_trust_policy(s);
      (void)format_trust_audit(s);
    });
  }
  // Instants past the clock's range print as the numbers they are.
  EXPECT_EQ(format_unix_seconds(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(format_unix_millis(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_unix_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_millis(1'796'100'000'250), "2026-12-01T04:40:00.250Z");
}

// Terminal controls and line feeds from the host are shown escaped: they neither act on
// the operator's terminal nor break a table's rows.
TEST(ClusterFormat, ControlCharactersFromTheHostAreEscaped) {
  const json labels{{"labels", {{"zone\nfake", "eu\x1b[2J"}, {"rack", "r1"}}}};
  EXPECT_EQ(format_node_labels(labels),
            "KEY         VALUE\n"
            "rack        r1\n"
            "zone\\nfake  eu\\u{1b}[2J\n");
  const json caps{{"base_capabilities", {"kv.read\r"}}, {"effective", json::array()}};
  EXPECT_EQ(format_capabilities("m\x07", caps).find('\r'), std::string::npos);
  EXPECT_EQ(format_capabilities("m\x07", caps).find('\x07'), std::string::npos);
}

TEST(ClusterFormat, LeaderIsReadFromNotLeaderRefusals) {
  const struct {
    std::string text;
    std::optional<std::string> leader;
    bool not_leader;
  } cases[] = {
      {"Command failed: Raft error: not leader (leader: node-2)", "node-2", true},
      {"Command proposal failed: Raft error: not leader (leader: unknown)", "unknown", true},
      {"Raft error: not leader (leader: )", std::nullopt, false},
      {"Raft error: not leader (leader: node-2", std::nullopt, false},
      {"Failed to remove node: Consensus error: Cannot remove node: this node is not the leader. Contact the leader "
       "to remove nodes.",
       std::nullopt, true},
      {"Module 'x' not found in registry", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leader_in_refusal(c.text), c.leader) << c.text;
    EXPECT_EQ(is_not_leader_refusal(c.text), c.not_leader) << c.text;
  }
}

}  // namespace kyr::cli::cluster_commands_test
