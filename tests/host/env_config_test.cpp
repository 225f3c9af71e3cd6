#include "host/env_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kyr::host {
namespace {

using Vars = Environment::Vars;
namespace asio_ip = boost::asio::ip;

// A resolver that knows one name and refuses the rest, so tests never touch DNS.
core::ResultOf<std::vector<asio_ip::address>, std::string> fake_resolve(const std::string& host) {
  if (host == "node-3") return std::vector<asio_ip::address>{asio_ip::make_address("10.0.0.3")};
  if (host == "empty.example") return std::vector<asio_ip::address>{};
  return core::fail(std::string("Name or service not known"));
}

EnvResult<HostConfig> overrides(Vars extra) {
  Vars vars{{"KYR_NODE_ID", "node-9"}, {"KYR_LISTEN_ADDR", "127.0.0.1:7000"}};
  vars.insert(vars.end(), extra.begin(), extra.end());
  return apply_env_overrides(Environment(std::move(vars)), fake_resolve);
}

// The reason of an InvalidValue refusal, or "" when the layer was built.
std::string refusal(const EnvResult<HostConfig>& r, const std::string& var) {
  if (r) return "";
  const auto* v = r.error().invalid_value();
  if (v == nullptr) return "not InvalidValue: " + r.error().to_string();
  EXPECT_EQ(v->var, var);
  return v->reason;
}

TEST(EnvConfigTest, ValueRulesOfEachKindOfVariable) {
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const HostConfig&)> holds;  // for accepted values
    const char* reason;                           // for refused values
  };
  const Case cases[] = {
      {"KYR_ELECTION_TICK", "abc", {}, "Invalid u64 integer: invalid digit found in string"},
      {"KYR_ELECTION_TICK", "18446744073709551615", [](auto& c) { return c.election_tick == UINT64_MAX; }, ""},
      {"KYR_ELECTION_TICK", "18446744073709551616", {}, "Invalid u64 integer: number too large to fit in target type"},
      {"KYR_HEARTBEAT_INTERVAL_MS", "4294967296", {}, "Invalid u32 integer: number too large to fit in target type"},
      {"KYR_HEARTBEAT_INTERVAL_MS", "", {}, "Invalid u32 integer: cannot parse integer from empty string"},
      {"KYR_MAX_CPU_CORES", "+4", [](auto& c) { return c.max_cpu_cores == 4; }, ""},
      {"KYR_MAX_CPU_CORES", "-1", {}, "Invalid u32 integer: invalid digit found in string"},
      {"KYR_MAX_CPU_CORES", "+", {}, "Invalid u32 integer: invalid digit found in string"},
      {"KYR_MAX_CPU_CORES", " 4", {}, "Invalid u32 integer: invalid digit found in string"},
      {"KYR_DEV_MODE_DEBOUNCE_MS", "250", [](auto& c) { return c.dev_mode.debounce_ms == 250; }, ""},
      {"KYR_ENABLE_TLS", "YES", [](auto& c) { return c.enable_tls; }, ""},
      {"KYR_ENABLE_TLS", "Off", [](auto& c) { return !c.enable_tls; }, ""},
      {"KYR_ENABLE_PERSISTENCE", "n", [](auto& c) { return !c.enable_persistence; }, ""},
      {"KYR_BOOTSTRAP", "t", [](auto& c) { return c.bootstrap == true; }, ""},
      {"KYR_ENABLE_TLS", " true", {}, "Invalid boolean value. Expected: true/false, 1/0, yes/no, on/off, t/f, y/n"},
      {"KYR_ENABLE_RBAC", "enabled", {}, "Invalid boolean value. Expected: true/false, 1/0, yes/no, on/off, t/f, y/n"},
      {"KYR_SEEDS", " a , ,b ", [](auto& c) { return c.seeds == std::vector<std::string>{"a", "b"}; }, ""},
      {"KYR_SEEDS", "", [](auto& c) { return c.seeds == std::vector<std::string>{}; }, ""},
      {"KYR_DATA_DIR", "/srv/node",
       [](auto& c) { return c.mesh_db == "/srv/node/data/mesh.db" && c.socket_path == "/srv/node/kyr.sock"; }, ""},
      {"KYR_LOG_LEVEL", " Debug ", [](auto& c) { return c.log_level == " Debug "; }, ""},
      {"KYR_TLS_CERT_PATH", "", [](auto& c) { return c.tls_cert_path == std::filesystem::path(""); }, ""},
      {"KYR_MASTER_KEY_FILE", "k.key", [](auto& c) { return c.master_key_file == "k.key"; }, ""},
      {"KYR_NODE_LABELS", "zone=eu-1, rack = r7",
       [](auto& c) { return c.node_labels == std::map<std::string, std::string>{{"rack", "r7"}, {"zone", "eu-1"}}; },
       ""},
      {"KYR_NODE_LABELS", "a=1,a=2,b=", [](auto& c) { return c.node_labels.at("a") == "2" && c.node_labels.at("b").empty(); }, ""},
      {"KYR_NODE_LABELS", "  ", [](auto& c) { return c.node_labels.empty(); }, ""},
      {"KYR_NODE_LABELS", "zone=eu, rack",
       {}, "Invalid label format 'rack'. Expected 'key=value'. Full format: 'key1=value1,key2=value2'"},
      {"KYR_NODE_LABELS", "a=b=c",
       {}, "Invalid label format 'a=b=c'. Expected 'key=value'. Full format: 'key1=value1,key2=value2'"},
      {"KYR_NODE_LABELS", " =x", {}, "Label key cannot be empty"},
      {"KYR_NODE_LABELS", "kyr.io/platform=x",
       {}, "Label key 'kyr.io/platform' uses reserved prefix 'kyr.io/'. This prefix is reserved for platform-managed "
           "labels (e.g., kyr.io/platform). Use a custom prefix instead."},
      {"KYR_SESSION_TIMEOUT", "30", [](auto& c) { return c.session_timeout_secs == 30; }, ""},
      // Either case of hex digits; kept in the lower case the handshake matches by.
      {"KYR_BOOTSTRAP_ADMIN_KEY", "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",
       [](auto& c) {
         return c.bootstrap_admin_key == "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
       },
       ""},
      {"KYR_BOOTSTRAP_ADMIN_KEY", "abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678", {},
       "expected 64 hexadecimal characters (an Ed25519 public key)"},
      {"KYR_BOOTSTRAP_ADMIN_KEY", "g000000000000000000000000000000000000000000000000000000000000000", {},
       "expected 64 hexadecimal characters (an Ed25519 public key)"},
      {"KYR_BOOTSTRAP_ADMIN_KEY", "", {}, "expected 64 hexadecimal characters (an Ed25519 public key)"},
      {"KYR_SESSION_TIMEOUT", "30s", [](auto& c) { return c.session_timeout_secs == 30; }, ""},
      {"KYR_SESSION_TIMEOUT", "15m", [](auto& c) { return c.session_timeout_secs == 900; }, ""},
      {"KYR_SESSION_TIMEOUT", " 2h ", [](auto& c) { return c.session_timeout_secs == 7200; }, ""},
      {"KYR_SESSION_TIMEOUT", "-5", {}, "Duration cannot be negative"},
      {"KYR_SESSION_TIMEOUT", "5d", {}, "Invalid duration format. Use: 30, 30s, 15m, 1h"},
      {"KYR_SESSION_TIMEOUT", "1H", {}, "Invalid duration format. Use: 30, 30s, 15m, 1h"},
      {"KYR_SESSION_TIMEOUT", "99999999999999999999", {}, "Invalid duration format. Use: 30, 30s, 15m, 1h"},
      {"KYR_SESSION_TIMEOUT", "5 m", {}, "Invalid duration number: invalid digit found in string"},
      {"KYR_SESSION_TIMEOUT", "m", {}, "Invalid duration number: cannot parse integer from empty string"},
      {"KYR_SESSION_TIMEOUT", "6000000000000000h", {},
       "Invalid duration number: number too large to fit in target type"},
      {"KYR_SESSION_TIMEOUT", "   ", {}, "Duration cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    const auto r = overrides({{c.var, c.value}});
    EXPECT_EQ(refusal(r, c.var), c.reason);
    if (r && c.holds) {
      EXPECT_TRUE(c.holds(*r));
    }
  }
}

