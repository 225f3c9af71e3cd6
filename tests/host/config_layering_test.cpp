#include "host/config_layering.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/common/files.hpp"
#include "host/cli.hpp"
#include "host/master_key.hpp"
#include "scoped_env.hpp"
#include "written_text.hpp"

namespace kyr::host {
namespace {

using testing::ScopedEnv;
using testing::written;

// Runs each case in a fresh working directory (for ./.env) with no KYR_ variables.
class ConfigLayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<core::TempDir>(core::TempDir::create("kyr-layering-").value());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto p = dir_->path() / name;
    std::ofstream(p) << text;
    return p;
  }

  // The effective configuration from the TOML text, the .env text, the process
  // environment and the arguments; empty texts mean no such file.
  core::ResultOf<HostConfig, core::ErrorChain> load(const std::string& toml, const std::string& dotenv,
                                                    const Environment::Vars& env, std::vector<std::string> args) {
    for (const auto& [k, v] : env) env_.set(k, v);
    args.insert(args.begin(), "kyr-host");
    if (!toml.empty()) {
      args.push_back("--config");
      args.push_back(write("config.toml", toml).native());
    }
    if (!dotenv.empty()) write(".env", dotenv);
    auto cli = parse_cli(build_cli(Environment::process()), args);
    EXPECT_TRUE(cli) << cli.error().err;
    warnings_.clear();
    return load_host_config(*cli, [this](std::string_view w) { warnings_.emplace_back(w); });
  }

  std::vector<std::string> warnings_;
  ScopedEnv env_;
  std::unique_ptr<core::TempDir> dir_;
  std::filesystem::path old_cwd_;
};

constexpr const char* kRequired = "KYR_NODE_ID=node-a\nKYR_LISTEN_ADDR=127.0.0.1:7001\n";

TEST_F(ConfigLayeringTest, PrecedenceDefaultsThenTomlThenDotenvThenEnvironmentThenCommandLine) {
  struct Case {
    const char* name;
    const char* toml;
    const char* dotenv;  // besides the required variables
    const char* env;     // KYR_LOG_LEVEL in the process environment, "" for unset
    std::vector<std::string> args;
    const char* log_level;
  };
  const Case cases[] = {
      {"defaults", "", "", "", {}, "info"},
      {"toml", "log_level = \"warn\"", "", "", {}, "warn"},
      {"dotenv over toml", "log_level = \"warn\"", "KYR_LOG_LEVEL=error\n", "", {}, "error"},
      {"environment over dotenv", "log_level = \"warn\"", "KYR_LOG_LEVEL=error\n", "debug", {}, "debug"},
      {"command line over all", "log_level = \"warn\"", "KYR_LOG_LEVEL=error\n", "debug", {"--log-level", "trace"},
       "trace"},
      {"command line over toml", "log_level = \"warn\"", "", "", {"--log-level=off"}, "off"},
      // A layer cannot put a field back to its default.
      {"env layer equal to default", "log_level = \"warn\"", "KYR_LOG_LEVEL=info\n", "", {}, "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    std::filesystem::remove(".env");
    Environment::Vars env;
    if (*c.env != '\0') env.emplace_back("KYR_LOG_LEVEL", c.env);
    const std::string dotenv = *c.dotenv != '\0' ? std::string(kRequired) + c.dotenv : "";
    auto config = load(c.toml, dotenv, env, c.args);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->log_level, c.log_level);
  }
}

