// The services map as JSON text: member order, omitted members, escapes, and that
// the text reads back into equal records.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "core/formats/record/json_text.hpp"
#include "core/tarn/manifest_sections.hpp"
#include "core/tarn/services_map_json.hpp"

namespace {

using namespace kyr::core;
using namespace kyr::core::tarn;

using Services = std::unordered_map<std::string, ServiceDefinition>;

ServiceDefinition minimal(std::string description, std::uint32_t timeout) {
  ServiceDefinition s;
  s.description = std::move(description);
  s.timeout_ms = timeout;
  return s;
}

std::string written(const Services& services) {
  auto text = serialize_services_json(services);
  EXPECT_TRUE(text) << text.error().to_string();
  return text ? *text : std::string();
}

TEST(ServicesMapJson, ExactTexts) {
  ServiceDefinition full = minimal("full", 30000);
  full.permissions = {"storage.read", "kv:write"};
  full.data_classification = DataClassification::Pii;
  full.rate_limit_per_minute = 60;
  full.input = "Request";
  full.output = "Response";
  full.errors = {"NotFound", "Denied"};

  ServiceDefinition no_timeout = minimal("m", 1);
  no_timeout.methods["get"] = MethodDefinition{"", "In", "Out", {}, std::nullopt};
  ServiceDefinition zero_timeout = minimal("m", 1);
  zero_timeout.methods["get"] = MethodDefinition{"fetch", "In", "Out", {"E1"}, 0};

  ServiceDefinition escapes = minimal("q\" b\\ t\t c\x01 \xC3\xA9 / \x7F \b\f\n\r", 0);

  const std::pair<Services, std::string> rows[] = {
      {{}, "{}"},
      {{{"a", minimal("a", 5000)}},
       R"({"a":{"description":"a","timeout_ms":5000,"permissions":[],"input":"","output":"","errors":[]}})"},
      {{{"full", full}},
       R"({"full":{"description":"full","timeout_ms":30000,"permissions":["storage.read","kv:write"],)"
       R"("data_classification":"pii","rate_limit_per_minute":60,"input":"Request","output":"Response",)"
       R"("errors":["NotFound","Denied"]}})"},
      {{{"s", no_timeout}},
       R"({"s":{"description":"m","timeout_ms":1,"permissions":[],"input":"","output":"","errors":[],)"
       R"("methods":{"get":{"description":"","input":"In","output":"Out","errors":[]}}}})"},
      {{{"s", zero_timeout}},
       R"({"s":{"description":"m","timeout_ms":1,"permissions":[],"input":"","output":"","errors":[],)"
       R"("methods":{"get":{"description":"fetch","input":"In","output":"Out","errors":["E1"],"timeout_ms":0}}}})"},
      {{{"e\"\n", escapes}},
       "{\"e\\\"\\n\":{\"description\":\"q\\\" b\\\\ t\\t c\\u0001 \xC3\xA9 / \x7F \\b\\f\\n\\r\",\"timeout_ms\":0,"
       "\"permissions\":[],\"input\":\"\",\"output\":\"\",\"errors\":[]}}"},
  };
  for (const auto& [services, expected] : rows) EXPECT_EQ(written(services), expected);
}

TEST(ServicesMapJson, ClassificationTexts) {
  const std::pair<DataClassification, const char*> rows[] = {
      {DataClassification::Public, "public"},     {DataClassification::Internal, "internal"},
      {DataClassification::Confidential, "confidential"}, {DataClassification::Pii, "pii"},
      {DataClassification::Sensitive, "sensitive"}, {DataClassification::Security, "security"},
  };
  for (const auto& [value, text] : rows) {
    ServiceDefinition s = minimal("d", 1);
    s.data_classification = value;
    EXPECT_EQ(written({{"s", s}}),
              std::string(R"({"s":{"description":"d","timeout_ms":1,"permissions":[],"data_classification":")") + text +
                  R"(","input":"","output":"","errors":[]}})");
  }
}

TEST(ServicesMapJson, ReadsBackIntoEqualRecords) {
  Services services;
  ServiceDefinition a = minimal("first", 100);
  a.permissions = {"p1", "p2", "p1"};
  a.data_classification = DataClassification::Security;
  a.rate_limit_per_minute = 0;
  a.input = "In";
  a.errors = {"E"};
  a.methods["one"] = MethodDefinition{"m1", "A", "B", {"X", "Y"}, 4294967295U};
  a.methods["two"] = MethodDefinition{"m2 \xF0\x9F\x98\x80", "C", "D", {}, std::nullopt};
  a.methods["three"] = MethodDefinition{"", "", "", {}, 0};
  services["a"] = a;
  services["b \t"] = minimal("", 0);
  services["c"] = minimal("third", 4294967295U);

  const std::string text = written(services);
  std::unordered_map<std::string, ServiceDefinition> back;
  auto st = record::read_json_text(text, [&](record::Deserializer& d) { return record::read(d, back); });
  ASSERT_TRUE(st) << st.error().to_string() << "\n" << text;
  EXPECT_EQ(back, services);
}

TEST(ServicesMapJson, TextThatIsNotUtf8IsRefused) {
  auto text = serialize_services_json({{"s", minimal("bad \xFF byte", 1)}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ServicesJsonError::Kind::InvalidUtf8);
  EXPECT_TRUE(text.error().to_string().starts_with("Invalid UTF-8 in services map: ")) << text.error().to_string();
}

}  // namespace