TEST(EnvConfigTest, RefusedValueKeepsTheTextAsReadExceptTheTrimmedDuration) {
  auto b = overrides({{"KYR_ENABLE_TLS", " true"}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().invalid_value()->value, " true");
  EXPECT_EQ(b.error().to_string(),
            "Invalid value for KYR_ENABLE_TLS:  true\nInvalid boolean value. Expected: true/false, 1/0, yes/no, "
            "on/off, t/f, y/n");
  auto d = overrides({{"KYR_SESSION_TIMEOUT", "  5d "}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().invalid_value()->value, "5d");
  auto e = overrides({{"KYR_SESSION_TIMEOUT", "  "}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().invalid_value()->value, "");
}

TEST(EnvConfigTest, ListenAddressRule) {
  struct Case {
    const char* text;
    const char* result;  // the address taken, or "" when refused
    const char* reason;
  };
  const Case cases[] = {
      {"0.0.0.0:7000", "0.0.0.0:7000", ""},
      {"[::1]:7000", "[::1]:7000", ""},
      {"[fe80::1%3]:7000", "[fe80::1%3]:7000", ""},
      {"::1:8080", "[::1]:8080", ""},
      {"+1.2.3.4:+80", "", "Could not resolve host '+1.2.3.4': Name or service not known"},
      {"1.2.3.4:+80", "1.2.3.4:80", ""},
      // A local name means the loopback interface, never every interface.
      {"localhost:7000", "127.0.0.1:7000", ""},
      {"node-3:7000", "10.0.0.3:7000", ""},
      {"node-4:7000", "", "Could not resolve host 'node-4': Name or service not known"},
      {"empty.example:1", "", "Could not resolve address"},
      {"7000", "", "Socket address must be in format 'host:port'"},
      {"localhost:", "", "Invalid port number: cannot parse integer from empty string"},
      {"localhost:70000", "", "Invalid port number: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_socket_addr(c.text, fake_resolve);
    if (*c.result != '\0') {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->to_string(), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().invalid_value()->var, "KYR_LISTEN_ADDR");
      EXPECT_EQ(r.error().invalid_value()->value, c.text);
      EXPECT_EQ(r.error().invalid_value()->reason, c.reason);
    }
  }
}

TEST(EnvConfigTest, RequiredVariablesComeFirstThenNamesThenValues) {
  // A missing KYR_NODE_ID hides unknown names and bad values.
  auto missing = apply_env_overrides(
      Environment({{"KYR_LISTEN_ADDR", "x"}, {"KYR_NODE_IDS", "1"}, {"KYR_ENABLE_TLS", "bad"}}), fake_resolve);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EnvConfigError::Kind::MissingRequired);
  EXPECT_EQ(missing.error().to_string(), "Missing required environment variable: KYR_NODE_ID");
  auto no_addr = apply_env_overrides(Environment(Vars{{"KYR_NODE_ID", "n"}}), fake_resolve);
  ASSERT_FALSE(no_addr);
  EXPECT_EQ(no_addr.error().to_string(), "Missing required environment variable: KYR_LISTEN_ADDR");
  // A value that is not UTF-8 counts as not set.
  auto not_utf8 = apply_env_overrides(Environment({{"KYR_NODE_ID", "\xff"}, {"KYR_LISTEN_ADDR", "1.1.1.1:1"}}),
                                      fake_resolve);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), EnvConfigError::Kind::MissingRequired);

  // Names before values: the unknown name wins over the bad value met earlier.
  auto unknown = overrides({{"KYR_ENABLE_TLS", "bad"}, {"KYR_NODE_IDS", "1"}});
  ASSERT_FALSE(unknown);
  ASSERT_EQ(unknown.error().kind(), EnvConfigError::Kind::UnknownVariable);
  EXPECT_EQ(unknown.error().unknown_variable()->suggestion, "KYR_NODE_ID");
  EXPECT_EQ(unknown.error().to_string(),
            "Unknown environment variable: KYR_NODE_IDS\nDid you mean: KYR_NODE_ID?\n\nSee: "
            "doc/concept/ENVIRONMENT_VARIABLES.md");
  EXPECT_EQ(unknown.error().debug_string(), "UnknownVariable { var: \"KYR_NODE_IDS\", suggestion: \"KYR_NODE_ID\" }");

  // Among bad values, the first of the table.
  auto first_bad = overrides({{"KYR_SESSION_TIMEOUT", "x"}, {"KYR_ELECTION_TICK", "x"}});
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error().invalid_value()->var, "KYR_ELECTION_TICK");
}

