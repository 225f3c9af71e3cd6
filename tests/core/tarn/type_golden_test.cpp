// Runs the type-language tables: every `*.golden` file under tests/fixtures/tarn/types.
//
// Format (support/golden_table.hpp), one directive or case per line:
//   # comment
//   @form toml|json|field|primitive
//   <<< INPUT        escapes: \n \t \\ \xHH
//   >>> EXPECTED     verbatim
// toml: INPUT is a TOML document whose `types` key is read; json: INPUT is the JSON
// text of a types object; field: INPUT goes to parse_field_string; primitive: INPUT
// goes to is_primitive_type_name ("true"/"false").
// Results of toml/json: "ok " + the definitions (see render()), or "error " + the
// message with " @L:C [keys]" (TOML) or " at line L column C" (JSON). Either is
// preceded by "warn=N " when N mixing warnings were logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/log/log_capture.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/tarn/type_language.hpp"
#include "core/tarn/type_reader.hpp"
#include "support/golden_table.hpp"
#include "support/located_error.hpp"

namespace {

using namespace kyr::core;
using namespace kyr::core::tarn;
using kyr::test::golden::Case;

std::string described(const std::optional<std::string>& description) {
  return description ? " #" + debug_quote(*description) : std::string();
}

std::string render_fields(const FieldMap& fields) {
  std::string out;
  for (const auto& [name, f] : fields) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}:{}@{}{}", name, f.type, f.ordinal, described(f.description));
  }
  return out;
}

// Types by name: A=struct{x:text@0, ...}; E=enum{A@0, ...}; U=union{v@1{f:text@0}, ...}
std::string render(const TypeDefinitions& types) {
  std::vector<std::string> names;
  for (const auto& [name, def] : types) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    const TypeDefinition& def = types.at(name);
    if (!out.empty()) out += "; ";
    out += name + "=";
    if (const auto* s = def.as_struct()) {
      out += "struct{" + render_fields(s->fields) + "}";
    } else if (const auto* e = def.as_enum()) {
      std::string values;
      for (const auto& v : e->values) {
        if (!values.empty()) values += ", ";
        values += fmt::format("{}@{}{}", v.name, v.ordinal, described(v.description));
      }
      out += "enum{" + values + "}";
    } else if (const auto* u = def.as_union()) {
      std::string variants;
      for (const auto& v : u->variants) {
        if (!variants.empty()) variants += ", ";
        variants += fmt::format("{}@{}{}{{{}}}", v.name, v.ordinal, described(v.description), render_fields(v.fields));
      }
      out += "union{" + variants + "}";
    }
  }
  return out.empty() ? "(none)" : out;
}

std::string run_toml(const Case& c) {
  auto document = toml::parse(c.input);
  if (!document) return "syntax " + document.error().message();
  TypeDefinitions types;
  auto st = record::read_toml(*document, [&](record::Deserializer& d) {
    return record::read_struct(d, {.name = "Doc"}, record::field("types", types).or_default().read_with(&parse_type_definitions));
  });
  if (st) return "ok " + render(types);
  return kyr::test::located_error(c.input, st.error());
}

std::string run_json(const Case& c) {
  TypeDefinitions types;
  auto st = record::read_json_text(
      c.input, [&](record::Deserializer& d) { return read_type_definitions_json(d, types); },
      {.wording = record::Wording::General});
  if (!st) return "error " + st.error().to_string();
  return "ok " + render(types);
}

std::string run_field(const Case& c) {
  auto field = parse_field_string(c.input);
  if (!field) return "error " + field.error().debug_string();
  const std::string ordinal = field->ordinal == AUTO_ORDINAL ? "auto" : std::to_string(field->ordinal);
  return fmt::format("ok {} @{}", debug_quote(field->type), ordinal);
}

std::size_t mixing_warnings(const log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) {
    if (e.target == "kyr_core::tarn" && e.level == log::Level::Warn && e.message.starts_with("Mixing explicit")) {
      EXPECT_TRUE(e.fields.empty());
      ++n;
    }
  }
  return n;
}

TEST(TypeGolden, EveryCaseGivesItsExpectedResult) {
  const auto cases = kyr::test::golden::load_cases({"tarn/types"}, {.form = "toml"});
  ASSERT_FALSE(cases.empty());
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line));
    capture.sink().clear();
    std::string actual;
    if (c.form == "toml") {
      actual = run_toml(c);
    } else if (c.form == "json") {
      actual = run_json(c);
    } else if (c.form == "field") {
      actual = run_field(c);
    } else if (c.form == "primitive") {
      actual = is_primitive_type_name(c.input) ? "true" : "false";
    } else {
      FAIL() << "unknown form " << c.form;
    }
    if (const std::size_t warnings = mixing_warnings(capture.sink()); warnings > 0) {
      actual = fmt::format("warn={} ", warnings) + actual;
    }
    EXPECT_EQ(actual, c.expected) << "input: " << c.input;
  }
}

}  // namespace
