#include "bundle/wasm_extraction.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/common/log_capture.hpp"
#include "core/common/runtime.hpp"
#include "host/bundle_builder.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;
using test::KyrzEntry;

std::string manifest(std::string_view runtime_tables) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"demo\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n{}",
      runtime_tables);
}
const std::string kRuntime = "[ext.runtime]\ntype = \"wasm\"\n[ext.runtime.wasm]\ninterface = \"kyr:demo\"\n";
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

class WasmExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path write(const std::vector<KyrzEntry>& entries) {
    const auto p = dir_.path() / "w.kyrz";
    test::write_bytes(p, test::build_kyrz(entries));
    return p;
  }

  core::TempDir dir_ = core::TempDir::create().value();
  std::optional<std::string> old_;
};

TEST_F(WasmExtractionTest, ExtractsAndLocatesBinaries) {
  auto r = extract_wasm_bundle(write({{"META-INF/MANIFEST.tarn", manifest(kRuntime)},
                                      {"bin/wasm/module.wasm", kWasm},
                                      {"bin/wasm/any/module.wasm", kWasm},
                                      {"bin/wasm/module.wit", "interface"},
                                      {"../../x.txt", "re-rooted", false},
                                      {"/etc/y", "re-rooted", false},
                                      {"a\\b", "re-rooted", false}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const fs::path root = r->temp_dir.path();
  EXPECT_EQ(r->wasm_path, root / "bin/wasm/any/module.wasm");
  EXPECT_EQ(r->wit_path, root / "bin/wasm/module.wit");
  EXPECT_FALSE(r->component_path.has_value());
  EXPECT_EQ(r->config.interface, "kyr:demo");
  // Its directories are held to the extraction, whoever builds the context.
  EXPECT_TRUE(r->config.wasi.from_bundle);
  EXPECT_EQ(r->config.wasi.base_dir, root);
  EXPECT_TRUE(fs::exists(root / "x.txt"));
  EXPECT_TRUE(fs::exists(root / "etc/y"));
  EXPECT_TRUE(fs::exists(root / "a/b"));
  r = std::unexpected(WasmBundleError(WasmBundleError::Kind::Io));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(WasmExtractionTest, RefusalsLeaveNothingBehind) {
  bundle::ZipEntryOptions link;
  link.unix_mode = 0120777;
  bundle::ZipEntryOptions stored;
  stored.method = kZipMethodStored;
  struct Case {
    std::string label;
    std::vector<KyrzEntry> entries;
    std::string error;
  };
  const KyrzEntry m{"META-INF/MANIFEST.tarn", manifest(kRuntime)};
  const KyrzEntry w{"bin/wasm/module.wasm", kWasm};
  const std::vector<Case> cases = {
      {"drive letter", {m, w, {"C:\\x", "x", false}},
       "Invalid ZIP format: Invalid path in bundle: Invalid path 'C:/x': absolute paths not allowed (Windows drive letter)"},
      {"dots in a name", {m, w, {"a..b", "x", false}},
       "Invalid ZIP format: Invalid path in bundle: Invalid path 'a..b': parent directory traversal not allowed"},
      {"symlink", {m, w, {"assets/l", "/etc/passwd", false, link}}, "Invalid ZIP format: Symlink entry rejected: assets/l"},
      {"unlisted code", {m, w, {"bin/wasm/extra.wasm", "x", false}},
       "Invalid ZIP format: bin/wasm/extra.wasm is not listed in META-INF/CHECKSUMS.json (every file under bin/ must be)"},
      {"no manifest", {w}, "Missing META-INF/MANIFEST.tarn in bundle"},
      {"no runtime section", {{"META-INF/MANIFEST.tarn", manifest("")}, w}, "Missing runtime configuration in manifest"},
      {"native", {{"META-INF/MANIFEST.tarn", manifest("[ext.runtime]\ntype = \"native\"\n")}, w},
       "Unsupported runtime type: native (expected 'wasm')"},
      {"no wasm table", {{"META-INF/MANIFEST.tarn", manifest("[ext.runtime]\ntype = 3\n")}, w},
       "Invalid WASM configuration: Missing [runtime.wasm] section"},
      {"no binary", {m}, "Missing WASM binary in bundle: bin/wasm/module.wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = extract_wasm_bundle(write(c.entries));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(fs::is_empty(tmp()));
  }

  auto missing = extract_wasm_bundle(dir_.path() / "absent.kyrz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Bundle file not found: " + (dir_.path() / "absent.kyrz").string());

  // A wrong digest is found before anything is written.
  bundle::ZipWriter zw;
  (void)zw.add(m.name, m.content);
  (void)zw.add(w.name, w.content);
  auto tampered = std::vector<KyrzEntry>{m, {w.name, "other"}};
  (void)zw.add("META-INF/CHECKSUMS.json", test::checksums_json(tampered));
  const auto p = dir_.path() / "t.kyrz";
  test::write_bytes(p, zw.finish());
  auto bad = extract_wasm_bundle(p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("Extraction failed: Checksum verification failed: "))
      << bad.error().to_string();
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(WasmExtractionTest, SignatureIsRequiredWhenConfigured) {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
  ASSERT_TRUE(runtime.start().has_value());
  const auto path = write({{"META-INF/MANIFEST.tarn", manifest(kRuntime)}, {"bin/wasm/module.wasm", kWasm}});
  auto boxed = [](boost::asio::awaitable<WasmBundleResult<WasmBundleExtraction>> work)
      -> boost::asio::awaitable<std::optional<WasmBundleResult<WasmBundleExtraction>>> { co_return co_await std::move(work); };
  WasmExtractionOptions options;
  auto plain = *core::block_on(runtime, boxed(extract_wasm_bundle_async(runtime.blocking_pool(), path, options)));
  EXPECT_TRUE(plain.has_value());
  options.require_signatures = true;
  auto required = *core::block_on(runtime, boxed(extract_wasm_bundle_async(runtime.blocking_pool(), path, options)));
  ASSERT_FALSE(required.has_value());
  EXPECT_TRUE(required.error().to_string().starts_with(
      "Extraction failed: Signature verification required but signature file not found: "));
}

TEST_F(WasmExtractionTest, ProcessGuardRemovesItsDirectoryWhenDropped) {
  core::log::ScopedLogCapture capture;
  fs::path dir;
  {
    auto temp = core::TempDir::create_in(tmp(), "process-bundle").value();
    dir = temp.path();
    std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
    ProcessBundleExtraction guard(std::move(temp), core::tarn::TarnManifest{});
    ASSERT_TRUE(fs::exists(dir / "run.sh"));
  }
  EXPECT_FALSE(fs::exists(dir));
  auto event = capture.sink().find("ProcessBundleExtraction dropped, temp directory will be cleaned up: " + dir.string());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->target, "kyr_core::runtime::process::bundle");
}

}  // namespace
}  // namespace kyr::bundle
