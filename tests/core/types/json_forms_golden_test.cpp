// Runs the golden tables of the shared records' JSON forms: every `*.golden` file
// under tests/fixtures/types (format: support/golden_table.hpp).
//   @form text|value|toml   read from JSON text, from the parsed JSON value, or
//                           from a TOML document
//   @schema NAME       the record read (see `find_schema` below)
// Results: "ok " + the record as its writer gives it (compact JSON), or
// "error " + the error text (JSON text: with " at line L column C"; TOML:
// "MESSAGE @L:C [keys]", the start of the error's span and its key path). Every
// record read is also written and read back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "core/formats/json/parse.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/kyr_command_json.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"
#include "core/types/operator_entry_toml.hpp"
#include "core/types/trust_records_json.hpp"
#include "support/golden_table.hpp"
#include "support/located_error.hpp"

namespace {

using namespace kyr::core;
using Json = nlohmann::ordered_json;
// The record as the table shows it, and as its writer writes it.
struct Shown {
  Json shown;
  Json written;
};
using Outcome = std::expected<Shown, record::Error>;
using SchemaFn = Outcome (*)(record::Deserializer&);

using Writer = JsonWrite<Json>;

// A record read is always writable.
template <class T, Writer (*Write)(const T&)>
Json written(const T& value) {
  auto out = Write(value);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out ? *out : Json();
}

template <class T, Writer (*Write)(const T&), Json (*Show)(const T&) = written<T, Write>>
Outcome run(record::Deserializer& d) {
  T value{};
  if (auto st = record::read(d, value); !st) return std::unexpected(std::move(st.error()));
  return Shown{Show(value), written<T, Write>(value)};
}

// The value with its alternative named at every level: {"U16":8080}.
Json tagged(const ConfigValue& value) {
  static constexpr const char* kNames[] = {"U16", "U32", "String", "Bool", "Map"};
  Json inner = *serialize_config_value(value);
  if (const auto* map = std::get_if<ConfigValue::Map>(&value.value)) {
    inner = Json::object();
    std::map<std::string, const ConfigValue*> sorted;
    for (const auto& [k, v] : *map) sorted[k] = &v;
    for (const auto& [k, v] : sorted) inner[k] = tagged(*v);
  }
  return Json{{kNames[value.value.index()], inner}};
}

Json operator_entry_shown(const OperatorEntry& e) {
  return Json{{"public_key", e.public_key},
              {"role", role_name(e.role)},
              {"comment", e.comment},
              {"added_at", e.added_at},
              {"added_by", e.added_by}};
}

// The trust store file's shape: entries in the array `operators`.
struct Operators {
  std::vector<OperatorEntry> operators;
};
Json operators_shown(const Operators& o) {
  Json out = Json::array();
  for (const auto& e : o.operators) out.push_back(operator_entry_shown(e));
  return out;
}

// Written as TOML: the round trip is checked by its own test.
template <class T>
Writer no_json(const T&) {
  return Json();
}

}  // namespace

template <>
struct kyr::core::record::Reader<Operators> {
  static Status read(Deserializer& d, Operators& out) {
    return read_struct(d, {.name = "TrustStore"}, field("operators", out.operators));
  }
};

namespace {

SchemaFn find_schema(std::string_view name) {
  if (name == "module_id") return &run<ModuleId, serialize_module_id>;
  if (name == "module_config") return &run<ModuleConfig, serialize_module_config>;
  if (name == "placement_constraints") return &run<std::vector<PlacementConstraint>, serialize_placement_constraints>;
  if (name == "module_metadata") return &run<ModuleMetadata, serialize_module_metadata>;
  if (name == "storage_module_metadata") return &run<StorageModuleMetadata, serialize_storage_module_metadata>;
  if (name == "config_value") return &run<ConfigValue, serialize_config_value>;
  if (name == "config_value_kind") return &run<ConfigValue, serialize_config_value, tagged>;
  if (name == "deployment_config") return &run<DeploymentConfig, serialize_deployment_config>;
  if (name == "trust_policy") return &run<TrustPolicy, serialize_trust_policy>;
  if (name == "operator") return &run<Operator, serialize_operator>;
  if (name == "subscription_metadata") return &run<SubscriptionMetadata, serialize_subscription_metadata>;
  if (name == "actor_context") return &run<ActorContext, serialize_actor_context>;
  if (name == "operator_entry") return &run<OperatorEntry, no_json<OperatorEntry>, operator_entry_shown>;
  if (name == "operators") return &run<Operators, no_json<Operators>, operators_shown>;
  if (name == "kyr_command") return &run<KyrCommand, serialize_kyr_command>;
  return nullptr;
}

std::string outcome(const record::Status& st, const Outcome& result) {
  if (!st) return "error " + st.error().to_string();
  if (!result) return "error " + result.error().to_string();
  return "ok " + result->shown.dump();
}

TEST(JsonFormsGolden, EveryCaseGivesItsExpectedResult) {
  const auto cases = kyr::test::golden::load_cases({"types"});
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line));
    const SchemaFn schema = find_schema(c.schema);
    ASSERT_NE(schema, nullptr) << "unknown schema " << c.schema;
    Outcome result;
    auto capture = [&](record::Deserializer& d) -> record::Status {
      result = schema(d);
      if (!result) return std::unexpected(result.error());
      return {};
    };
    std::string actual;
    if (c.form == "text") {
      const auto st = record::read_json_text(c.input, capture);
      actual = outcome(st, result);
    } else if (c.form == "value") {
      auto value = json::parse(c.input);
      ASSERT_TRUE(value.has_value()) << "bad input: " << value.error().to_string();
      const auto st = record::read_json_value(*value, capture);
      actual = outcome(st, result);
    } else if (c.form == "toml") {
      auto document = toml::parse(c.input);
      ASSERT_TRUE(document.has_value()) << "bad input: " << document.error().message();
      const auto st = record::read_toml(*document, capture);
      if (st) {
        actual = outcome(st, result);
      } else {
        actual = kyr::test::located_error(c.input, st.error());
      }
    } else {
      FAIL() << "unknown form " << c.form;
    }
    EXPECT_EQ(actual, c.expected) << "input: " << c.input;
    // What the writer gives reads back, from text and from the value, into
    // the same record.
    if (result && !result->written.is_null()) {
      const Json first = result->written;
      ASSERT_TRUE(record::read_json_text(first.dump(), capture)) << first.dump();
      EXPECT_EQ(result->written, first);
      ASSERT_TRUE(record::read_json_value(first, capture)) << first.dump();
      EXPECT_EQ(result->written, first);
    }
  }
}

}  // namespace
