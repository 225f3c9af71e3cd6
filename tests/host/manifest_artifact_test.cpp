/*
 * Checks the way from a module bundle to the file that gets loaded: the manifest is parsed and
 * validated, a runtime type is taken from its targets, and an artifact is selected for a runtime.
 * One helper produces the manifest text, which is either written straight to disk or packed into a
 * bundle that the code under test unpacks. The fixtures keep these inputs in a temporary directory
 * made anew for each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fstream>

#include "support/bundle_builder.hpp"
#include "core/common/files.hpp"
#include "host/module_loader/artifact_selection.hpp"
#include "host/module_loader/manifest_reading.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

// `targets` and `artifacts` are pasted in as raw TOML, so the caller supplies quotes and commas:
// "\"process\", \"wasm\"" becomes runtime_targets = ["process", "wasm"], and an empty string
// becomes an empty list. `artifacts` has to come last, because a table header placed earlier would
// take over the [module] keys after it.
std::string manifest_text(std::string_view schema, std::string_view name, std::string_view targets,
                          std::string_view artifacts = "") {
  return fmt::format(
      "schema_version = \"{}\"\n[module]\nname = \"{}\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [{}]\n{}",
      schema, name, targets, artifacts);
}

class ManifestTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a returned path must be parsed before the next call.
  // The stream is a temporary that closes at the end of its statement, which puts the text on disk
  // before the path is returned.
  fs::path write_manifest(const std::string& text) {
    const auto p = dir_.path() / "MANIFEST.tarn";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  core::TempDir dir_ = core::TempDir::create().value();
};

TEST_F(ManifestTest, ChecksInOrder) {
  auto ok = parse_tarn_manifest(write_manifest(manifest_text("3.0", "demo", "\"process\", \"wasm\"")));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->module.name, "demo");
  // "3." passes with nothing after the dot, while "3" and "30.1" below are refused: the dot counts
  // as part of the required prefix.
  EXPECT_TRUE(parse_tarn_manifest(write_manifest(manifest_text("3.", "demo", "\"wasm\""))).has_value());

  const std::pair<std::string, std::string> cases[] = {
      {manifest_text("3", "demo", "\"wasm\""), "Validation error: Unsupported TARN schema version: 3 (expected 3.x)"},
      {manifest_text("30.1", "demo", "\"wasm\""), "Validation error: Unsupported TARN schema version: 30.1 (expected 3.x)"},
      {manifest_text("3.1", "demo", ""), "Validation error: Module must declare at least one runtime target"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_tarn_manifest(write_manifest(text));
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().to_string(), error);
  }
  // An unquoted 3 is a TOML integer, not a string. The failure has the kind Tarn instead of being
  // reported as an unsupported version, and a file that is absent has the kind Io.
  auto bad = parse_tarn_manifest(write_manifest("schema_version = 3\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), LoaderError::Kind::Tarn);
  EXPECT_TRUE(bad.error().to_string().starts_with("TARN error: ")) << bad.error().to_string();
  auto missing = parse_tarn_manifest(dir_.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LoaderError::Kind::Io);
}

TEST_F(ManifestTest, DetectRuntimeTypeTakesTheFirstTarget) {
  auto entries = test::minimal_kyrz();
  // The content is replaced by index, so this relies on the manifest being the first entry of the
  // minimal bundle.
  entries[0].content = manifest_text("3.0", "demo", "\"process\", \"wasm\"");
  const auto path = dir_.path() / "m.kyrz";
  test::write_bytes(path, test::build_kyrz(entries));
  auto r = detect_runtime_type(path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->first, core::RuntimeType::Process);
  EXPECT_TRUE(fs::exists(r->second.manifest_path));

  // A manifest that fails leaves no directory behind.
  entries[0].content = manifest_text("4.0", "demo", "\"wasm\"");
  test::write_bytes(path, test::build_kyrz(entries));
  // A private temporary directory: tests running alongside create their own entries in /tmp.
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directory(tmp);
  // The old value is copied because setenv may invalidate the pointer from getenv. The optional
  // keeps an unset variable apart from an empty one, so the last line can either restore it or
  // unset it.
  std::optional<std::string> old_tmpdir;
  if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Adds 1 for each entry whose name starts with ".tmp" and 0 for the others.
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with(".tmp");
    return n;
  };
  const std::size_t before = count();
  auto bad = detect_runtime_type(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Validation error: Unsupported TARN schema version: 4.0 (expected 3.x)");
  EXPECT_EQ(count(), before);
  old_tmpdir ? ::setenv("TMPDIR", old_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
}

class ArtifactTest : public ::testing::Test {
 protected:
  // An unpacked bundle whose bin/ holds `files`, with a manifest declaring `artifacts`.
  LoaderResult<fs::path> select(const std::string& artifacts, const std::vector<std::string>& files,
                                core::RuntimeType type) {
    std::vector<test::KyrzEntry> entries{{"META-INF/MANIFEST.tarn", manifest_text("3.0", "demo", "\"wasm\"", artifacts)}};
    // The directory has an entry of its own, so the bundle holds bin/ even when `files` is empty.
    entries.push_back({"bin/", ""});
    for (const auto& f : files) entries.push_back({"bin/" + f, "x"});
    const auto path = dir_.path() / "a.kyrz";
    test::write_bytes(path, test::build_kyrz(entries));
    auto unpacked = unpack_bundle(path);
    EXPECT_TRUE(unpacked.has_value()) << unpacked.error().to_string();
    auto manifest = parse_tarn_manifest(unpacked->manifest_path);
    EXPECT_TRUE(manifest.has_value()) << manifest.error().to_string();
    auto r = select_artifact(*manifest, *unpacked, type);
    // Dropping the unpack directory's prefix, which differs from run to run, lets callers compare
    // with fixed text such as "wasm/module.wasm". Errors are returned unchanged.
    if (r) return r->lexically_relative(unpacked->artifacts_dir);
    return r;
  }
  core::TempDir dir_ = core::TempDir::create().value();
};

TEST_F(ArtifactTest, SelectionRules) {
  using core::RuntimeType;
  struct Case {
    std::string label;
    std::string artifacts;
    std::vector<std::string> files;
    RuntimeType type;
    std::string expected;  // relative path, or the error text
  };
  // Declares a platform entry for linux-aarch64 only. The cases using it expect the general path
  // "native/libdemo.so" when that file exists, and otherwise "native/linux-x86_64/module.so", so
  // the expected values hold on a linux-x86_64 machine.
  const std::string native_other_platform =
      "[artifacts.native]\npath = \"native/libdemo.so\"\nsha256 = \"\"\nsize_bytes = 1\n[artifacts.native.platforms.linux-aarch64]\nfile = \"libdemo.so\"\nsha256 = \"\"\nsize = 1\n";
  // Here the running platform has its own entry: "native", the platform name and the entry's
  // `file` give "native/linux-x86_64/libdemo.so".
  const std::string native_here =
      "[artifacts.native]\npath = \"native\"\nsha256 = \"\"\nsize_bytes = 1\n[artifacts.native.platforms.linux-x86_64]\nfile = \"libdemo.so\"\nsha256 = \"\"\nsize = 1\n";
  const Case cases[] = {
      {"plain path", "[artifacts.wasm]\npath = \"wasm/module.wasm\"\nsha256 = \"\"\nsize_bytes = 1\n", {"wasm/module.wasm"}, RuntimeType::Wasm,
       "wasm/module.wasm"},
      {"other platform only", native_other_platform, {"native/libdemo.so"}, RuntimeType::Native, "native/libdemo.so"},
      {"fallback", native_other_platform, {"native/linux-x86_64/module.so"}, RuntimeType::Native,
       "native/linux-x86_64/module.so"},
      {"per platform", native_here, {"native/linux-x86_64/libdemo.so"}, RuntimeType::Native,
       "native/linux-x86_64/libdemo.so"},
      {"undeclared runtime", "[artifacts.wasm]\npath = \"wasm/module.wasm\"\nsha256 = \"\"\nsize_bytes = 1\n", {"wasm/module.wasm"},
       RuntimeType::Process, "Artifact not found: No process artifact declared in manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = select(c.artifacts, c.files, c.type);
    // One field serves both outcomes, so a row that fails when it should succeed shows its error
    // text in the mismatch, and the reverse shows the path.
    if (r) {
      EXPECT_EQ(r->string(), c.expected);
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
  }
  // A declared entry for the running platform is binding: libdemo.so does exist one level up, in
  // native/, but the selection reports an error and does not fall back to it.
  auto missing = select(native_here, {"native/libdemo.so"}, RuntimeType::Native);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Artifact not found: Declared platform artifact not found at bin/native/linux-x86_64/libdemo.so (platform: "
            "linux-x86_64)");
  // With no files at all, both the general path and the fallback come up empty. Only the start of
  // the message is compared, leaving out the location that follows.
  auto neither = select(native_other_platform, {}, RuntimeType::Native);
  ASSERT_FALSE(neither.has_value());
  EXPECT_TRUE(neither.error().to_string().starts_with("Artifact not found: Artifact file not found at "));
}

}  // namespace
}  // namespace kyr::host