TEST_F(ConfigLayeringTest, EnvironmentLayersTakeOnlyValuesThatDifferFromTheDefault) {
  struct Case {
    const char* name;
    const char* toml;
    const char* dotenv;
    std::function<bool(const HostConfig&)> holds;
  };
  const Case cases[] = {
      {"true equals the default", "enable_persistence = false", "KYR_ENABLE_PERSISTENCE=true\n",
       [](auto& c) { return !c.enable_persistence; }},
      {"false differs", "", "KYR_ENABLE_PERSISTENCE=false\n", [](auto& c) { return !c.enable_persistence; }},
      {"labels replaced whole", "[node_labels]\nzone = \"a\"\nrack = \"b\"", "KYR_NODE_LABELS=zone=c\n",
       [](auto& c) { return c.node_labels == std::map<std::string, std::string>{{"zone", "c"}}; }},
      {"empty labels equal the default", "[node_labels]\nzone = \"a\"", "KYR_NODE_LABELS=\n",
       [](auto& c) { return c.node_labels.size() == 1; }},
      {"empty toml seeds", "seeds = []", "", [](auto& c) { return c.seeds == std::vector<std::string>{}; }},
      {"empty env seeds differ from absent", "seeds = [\"x\"]", "KYR_SEEDS=\n",
       [](auto& c) { return c.seeds == std::vector<std::string>{}; }},
      {"data dir moves derived paths", "data_dir = \"/a\"", "KYR_DATA_DIR=/b\n",
       [](auto& c) { return c.data_dir == "/b" && c.registry_db == "/b/data/registry.db"; }},
      {"master key file never taken from the environment", "master_key_file = \"t.key\"",
       "KYR_MASTER_KEY_FILE=e.key\n", [](auto& c) { return c.master_key_file == "t.key"; }},
      {"listen address from the env layer", "", "", [](auto& c) { return c.listen_addr.to_string() == "127.0.0.1:7001"; }},
      {"bootstrap admin key from the .env file", "",
       "KYR_BOOTSTRAP_ADMIN_KEY=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n",
       [](auto& c) {
         return c.bootstrap_admin_key == "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
       }},
      {"no bootstrap admin key unless named", "", "", [](auto& c) { return !c.bootstrap_admin_key; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    std::filesystem::remove(".env");
    auto config = load(c.toml, std::string(kRequired) + c.dotenv, {}, {});
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_TRUE(c.holds(*config)) << debug_string(*config);
  }
}

TEST_F(ConfigLayeringTest, EnvironmentLayersAreDroppedWithoutBothRequiredVariables) {
  // Only KYR_NODE_ID: both environment layers are dropped, so nothing of the .env file
  // arrives (the command-line fall-backs were read before the file was).
  auto config = load("", "KYR_NODE_ID=n\nKYR_LOG_LEVEL=error\nKYR_ENABLE_RBAC=false\n", {}, {});
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->log_level, "info");
  EXPECT_TRUE(config->enable_rbac);
  EXPECT_EQ(config->node_id, "node-1");
}

TEST_F(ConfigLayeringTest, FaultyDotenvIsDroppedButItsEarlierEntriesReachTheEnvironmentLayer) {
  auto config = load("", std::string(kRequired) + "KYR_ENABLE_RBAC=false\nthis line is wrong\nKYR_LOG_LEVEL=error\n",
                     {}, {});
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_FALSE(config->enable_rbac);
  EXPECT_EQ(config->log_level, "info");
  EXPECT_EQ(config->node_id, "node-a");
}

TEST_F(ConfigLayeringTest, ProcessEnvironmentBeatsTheDotenvFile) {
  auto config = load("", std::string(kRequired) + "KYR_MAX_CPU_CORES=2\n", {{"KYR_MAX_CPU_CORES", "8"}}, {});
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->max_cpu_cores, 8U);
  EXPECT_STREQ(std::getenv("KYR_MAX_CPU_CORES"), "8");
}

TEST_F(ConfigLayeringTest, FailuresThatStopStartUp) {
  {
    ScopedEnv scope;
    auto bad_env = load("", "", {{"KYR_NODE_ID", "n"}, {"KYR_LISTEN_ADDR", "1.2.3.4:5"}, {"KYR_MAX_CPU_CORES", "x"}},
                        {});
    ASSERT_FALSE(bad_env);
    EXPECT_EQ(bad_env.error().report(),
              "Error: Failed to load configuration\n\nCaused by:\n    Environment variable error: Invalid value for "
              "KYR_MAX_CPU_CORES: x\n    Invalid u32 integer: invalid digit found in string\n");
  }
  {
    ScopedEnv scope;
    auto bad_toml = load("enable_tls = \"true\"", "", {}, {});
    ASSERT_FALSE(bad_toml);
    const auto report = bad_toml.error().report();
    EXPECT_TRUE(report.starts_with("Error: Failed to load configuration\n\nCaused by:\n    Failed to load config "
                                   "file: Parse error: Failed to parse TOML file "))
        << report;
    EXPECT_NE(report.find("invalid type: string \"true\", expected a boolean"), std::string::npos) << report;
  }
  {
    // An unknown name in a .env file only drops that layer.
    ScopedEnv scope;
    auto dropped = load("", std::string(kRequired) + "KYR_TYPO=1\n", {}, {});
    ASSERT_FALSE(dropped);  // the name then also stands in the process environment
    EXPECT_NE(dropped.error().report().find("Unknown environment variable: KYR_TYPO"), std::string::npos);
  }
}

TEST_F(ConfigLayeringTest, ConfigurationErrorReportIsWrittenWholeAndShort) {
  // A NUL byte in the file: the report goes on past it, escaped.
  auto nul = load(std::string("node_id = \"a\"\0\n", 15), "", {}, {});
  ASSERT_FALSE(nul);
  const std::string nul_out = written(nul.error().report());
  EXPECT_EQ(nul_out.find('\0'), std::string::npos);
  const auto line = nul_out.find("1 | node_id = \"a\"\\u{0}\n");
  ASSERT_NE(line, std::string::npos) << nul_out;
  EXPECT_NE(nul_out.find("^^^^^\n    expected a newline, found byte 0x00", line), std::string::npos) << nul_out;

  // A 1 MiB line: the report shows a window of it.
  auto huge = load("node_id = \"" + std::string(1 << 20, 'x') + "\" ~\n", "", {}, {});
  ASSERT_FALSE(huge);
  const std::string huge_out = written(huge.error().report());
  EXPECT_LT(huge_out.size(), 1024U);
  EXPECT_NE(huge_out.find("column 1048590"), std::string::npos) << huge_out;
  EXPECT_NE(huge_out.find("xxx\" ~\n"), std::string::npos) << huge_out;
  EXPECT_NE(huge_out.find("^\n    expected a newline, found `~`"), std::string::npos) << huge_out;
}

