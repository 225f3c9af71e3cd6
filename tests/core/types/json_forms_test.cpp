#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/sample_commands.hpp"
#include "core/formats/json/parse.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/kyr_command_json.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"
#include "core/types/operator_entry_toml.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core {
namespace {

using namespace samples;
using Json = nlohmann::ordered_json;

// Through the text the admin server receives: written, dumped, parsed, read.
TEST(JsonFormsTest, EverySampleCommandRoundTripsThroughItsJsonText) {
  for (const auto& [name, command] : sample_commands()) {
    SCOPED_TRACE(name);
    auto written = serialize_kyr_command(command);
    ASSERT_TRUE(written) << written.error().to_string();
    auto parsed = json::parse(written->dump());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto read = deserialize_kyr_command(*parsed);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, command);
  }
}

TEST(JsonFormsTest, StoredMetadataTextReadsBackInBothForms) {
  for (const ModuleMetadata& m : {full_metadata(), minimal_metadata()}) {
    SCOPED_TRACE(m.name);
    auto written = serialize_module_metadata(m);
    ASSERT_TRUE(written);
    const std::string text = written->dump();
    auto from_text = deserialize_module_metadata(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, m);
    auto from_value = deserialize_module_metadata(*written);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, m);
  }

  StorageModuleMetadata s;
  s.name = "auth";
  s.version = "1";
  s.runtime = RuntimeType::Process;
  s.health_check = "ping";
  s.tags = {"a", "a"};
  s.ext = {{"k", {0, 255}}};
  s.bundle_size = 0;
  s.replication_factor = 0;
  auto written = serialize_storage_module_metadata(s);
  ASSERT_TRUE(written);
  auto back = deserialize_storage_module_metadata(written->dump());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// The text and value forms are chosen by the argument's type; texts never
// convert to a JSON value.
TEST(JsonFormsTest, TextAndValueFormsAreChosenByArgumentType) {
  const std::string text = R"({"name":"a","name":"b","version":"1","instance":"i"})";
  auto from_string = deserialize_module_id(text);
  ASSERT_FALSE(from_string);
  EXPECT_EQ(from_string.error().to_string(), "duplicate field `name` at line 1 column 18");
  auto from_literal = deserialize_module_id(R"(["a","1","i"])");
  ASSERT_TRUE(from_literal);
  EXPECT_EQ(*from_literal, (ModuleId{"a", "1", "i"}));
  auto from_value = deserialize_module_id(*json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->name, "b");
}

TEST(JsonFormsTest, WritersNormaliseTimes) {
  const PlacementConstraint latency{PlacementConstraint::MaxLatency{Duration{1, 2'500'000'000}}};
  auto constraints = serialize_placement_constraints({latency});
  ASSERT_TRUE(constraints);
  EXPECT_EQ(constraints->dump(), R"([{"MaxLatency":{"secs":3,"nanos":500000000}}])");

  SubscriptionMetadata m;
  m.created_at = TimePoint{-1, 1'000'000'000};
  auto written = serialize_subscription_metadata(m);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["created_at"].dump(), R"({"secs_since_epoch":0,"nanos_since_epoch":0})");
}

// Values without a JSON form that reads back are refused, not written wrong.
TEST(JsonFormsTest, UnwritableValuesAreRefused) {
  SubscriptionMetadata before_epoch;
  before_epoch.created_at = TimePoint{-1, 999'999'999};
  SubscriptionMetadata too_late;
  too_late.created_at = TimePoint{std::numeric_limits<std::int64_t>::max(), 1'000'000'000};
  ModuleMetadata overflow = minimal_metadata();
  overflow.placement_constraints = {PlacementConstraint{
      PlacementConstraint::MaxLatency{Duration{std::numeric_limits<std::uint64_t>::max(), 1'000'000'000}}}};
  ModuleMetadata bad_path = minimal_metadata();
  bad_path.wasm_path = std::filesystem::path("/srv/\xFF.wasm");

  struct Case {
    const char* name;
    KyrCommand command;
    const char* error;
  };
  const Case cases[] = {
      {"time before epoch", KyrCommand{KyrCommand::RegisterEventSubscription{uuid(0), before_epoch}},
       "SystemTime must be later than UNIX_EPOCH"},
      {"time overflow", KyrCommand{KyrCommand::RegisterEventSubscription{uuid(0), too_late}},
       "overflow serializing SystemTime"},
      {"duration overflow", KyrCommand{KyrCommand::UpdateModule{ModuleId{}, "", 0, overflow}},
       "overflow serializing Duration"},
      {"path not UTF-8", KyrCommand{KyrCommand::UpdateModule{ModuleId{}, "", 0, bad_path}},
       "text contains invalid UTF-8 characters"},
      {"text not UTF-8", KyrCommand{KyrCommand::KvDelete{"a", "\xC3"}}, "text contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    auto r = serialize_kyr_command(c.command);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(JsonFormsTest, OperatorEntryTomlTableReadsBack) {
  const OperatorEntry entry{std::string(64, 'a'), Role::Admin, "say \"hi\" \\ now\nthen\t\x01\x7F caf\xC3\xA9",
                            "2026-01-01T00:00:00Z", "root"};
  auto body = serialize_operator_entry_toml(entry);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(body->substr(0, body->find('\n', body->find("role"))),
            "public_key = \"" + std::string(64, 'a') + "\"\nrole = \"Admin\"");
  auto document = toml::parse(*body);
  ASSERT_TRUE(document) << document.error().message() << "\n" << *body;
  auto back = deserialize_operator_entry(*document);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, entry);

  OperatorEntry bad = entry;
  bad.added_by = "\xFF";
  auto refused = serialize_operator_entry_toml(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "text contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kyr::core
