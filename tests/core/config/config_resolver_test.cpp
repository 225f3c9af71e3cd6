#include "core/config/config_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "core/log/log_capture.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::config {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return f.get();
}

class FakeSource final : public ConfigSource {
 public:
  boost::asio::awaitable<ResultOf<std::optional<ConfigSchema>, std::string>> config_schema(
      std::string module_key) override {
    asked.push_back(module_key);
    if (schema_error) co_return fail(*schema_error);
    co_return schema;
  }
  boost::asio::awaitable<std::optional<DeploymentConfig>> deployment_config(std::string module_key) override {
    asked.push_back(module_key);
    co_return deployment;
  }
  std::optional<ConfigSchema> schema;
  std::optional<std::string> schema_error;
  std::optional<DeploymentConfig> deployment;
  std::vector<std::string> asked;
};

ConfigFieldSchema field(ConfigScope scope, std::optional<Json> default_value = {}, bool required = false,
                        std::string type = "string") {
  ConfigFieldSchema f;
  f.field_type = std::move(type);
  f.scope = scope;
  f.default_value = std::move(default_value);
  f.required = required;
  return f;
}

ConfigValue text(std::string s) { return ConfigValue{ConfigValue::Variant(std::move(s))}; }

// Module "rsv" at 1.0.0; variables KYR_MODULE_RSV_* are removed after each case.
class ResolveConfigTest : public ::testing::Test {
 public:
  void TearDown() override {
    for (const auto& name : vars_) ::unsetenv(name.c_str());
  }
  void set_env(const std::string& key, const std::string& value) {
    const auto name = "KYR_MODULE_RSV_" + key;
    ::setenv(name.c_str(), value.c_str(), 1);
    vars_.push_back(name);
  }
  void store(const std::string& key, std::string_view value) {
    run_to_end(kv_->set(key, services::KvValue(value.begin(), value.end())));
  }
  ResultOf<Json, ConfigValidationError> resolve(std::string node_id = "default") {
    RuntimeConfigResolver r;
    r.node_id = std::move(node_id);
    r.registry = source_;
    r.kv_store = kv_;
    r.cli_overrides = overrides_;
    return run_to_end(resolve_config(std::move(r), ModuleId{"rsv", "1.0.0", "i1"}));
  }

  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<services::InMemoryKvStore> kv_ = services::InMemoryKvStore::create();
  std::unordered_map<std::string, Json> overrides_;
  std::vector<std::string> vars_;
};

TEST_F(ResolveConfigTest, EachFieldTakesTheFirstSourceThatHasAValue) {
  source_->schema = ConfigSchema{
      {"env_over_cli", field(ConfigScope::Cluster)},
      {"cli_over_kv", field(ConfigScope::Cluster)},
      {"inst", field(ConfigScope::Instance)},
      {"node_only", field(ConfigScope::Node, Json("dflt"))},
      {"clus", field(ConfigScope::Cluster)},
      {"from_deploy", field(ConfigScope::Cluster, Json("dflt"))},
      {"node_table_miss", field(ConfigScope::Node, Json("fallback"))},
      {"req_default", field(ConfigScope::Cluster, Json(7), true)},
      {"optional_none", field(ConfigScope::Cluster)},
  };
  set_env("ENV_OVER_CLI", "from-env");
  overrides_["rsv:env_over_cli"] = "from-cli";
  overrides_["rsv:cli_over_kv"] = Json{{"n", 1}};
  store("/config/rsv:1.0.0/cluster/cli_over_kv", R"("from-kv")");
  store("/config/rsv:1.0.0/instance/inst", R"("quoted")");
  // A node-scoped field reads its node key only, never the instance or cluster key.
  store("/config/rsv:1.0.0/instance/node_only", R"("wrong")");
  store("/config/rsv:1.0.0/cluster/node_only", R"("wrong")");
  store("/config/rsv:1.0.0/cluster/clus", "[1,2]");
  DeploymentConfig deployment;
  deployment.cluster_config = {{"from_deploy", text("deployed")}, {"node_table_miss", text("cluster")}};
  deployment.node_config = {{"default", {{"other", text("x")}}}};
  source_->deployment = deployment;

  log::ScopedLogCapture capture;
  auto resolved = resolve();
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  const Json expected = {{"env_over_cli", "from-env"}, {"cli_over_kv", {{"n", 1}}}, {"inst", "quoted"},
                         {"node_only", "dflt"},        {"clus", Json::array({1, 2})}, {"from_deploy", "deployed"},
                         {"node_table_miss", "fallback"}, {"req_default", 7}};
  EXPECT_EQ(resolved->size(), expected.size());
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(resolved->value(key, Json()), value) << key;
  EXPECT_FALSE(resolved->contains("optional_none"));
  EXPECT_EQ(source_->asked, (std::vector<std::string>{"rsv:1.0.0", "rsv:1.0.0"}));

  ASSERT_TRUE(capture.ok());
  {
    auto env = capture.sink().find("Config resolved from environment variable");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->target, "kyr_core::config::runtime_resolver");
    EXPECT_EQ(env->field("source")->to_string(), "environment");
    EXPECT_EQ(env->field("module")->to_string(), "rsv@1.0.0/i1");
    EXPECT_EQ(capture.sink().count("Config resolved from CLI override"), 1U);
    EXPECT_EQ(capture.sink().count("Config resolved from deployment"), 1U);
    EXPECT_EQ(capture.sink().count("Config resolved from schema default"), 3U);
  }
}