TEST(EnvConfigTest, NameCheck) {
  struct Case {
    const char* name;
    const char* suggestion;  // "" when the name is accepted
  };
  const Case cases[] = {
      {"KYR_", "KYR_MODE"},
      {"KYR_LOG_LEVL", "KYR_LOG_LEVEL"},
      {"KYR_MASTERKEY", "KYR_MASTER_KEY"},
      {"KYR_MODULE_X", "KYR_MODE"},
      {"kyr_unknown", ""},
      {"KYRUNKNOWN", ""},
      {"KYR_MASTER_KEY", ""},
      {"KYR_BUILD_NUMBER", ""},
      {"KYR_GIT_DESCRIBE", ""},
      {"KYR_VERSION", ""},
      // Documented and read by the host elsewhere.
      {"KYR_MODE", ""},
      {"KYR_MODULE_CONFIG_OVERRIDES", ""},
      {"KYR_LOG_FILTER", ""},
      {"KYR_MODULE_LOG_SHIPPER_BATCH_SIZE", ""},
      {"KYR_MODULE_WEB_API_MAX.CONN", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = overrides({{c.name, "1"}});
    if (*c.suggestion == '\0') {
      EXPECT_TRUE(r) << r.error().to_string();
      if (r) {
        EXPECT_EQ(*r, *overrides({}));  // changes nothing
      }
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), EnvConfigError::Kind::UnknownVariable);
      EXPECT_EQ(r.error().unknown_variable()->suggestion, c.suggestion);
    }
  }
}

}  // namespace
}  // namespace kyr::host
