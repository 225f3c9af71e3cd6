// The manifest's JSON writer reads back, through the stored form's reader, to the
// manifest it was given; names the reader would take for its own keys are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/tarn/manifest_json.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "manifest_dump.hpp"

namespace writer_test {

namespace fs = std::filesystem;
using namespace kyr::core::tarn;

TarnManifest full_manifest() {
  std::ifstream in(fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "tarn" / "full_manifest.tarn");
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = parse_tarn_manifest_toml(ss.str());
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? *m : TarnManifest{};
}

TarnManifest minimal() {
  TarnManifest m;
  m.schema_version = "1";
  m.module.name = "m";
  m.module.version = "1.0.0";
  return m;
}

// Texts a module author controls, each a place where a careless writer breaks.
const std::vector<std::string> kHostileTexts = {
    "",
    "quote \" backslash \\ slash /",
    std::string("nul \0 inside", 12),
    "controls \x01\x1f\t\n\r",
    "line sep \u2028 para \u2029 emoji \U0001F600",
    "{\"injected\":true}",
    "a@1/x/y",
    "  padded @ 7  ",
};

struct WriterCase {
  std::string name;
  std::function<void(TarnManifest&)> edit;
};

TEST(ManifestJsonWriter, WrittenManifestsReadBackEqual) {
  std::vector<WriterCase> cases = {
      {"full example", [](TarnManifest& m) { m = full_manifest(); }},
      {"minimal", [](TarnManifest&) {}},
      {"hostile texts everywhere",
       [](TarnManifest& m) {
         for (std::size_t i = 0; i < kHostileTexts.size(); ++i) {
           const std::string& t = kHostileTexts[i];
           const std::string key = t + "#" + std::to_string(i);
           m.module.description += t;
           m.provides.services.push_back(t);
           m.requires_section.services.push_back(ServiceRequirement{t, t, i % 2 == 0, t});
           m.requires_section.events.push_back(t);
           ServiceDefinition s{.description = t, .permissions = {t}, .input = t, .output = t, .errors = {t}};
           s.methods[key] = MethodDefinition{t, t, t, {t}, std::nullopt};
           m.services[key] = s;
           m.events[key] = EventDefinition{.description = t, .schema = t};
           m.dependencies[key] = DependencySpec{t, std::nullopt};
           m.config[key] = ConfigField{.type = t, .default_value = JsonValue(t), .description = t};
           m.artifacts[key] = ArtifactSpec{t, t, i, {{key, PlatformArtifact{t, t, i}}}};
           m.capabilities[key][key] = i % 2 == 1;
           m.watch_grants.allowed.push_back(t);
           m.placement.constraints[key] = t;
           m.ext[key] = JsonValue::array({t, JsonValue::object({{t, t}})});
           m.types["S" + key] = TypeDefinition::Struct{{{key, FieldDefinition{t, t, static_cast<std::uint32_t>(i)}}}};
         }
         m.assets.emplace();
         (*m.assets)[kHostileTexts[2]] = AssetSpec{kHostileTexts[1], kHostileTexts[3], "", std::nullopt, "*"};
         m.metadata = ManifestMetadata{kHostileTexts, kHostileTexts[4], "", "x", std::nullopt, kHostileTexts[5]};
         m.sandbox = SandboxConfig{kHostileTexts, {}, {kHostileTexts[2]}};
       }},
      {"type definitions the string forms could not carry",
       [](TarnManifest& m) {
         // Names with "@" and blanks, ordinals out of written order, the largest ordinal.
         m.types["E"] = TypeDefinition::Enum{{EnumVariant{"B@3", std::nullopt, 9},
                                              EnumVariant{" padded ", "d", 0},
                                              EnumVariant{"max", std::nullopt, std::numeric_limits<std::uint32_t>::max()}}};
         UnionVariant a{"a", "first", {{"x", FieldDefinition{"[optional<text>]", "x's", 2}}}, 1};
         UnionVariant b{"b", std::nullopt, {}, 0};
         m.types["U"] = TypeDefinition::Union{{a, b}};
         m.types["Empty"] = TypeDefinition::Struct{};
         m.types["NoValues"] = TypeDefinition::Enum{};
       }},
      {"optional fields set to their edge values",
       [](TarnManifest& m) {
         m.config["n"] = ConfigField{.type = "i64",
                                     .secret = true,
                                     .default_value = JsonValue(std::numeric_limits<std::int64_t>::min()),
                                     .min = std::numeric_limits<std::int64_t>::min(),
                                     .max = std::numeric_limits<std::int64_t>::max(),
                                     .min_length = 0,
                                     .max_length = std::numeric_limits<std::uint64_t>::max(),
                                     .allowed_values = std::vector<JsonValue>{JsonValue(0.1), JsonValue(1e308),
                                                                              JsonValue(false), JsonValue::array()}};
         m.services["s"] = ServiceDefinition{.timeout_ms = std::numeric_limits<std::uint32_t>::max(),
                                             .data_classification = DataClassification::Security,
                                             .rate_limit_per_minute = 0};
         m.events["e"] = EventDefinition{.data_classification = DataClassification::Pii,
                                         .retention_hours = 0,
                                         .immediate_alert = true,
                                         .max_retry_attempts = 0};
         m.dependencies["d"] = DependencySpec{"*", false};
         m.placement.replicas = 0;
         m.health = HealthConfig{"", 0, std::numeric_limits<std::uint32_t>::max(), 0};
         m.module.runtime_targets = {RuntimeTarget::Process, RuntimeTarget::Process, RuntimeTarget::Native};
         m.artifacts["a"] = ArtifactSpec{"p", "s", std::numeric_limits<std::uint64_t>::max(), {}};
         m.assets.emplace();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarnManifest m = minimal();
    c.edit(m);
    auto text = serialize_tarn_manifest_json(m);
    ASSERT_TRUE(text) << text.error();
    auto back = parse_tarn_manifest_json(*text);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << *text;
    EXPECT_EQ(kyr::test::dump_manifest(*back), kyr::test::dump_manifest(m));
    EXPECT_EQ(*back, m);
    // One manifest, one text: map order does not leak into the row.
    auto again = serialize_tarn_manifest_json(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
  }
}

TEST(ManifestJsonWriter, NamesTheReaderWouldMistakeAreRefused) {
  const std::vector<WriterCase> cases = {
      {"text that is not UTF-8", [](TarnManifest& m) { m.module.description = "bad \xff byte"; }},
      {"key that is not UTF-8", [](TarnManifest& m) { m.ext["\xc3"] = JsonValue(1); }},
      {"struct field _type",
       [](TarnManifest& m) { m.types["T"] = TypeDefinition::Struct{{{"_type", FieldDefinition{"text", {}, 0}}}}; }},
      {"struct field _description",
       [](TarnManifest& m) {
         m.types["T"] = TypeDefinition::Struct{{{"_description", FieldDefinition{"text", {}, 0}}}};
       }},
      {"union variant field ordinal",
       [](TarnManifest& m) {
         m.types["U"] = TypeDefinition::Union{{UnionVariant{"v", {}, {{"ordinal", FieldDefinition{"text", {}, 0}}}, 0}}};
       }},
      {"two union variants of one name",
       [](TarnManifest& m) {
         m.types["U"] = TypeDefinition::Union{{UnionVariant{"v", {}, {}, 0}, UnionVariant{"v", {}, {}, 1}}};
       }},
      {"placement constraint replicas", [](TarnManifest& m) { m.placement.constraints["replicas"] = "3"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarnManifest m = minimal();
    c.edit(m);
    auto text = serialize_tarn_manifest_json(m);
    ASSERT_FALSE(text) << *text;
    EXPECT_TRUE(text.error().starts_with("manifest cannot be written as JSON: ")) << text.error();
  }
}

}  // namespace writer_test