TEST_F(ResolveConfigTest, NodeScopedFieldsReadTheirNodesKeyAndTable) {
  source_->schema = ConfigSchema{{"port", field(ConfigScope::Node)}, {"host", field(ConfigScope::Node)}};
  store("/config/default/rsv:1.0.0/port", "8080");
  store("/config/n2/rsv:1.0.0/port", "9090");
  DeploymentConfig deployment;
  deployment.cluster_config = {{"host", text("cluster-host")}};
  deployment.node_config = {{"n2", {{"host", text("n2-host")}}}};
  source_->deployment = deployment;

  log::ScopedLogCapture capture;
  auto on_default = resolve();
  ASSERT_TRUE(on_default);
  // No table for this node: the cluster values serve.
  EXPECT_EQ(on_default->size(), 2U);
  EXPECT_EQ(on_default->value("port", Json()), 8080);
  EXPECT_EQ(on_default->value("host", Json()), "cluster-host");
  ASSERT_TRUE(capture.ok());
  {
    auto node = capture.sink().find("Config resolved from node runtime");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->field("node")->to_string(), "default");
  }
  auto on_n2 = resolve("n2");
  ASSERT_TRUE(on_n2);
  EXPECT_EQ(on_n2->value("port", Json()), 9090);
  EXPECT_EQ(on_n2->value("host", Json()), "n2-host");
}

TEST_F(ResolveConfigTest, FailuresEndTheWholeResolution) {
  struct Case {
    const char* name;
    std::function<void(ResolveConfigTest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"registry error",
       [](ResolveConfigTest& t) { t.source_->schema_error = "Storage error: down"; },
       "Configuration validation failed for key 'schema': Registry error: Storage error: down"},
      {"no schema", [](ResolveConfigTest&) {},
       "Configuration validation failed for key 'schema': Schema not found for module rsv:1.0.0"},
      {"required missing",
       [](ResolveConfigTest& t) { t.source_->schema = ConfigSchema{{"need", field(ConfigScope::Cluster, {}, true)}}; },
       "Required configuration field 'need' is missing"},
      {"bare text in the store",
       [](ResolveConfigTest& t) {
         t.source_->schema = ConfigSchema{{"k", field(ConfigScope::Instance, Json("d"))}};
         t.store("/config/rsv:1.0.0/instance/k", "bare");
       },
       "Failed to serialize/deserialize JSON: expected value at line 1 column 1"},
      {"environment value of the wrong type",
       [](ResolveConfigTest& t) {
         t.source_->schema = ConfigSchema{{"flag", field(ConfigScope::Cluster, Json(true), false, "bool")}};
         t.set_env("FLAG", "maybe");
       },
       "Invalid boolean value 'maybe'. Expected: true/false, 1/0, yes/no, on/off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_shared<FakeSource>();
    kv_ = services::InMemoryKvStore::create();
    c.arrange(*this);
    auto resolved = resolve();
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().to_string().find(c.message), std::string::npos) << resolved.error().to_string();
    TearDown();
    vars_.clear();
  }
}

}  // namespace
}  // namespace kyr::core::config
