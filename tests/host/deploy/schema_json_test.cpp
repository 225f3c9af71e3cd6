/*
 * Covers what deployment derives from a module's manifest and bundle: JSON texts for extension
 * values and type definitions, Cap'n Proto schema texts, the schema registry's entries, and the
 * copied docs. The JSON and schema tests compare exact texts, so key order, spacing and escaping
 * are part of what they pin. The registration tests parse real manifest text through manifest_of
 * and then look into the registry's maps. The docs test works on temporary directories and checks
 * what is left on disk after success and after failure.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>

#include "core/common/files.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "core/tarn/type_capnp_schema.hpp"
#include "host/deploy/ext_json.hpp"
#include "host/deploy/type_schemas.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
using core::tarn::TypeDefinition;

// Each tuple is name, type and ordinal. The ordinal is given explicitly, so a test can choose
// numbers that do not follow the order of the list.
core::tarn::FieldMap fields(std::vector<std::tuple<std::string, std::string, std::uint32_t>> list) {
  core::tarn::FieldMap out;
  for (auto& [name, type, ordinal] : list) out[name] = core::tarn::FieldDefinition{type, std::nullopt, ordinal};
  return out;
}

TEST(ExtJsonTest, ExtValuesAreCompactJsonTexts) {
  std::unordered_map<std::string, core::tarn::JsonValue> ext;
  ext["s"] = "abc";
  ext["n"] = 5;
  ext["t"] = core::tarn::JsonValue::parse(R"({"a":1,"b":[true,null]})");
  // The byte 0xff cannot occur in UTF-8, so this string has no valid JSON text. It must yield an
  // empty text without stopping the other values from being written.
  ext["bad"] = std::string("\xff");
  auto out = serialize_ext_values(ext);
  EXPECT_EQ(out["s"], "\"abc\"");
  EXPECT_EQ(out["n"], "5");
  EXPECT_EQ(out["t"], R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(out["bad"], "");
}

TEST(ExtJsonTest, TypeDefinitionsTable) {
  struct Case {
    const char* name;
    TypeDefinition definition;
    const char* json;
  };
  TypeDefinition::Union shape;
  shape.variants.push_back({"circle", std::nullopt, fields({{"radius", "float64", 0}}), 0});
  TypeDefinition::Union odd;
  // The variant's own ordinal 7 and its field named "ordinal" compete for one key in the variant's
  // object. The field wins, so the expected text holds {"ordinal":4,"type":"int8"} there and 7
  // appears nowhere.
  odd.variants.push_back({"v", std::nullopt, fields({{"ordinal", "int8", 4}, {"a", "bool", 1}}), 7});
  // Struct fields and enum values are written as "type @ordinal" and "name @ordinal", whereas
  // fields of a union variant become objects with separate ordinal and type. An enum value's
  // description, such as "warm", is not written.
  const std::vector<Case> cases = {
      {"struct", TypeDefinition::Struct{fields({{"x", "int32", 0}, {"y", "int32", 1}})},
       R"({"T":{"x":"int32 @0","y":"int32 @1"}})"},
      {"empty struct", TypeDefinition::Struct{}, R"({"T":{}})"},
      {"enum", TypeDefinition::Enum{{{"red", "warm", 0}, {"green", std::nullopt, 1}}},
       R"({"T":{"_type":"enum","values":["red @0","green @1"]}})"},
      {"empty enum", TypeDefinition::Enum{}, R"({"T":{"_type":"enum","values":[]}})"},
      {"union", shape, R"({"T":{"_type":"union","variants":{"circle":{"ordinal":0,"radius":{"ordinal":0,"type":"float64"}}}}})"},
      {"field named ordinal replaces it", odd,
       R"({"T":{"_type":"union","variants":{"v":{"a":{"ordinal":1,"type":"bool"},"ordinal":{"ordinal":4,"type":"int8"}}}}})"},
      {"empty union", TypeDefinition::Union{}, R"({"T":{"_type":"union","variants":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = serialize_type_definitions({{"T", c.definition}});
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);
  }
  EXPECT_EQ(serialize_type_definitions({}).value(), "{}");
  auto escaped = serialize_type_definitions({{"a\"b\n", TypeDefinition::Struct{fields({{"\x01", "t", 0}})}}});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, R"({"a\"b\n":{"\u0001":"t @0"}})");
}

TEST(TypeSchemaTest, SchemaTextsAndIds) {
  const core::ModuleId id{"shapes", "1.2.0", "i"};
  // The id depends on module name, version and type name but not on the instance, so every
  // instance of one module version gets the same schema id.
  const auto hex = fmt::format("{:x}", core::tarn::capnp_schema_id("shapes", "1.2.0", "Shape"));
  TypeDefinition::Union shape;
  // The variants are added with ordinal 3 before 2, and the expected text lists them as 2, then 3,
  // so the output is sorted by ordinal. The name big_circle turns into the member bigCircle and
  // the type ShapeBigCircle.
  shape.variants.push_back({"single", std::nullopt, {}, 3});
  shape.variants.push_back({"big_circle", std::nullopt, {}, 2});
  auto text = type_schema_text(id, "Shape", shape);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, fmt::format("@0x{};\n\nstruct Shape {{\n  union {{\n    bigCircle @2 :ShapeBigCircle;\n"
                               "    single @3 :ShapeSingle;\n  }}\n}}\n",
                               hex));
  // Equal ordinals keep the manifest's order; only values with a description get a comment.
  auto colour = type_schema_text(id, "Colour", TypeDefinition::Enum{{{"b", std::nullopt, 1}, {"a", "first", 0}, {"c", std::nullopt, 1}}});
  ASSERT_TRUE(colour.has_value());
  // Only the end is compared, because the text opens with an id line that this check does not
  // compute.
  EXPECT_TRUE(colour->ends_with("enum Colour {\n  # first\n  a @0;\n  b @1;\n  c @1;\n}\n")) << *colour;
  // The id is printed without leading zeros.
  EXPECT_FALSE(colour->starts_with("@0x0"));
}

// The tables are appended after the [module] keys, so they must start with a table header of their
// own; a bare key would land in [module]. A parse failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and the caller then gets an empty manifest.
core::tarn::TarnManifest manifest_of(const std::string& tables) {
  auto parsed = core::tarn::validate_tarn_manifest(
      "schema_version = \"3.0\"\n[module]\nname = \"m\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n" +
      tables);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  return parsed.value_or(core::tarn::TarnManifest{});
}

TEST(TypeSchemaTest, RegistrationStoresAllOrNothing) {
  SchemaRegistry registry;
  const core::ModuleId id{"m", "1.0.0", "a"};
  auto manifest = manifest_of(
      "[types.Req]\nx = \"int32\"\n[types.Res]\ny = \"text\"\n"
      "[services.\"m.do\"]\ndescription = \"does\"\ninput = \"Req\"\noutput = \"Res\"\ntimeout_ms = 1000\n");
  ASSERT_TRUE(register_type_schemas(registry, id, manifest).has_value());
  // The same module version is registered under a second instance. Type keys are name:version:type
  // without the instance, so b takes over a's entries and the count stays at 2 (Req and Res).
  // Services are keyed by service name and gather one entry per registration.
  ASSERT_TRUE(register_type_schemas(registry, core::ModuleId{"m", "1.0.0", "b"}, manifest).has_value());
  EXPECT_EQ(registry.types.size(), 2U);
  ASSERT_TRUE(registry.types.contains("m:1.0.0:Req"));
  EXPECT_EQ(registry.types["m:1.0.0:Req"]->module_instance, "b");  // replaced
  ASSERT_EQ(registry.services["m.do"].size(), 2U);                  // appended
  EXPECT_EQ(registry.services["m.do"][0].input->type_name, "Req");

  // A primitive side, or none (a service of methods), has no schema; the rest is stored.
  const std::string primitive_sides =
      "[types.A]\nx = \"int32\"\n"
      "[services.\"p.in\"]\ndescription = \"s\"\ninput = \"text\"\noutput = \"A\"\ntimeout_ms = 1\n"
      "[services.\"p.out\"]\ndescription = \"s\"\ninput = \"A\"\noutput = \"optional<[uint8]>\"\ntimeout_ms = 1\n"
      "[services.\"p.m\"]\ndescription = \"s\"\ntimeout_ms = 1\n"
      "[services.\"p.m\".methods.get]\ninput = \"bool\"\noutput = \"A\"\n";
  // The null pointers checked below are the normal result for a side without a schema, so code
  // reading a service entry must test input and output before using them.
  SchemaRegistry primitives;
  ASSERT_TRUE(register_type_schemas(primitives, {"p", "1.0.0", "i"}, manifest_of(primitive_sides)).has_value());
  EXPECT_TRUE(primitives.types.contains("p:1.0.0:A"));
  ASSERT_EQ(primitives.services["p.in"].size(), 1U);
  EXPECT_EQ(primitives.services["p.in"][0].input, nullptr);
  EXPECT_EQ(primitives.services["p.in"][0].output->type_name, "A");
  ASSERT_EQ(primitives.services["p.out"].size(), 1U);
  EXPECT_EQ(primitives.services["p.out"][0].input->type_name, "A");
  EXPECT_EQ(primitives.services["p.out"][0].output, nullptr);
  ASSERT_EQ(primitives.services["p.m"].size(), 1U);
  EXPECT_EQ(primitives.services["p.m"][0].input, nullptr);

  struct Case {
    const char* name;
    // The version row passes "1.0" here while its manifest says 1.0.0, so the version that gets
    // refused is the one in this id.
    core::ModuleId id;
    std::string tables;
    const char* error;
    std::string input;   // replaces the parsed service's input, when not empty
    std::string output;  // the same for its output
  };
  const std::string one_service =
      "[types.A]\nx = \"int32\"\n[services.\"q.s\"]\ndescription = \"s\"\ninput = \"A\"\noutput = \"A\"\ntimeout_ms = 1\n";
  // The manifest's reader refuses an unknown type name; a manifest built otherwise may hold one.
  const std::vector<Case> cases = {
      {"version", {"v", "1.0", "i"}, "[types.A]\nx = \"int32\"\n", "Configuration error: Invalid module version: ", {}, {}},
      {"unknown input", {"q", "1.0.0", "i"}, one_service,
       "Configuration error: Service 'q.s' input type 'Missing' not found in types", "Missing", {}},
      {"unknown output", {"q", "1.0.0", "i"}, one_service,
       "Configuration error: Service 'q.s' output type 'text2' not found in types", {}, "text2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaRegistry fresh;
    auto manifest = manifest_of(c.tables);
    // The overrides go in after parsing, so the lookup in register_type_schemas is what fails. The
    // name "text2" begins like the primitive text and must still count as unknown.
    for (auto& [name, service] : manifest.services) {
      if (!c.input.empty()) service.input = c.input;
      if (!c.output.empty()) service.output = c.output;
    }
    auto result = register_type_schemas(fresh, c.id, manifest);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
    // In the unknown output row, type A and the service's input are valid, yet neither may be
    // stored. All checks therefore have to pass before the registry is changed.
    EXPECT_TRUE(fresh.types.empty());
    EXPECT_TRUE(fresh.services.empty());
  }
}

TEST(TypeSchemaTest, DocsAreCopiedAndAFailedCopyIsRemoved) {
  auto src = core::TempDir::create().value();
  fs::create_directories(src.path() / "guide");
  std::ofstream(src.path() / "README.md") << "hello";
  std::ofstream(src.path() / "guide" / "a.md") << "a";
  fs::create_symlink("/etc/hostname", src.path() / "leak.md");
  ModuleDocsStore store;
  // The docs are recorded under the module's name alone, which is why get takes no version or
  // instance.
  persist_module_docs(store, {"m", "1.0.0", "i"}, src.path());
  auto copied = store.get("m");
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(copied->filename().string().starts_with(".tmp"));
  EXPECT_TRUE(fs::exists(*copied / "README.md"));
  EXPECT_TRUE(fs::exists(*copied / "guide" / "a.md"));
  EXPECT_FALSE(fs::exists(*copied / "leak.md"));  // links are not followed out of the bundle
  // The copy outlives the call that made it and lies outside src, so the test has to delete it.
  fs::remove_all(*copied);

  // An unreadable sub-directory fails the copy: nothing is recorded and no copy is left.
  if (::geteuid() != 0) {
    // Root can read a directory whatever its permission bits say, so this part runs for other
    // users only. A TMPDIR of its own lets the test prove that no partial copy stays behind, as
    // the directory must end up empty.
    auto private_tmp = core::TempDir::create().value();
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", private_tmp.path().c_str(), 1);
    fs::permissions(src.path() / "guide", fs::perms::none);
    ModuleDocsStore other;
    persist_module_docs(other, {"n", "1.0.0", "i"}, src.path());
    // Permissions and TMPDIR are put back before the checks, so a failed check cannot leave them
    // changed and src can be cleaned up.
    fs::permissions(src.path() / "guide", fs::perms::owner_all);
    saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_FALSE(other.get("n").has_value());
    EXPECT_TRUE(fs::is_empty(private_tmp.path()));
  }
  // No docs directory: nothing happens.
  persist_module_docs(store, {"z", "1.0.0", "i"}, src.path() / "absent");
  EXPECT_FALSE(store.get("z").has_value());
}

}  // namespace
}  // namespace kyr::host
