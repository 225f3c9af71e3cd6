#include "core/config/schema.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kyr::core::config {
namespace {

using Json = nlohmann::ordered_json;

ConfigValue u16(std::uint16_t v) { return ConfigValue{v}; }
ConfigValue u32(std::uint32_t v) { return ConfigValue{v}; }
ConfigValue str(std::string v) { return ConfigValue{std::move(v)}; }
ConfigValue boolean(bool v) { return ConfigValue{v}; }

ConfigFieldSchema entry(std::string type) {
  ConfigFieldSchema e;
  e.name = "k";
  e.field_type = std::move(type);
  return e;
}

// The text of the first fault, or "ok".
std::string validate(ConfigFieldSchema field, ConfigValue value) {
  DeploymentConfig d;
  d.cluster_config.emplace("k", std::move(value));
  const auto r = validate_config_value(d, ConfigSchema{{"k", std::move(field)}});
  return r ? "ok" : r.error().to_string();
}

TEST(BuildConfigSchemaTest, EntriesFromManifestFields) {
  tarn::ConfigField level;
  level.type = "string";
  level.allowed_values = std::vector<Json>{"debug", 3, "info"};
  level.default_value = Json("info");
  level.secret = true;
  level.min = 1;  // without max: no range
  tarn::ConfigField port;
  port.type = "u16";
  port.min = 1;
  port.max = 1000;
  port.allowed_values = std::vector<Json>{1, 2};

  const auto schema = build_config_schema({{"level", level}, {"port", port}});
  ASSERT_EQ(schema.size(), 2U);
  const auto& l = schema.at("level");
  EXPECT_EQ(l.name, "level");
  EXPECT_EQ(l.allowed_values, (std::vector<std::string>{"debug", "info"}));
  EXPECT_FALSE(l.range);
  EXPECT_EQ(l.default_value, Json("info"));
  EXPECT_TRUE(l.secret);
  EXPECT_FALSE(l.required);
  EXPECT_EQ(l.scope, ConfigScope::Cluster);
  const auto& p = schema.at("port");
  EXPECT_EQ(p.range, std::make_pair(std::int64_t{1}, std::int64_t{1000}));
  EXPECT_EQ(p.allowed_values, std::vector<std::string>{});  // present and empty
  EXPECT_FALSE(p.secret);
}

TEST(ValidateConfigValueTest, OneValueAgainstItsEntry) {
  auto ranged = entry("u16");
  ranged.range = std::make_pair(0, 1000);
  auto ranged_string = entry("string");
  ranged_string.range = std::make_pair(0, 10);
  auto levels = entry("string");
  levels.allowed_values = std::vector<std::string>{"debug", "info"};
  auto no_strings = entry("string");
  no_strings.allowed_values = std::vector<std::string>{};
  auto bool_enum = entry("bool");
  bool_enum.allowed_values = std::vector<std::string>{};
  struct Case {
    ConfigFieldSchema field;
    ConfigValue value;
    const char* result;
  };
  const Case cases[] = {
      {entry("string"), str("x"), "ok"},
      {entry("string"), u16(1), "Type mismatch for key 'k': expected string, got number"},
      {entry("bool"), boolean(true), "ok"},
      {entry("object"), ConfigValue{ConfigValue::Map{{"a", u16(1)}}}, "ok"},
      {entry("u16"), u32(70000), "ok"},  // both are numbers
      {ranged, u32(70000), "Value 70000 out of range [0, 1000] for key 'k'"},
      {ranged, u16(1000), "ok"},
      {ranged_string, str("x"), "Configuration validation failed for key 'k': Range validation requires numeric value"},
      {levels, str("info"), "ok"},
      {levels, str("INFO"), "Invalid enum value 'INFO' for key 'k', allowed: [\"debug\", \"info\"]"},
      {no_strings, str("x"), "Invalid enum value 'x' for key 'k', allowed: []"},
      {bool_enum, boolean(true), "Configuration validation failed for key 'k': Enum validation requires string value"},
      // Each declared type takes the values of its type.
      {entry("u64"), u32(4000000000U), "ok"},
      {entry("u8"), u16(255), "ok"},
      {entry("u8"), u16(256), "Value 256 out of range [0, 255] for key 'k'"},
      {entry("i8"), u16(127), "ok"},
      {entry("i8"), u16(128), "Value 128 out of range [-128, 127] for key 'k'"},
      {entry("i32"), u32(5), "ok"},
      {entry("i64"), u32(4000000000U), "ok"},
      {entry("f32"), u16(3), "ok"},
      {entry("f64"), str("3"), "Type mismatch for key 'k': expected f64, got string"},
      {entry("u64"), boolean(true), "Type mismatch for key 'k': expected u64, got bool"},
      {entry("array"), str("x"), "Type mismatch for key 'k': expected array, got string"},
      // Other type texts, other letter cases included, take nothing.
      {entry("String"), str("x"), "Type mismatch for key 'k': expected String, got string"},
      {entry("number"), u16(1), "Type mismatch for key 'k': expected number, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.field_type);
    EXPECT_EQ(validate(c.field, c.value), c.result);
  }
}

TEST(ValidateConfigValueTest, ScopesAndUndeclaredKeys) {
  tarn::ConfigField port;
  port.type = "u16";
  const auto schema = build_config_schema({{"port", port}});

  DeploymentConfig undeclared;
  undeclared.cluster_config.emplace("other", str("anything"));
  EXPECT_TRUE(validate_config_value(undeclared, schema));

  DeploymentConfig per_node;
  per_node.node_config["worker-a"].emplace("port", u16(1));
  const auto r = validate_config_value(per_node, schema);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Scope mismatch for key 'node.worker-a.port': field has scope Cluster, attempted Node");

  // An empty schema accepts anything.
  EXPECT_TRUE(validate_config_value(per_node, ConfigSchema{}));

  // Hand-built entries with other scopes.
  auto node_entry = entry("u16");
  node_entry.scope = ConfigScope::Node;
  node_entry.required = true;
  node_entry.range = std::make_pair(0, 10);
  ConfigSchema node_schema{{"k", node_entry}};
  DeploymentConfig bad_node;
  bad_node.node_config["n1"].emplace("k", u16(11));
  EXPECT_EQ(validate_config_value(bad_node, node_schema).error().to_string(),
            "Value 11 out of range [0, 10] for key 'node.n1.k'");
  DeploymentConfig in_cluster;
  in_cluster.cluster_config.emplace("k", u16(1));
  EXPECT_EQ(validate_config_value(in_cluster, node_schema).error().to_string(),
            "Scope mismatch for key 'k': field has scope Node, attempted Cluster");
  auto required = entry("string");
  required.required = true;
  EXPECT_EQ(validate_config_value(DeploymentConfig{}, ConfigSchema{{"k", required}}).error().to_string(),
            "Required configuration field 'k' is missing");
}

TEST(ValidateConfigValueTest, FaultsOfASecretFieldNeverShowItsValue) {
  const auto secret = [](std::string type) {
    auto e = entry(std::move(type));
    e.secret = true;
    return e;
  };
  auto ranged = secret("u32");
  ranged.range = std::make_pair(0, 10);
  auto narrow = secret("u8");
  auto tokens = secret("string");
  tokens.allowed_values = std::vector<std::string>{"a"};
  auto ranged_string = secret("string");
  ranged_string.range = std::make_pair(0, 10);
  struct Case {
    ConfigFieldSchema field;
    ConfigValue value;
    const char* result;
  };
  const Case cases[] = {
      {ranged, u32(31337), "Value [REDACTED] out of range [0, 10] for key 'k'"},
      {narrow, u32(31337), "Value [REDACTED] out of range [0, 255] for key 'k'"},
      {tokens, str("hunter2"), "Invalid enum value '[REDACTED]' for key 'k', allowed: [\"a\"]"},
      {ranged_string, str("hunter2"),
       "Configuration validation failed for key 'k': Range validation requires numeric value"},
      {secret("bool"), str("hunter2"), "Type mismatch for key 'k': expected bool, got string"},
      {tokens, str("a"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(validate(c.field, c.value), c.result);
  }

  // Per-node values of a secret field likewise.
  auto node_entry = secret("u16");
  node_entry.scope = ConfigScope::Node;
  node_entry.range = std::make_pair(0, 10);
  DeploymentConfig per_node;
  per_node.node_config["n1"].emplace("k", u16(4242));
  const auto r = validate_config_value(per_node, ConfigSchema{{"k", node_entry}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Value [REDACTED] out of range [0, 10] for key 'node.n1.k'");
  // The error does not keep the value either.
  auto enum_error = ConfigValidationError::invalid_enum_value("k", "hunter2", {"a"}).redacted();
  EXPECT_EQ(enum_error.text(), "[REDACTED]");
}

// A store with one stored value and a switch to fail.
class FakeKvStore final : public services::KvStore {
 public:
  boost::asio::awaitable<Result<std::optional<services::KvValue>>> get(std::string_view key) override {
    ++reads;
    if (fail) co_return core::fail(CoreError::runtime("disk gone"));
    if (key != "stored") co_return std::optional<services::KvValue>{};
    co_return std::optional<services::KvValue>(services::KvValue(value.begin(), value.end()));
  }
  boost::asio::awaitable<Result<void>> set(std::string_view, services::KvValue) override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view) override { co_return false; }
  boost::asio::awaitable<Result<bool>> exists(std::string_view) override { co_return false; }
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view>) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view, std::optional<services::KvValue>,
                                                        services::KvValue) override {
    co_return false;
  }
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view, std::span<const std::uint8_t>,
                                                    std::uint64_t) override {
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<std::vector<services::KvPair>>> scan(std::string_view) override {
    co_return std::vector<services::KvPair>{};
  }
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<services::KvBatchOp>) override {
    co_return 0;
  }
  std::string value;
  bool fail = false;
  int reads = 0;
};

ResultOf<std::optional<Json>, ConfigValidationError> read(std::shared_ptr<FakeKvStore> store, std::string key) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, read_config_value_from_kv(std::move(store), std::move(key)), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(ReadConfigValueFromKvTest, OneReadParsedAsJson) {
  auto store = std::make_shared<FakeKvStore>();
  store->value = R"({"a": [1, 2]})";
  auto value = read(store, "stored");
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, Json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(store->reads, 1);

  auto absent = read(store, "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  store->value = "abc";
  auto bad = read(store, "stored");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigValidationError::Kind::Json);
  EXPECT_EQ(bad.error().to_string(), "Failed to serialize/deserialize JSON: expected value at line 1 column 1");

  store->fail = true;
  auto failed = read(store, "stored");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Configuration validation failed for key 'stored': KV store error: Runtime error: disk gone");
}

TEST(ConfigValidationErrorTest, DisplayTextsOfTheOtherVariants) {
  EXPECT_EQ(ConfigValidationError::unknown_key("x").to_string(), "Unknown configuration key 'x'");
  EXPECT_EQ(ConfigValidationError::toml("t").to_string(), "Failed to parse TOML: t");
  EXPECT_EQ(ConfigValidationError::yaml("y").to_string(), "Failed to parse deployment YAML: y");
  EXPECT_EQ(ConfigValidationError::env_var_not_defined("E").to_string(), "Environment variable 'E' is not defined");
  EXPECT_EQ(ConfigValidationError::invalid_module_id("m@", "bad").to_string(), "Invalid module identifier 'm@': bad");
  EXPECT_EQ(ConfigValidationError::out_of_range("k", -5, -10, -6).to_string(), "Value -5 out of range [-10, -6] for key 'k'");
  EXPECT_EQ(ConfigValidationError::required_field_missing("k").to_string(), "Required configuration field 'k' is missing");
  EXPECT_EQ(ConfigValidationError::scope_mismatch("k", ConfigScope::Instance, ConfigScope::Node).to_string(),
            "Scope mismatch for key 'k': field has scope Instance, attempted Node");
}

}  // namespace
}  // namespace kyr::core::config