TEST_F(ConfigLayeringTest, DroppedLayersAreNamedOnStandardError) {
  constexpr const char* kIgnored = " are ignored; set both KYR_NODE_ID and KYR_LISTEN_ADDR to apply them";
  struct Case {
    const char* name;
    std::string dotenv;
    Environment::Vars env;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"line without an equals sign", std::string(kRequired) + "KYR_ENABLE_RBAC=false\nthis line is wrong\n", {},
       {"Failed to load .env file: Parse error: Failed to load .env file from .env: line 4: expected '=' after this; "
        "the .env layer is dropped (entries before the fault stay in the process environment)"}},
      {"line that is not UTF-8", std::string(kRequired) + "KYR_LOG_LEVEL=\xff\n", {},
       {"Failed to load .env file: Parse error: Failed to load .env file from .env: line 3: stream did not contain "
        "valid UTF-8; the .env layer is dropped (entries before the fault stay in the process environment)"}},
      {"listen address missing", "KYR_NODE_ID=n\nKYR_LOG_LEVEL=error\nKYR_ENABLE_RBAC=false\n", {},
       {std::string("KYR_LISTEN_ADDR is not set, so the environment settings KYR_NODE_ID, KYR_LOG_LEVEL, "
                    "KYR_ENABLE_RBAC") + kIgnored}},
      {"both missing", "", {{"KYR_ENABLE_RBAC", "false"}},
       {std::string("KYR_NODE_ID and KYR_LISTEN_ADDR are not set, so the environment settings KYR_ENABLE_RBAC") +
        kIgnored}},
      // Fall-backs read by the command line at start still act: only the rest is named.
      {"fall-backs still apply", "", {{"KYR_NODE_ID", "n"}, {"KYR_LOG_LEVEL", "error"}, {"KYR_MAX_CPU_CORES", "4"}},
       {std::string("KYR_LISTEN_ADDR is not set, so the environment settings KYR_MAX_CPU_CORES") + kIgnored}},
      {"only fall-backs", "", {{"KYR_NODE_ID", "n"}, {"KYR_LOG_LEVEL", "error"}}, {}},
      {"only the key", "", {{"KYR_MASTER_KEY", std::string(64, '1')}}, {}},
      {"nothing dropped", std::string(kRequired) + "KYR_ENABLE_RBAC=false\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    std::filesystem::remove(".env");
    auto config = load("", c.dotenv, c.env, {});
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(warnings_, c.warnings);
  }
}

TEST_F(ConfigLayeringTest, MasterKeyFileOptionWinsOverTheVariable) {
  const auto good = write("good.key", std::string(64, 'a'));
  const std::string wanted_key(32, '\xaa');
  const std::string dotenv =
      std::string(kRequired) + "KYR_MASTER_KEY_FILE=" + write("env.key", "short").native() + "\n";
  const Environment::Vars env = {{"KYR_MASTER_KEY_FILE", (dir_->path() / "missing.key").native()}};

  auto without = load("", dotenv, env, {});
  ASSERT_TRUE(without) << without.error().report();
  auto refused = load_master_key(*without);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("missing.key"), std::string::npos) << refused.error().text();

  auto with = load("", dotenv, env, {"--master-key-file", good.native()});
  ASSERT_TRUE(with) << with.error().report();
  EXPECT_FALSE(with->master_key_file);  // like the variable, it leaves the configuration alone
  auto key = load_master_key(*with);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(std::string(key->begin(), key->end()), wanted_key);
}

TEST_F(ConfigLayeringTest, DotenvFileLoading) {
  ScopedEnv scope;
  // A missing file is the not-found road.
  auto missing = load_env_file_config(std::filesystem::path("nope.env"));
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), EnvConfigError::Kind::Io);
  EXPECT_TRUE(missing.error().io_error()->is_not_found());
  EXPECT_EQ(missing.error().to_string(), "IO error: Configuration file not found: nope.env");
  // A directory cannot be read as a file.
  std::filesystem::create_directory("adir");
  auto dir = load_env_file_config(std::filesystem::path("adir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), EnvConfigError::Kind::Parse);
  EXPECT_TRUE(dir.error().to_string().starts_with("Parse error: Failed to load .env file from adir: "));
  // A byte-order mark is skipped; quoting and comments are the reader's.
  write("bom.env", "\xEF\xBB\xBFKYR_NODE_ID=\"node-q\" # comment\nexport KYR_LISTEN_ADDR='0.0.0.0:9'\n");
  auto bom = load_env_file_config(std::filesystem::path("bom.env"));
  ASSERT_TRUE(bom) << bom.error().to_string();
  EXPECT_EQ(bom->node_id, "node-q");
  EXPECT_EQ(bom->listen_addr.to_string(), "0.0.0.0:9");
}

}  // namespace
}  // namespace kyr::host
