#include "bundle/wasm_extraction.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>
#include <utility>

#include "core/formats/encoding.hpp"
#include "core/log/log_capture.hpp"
#include "core/async/runtime.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "support/bundle_builder.hpp"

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

// The blocking form would hand out code whose signature was never checked, and none
// could await the trust store: the asynchronous form, which runs the signature step,
// is the only one. Qualified lookup reaches this overload only when kyr::bundle itself
// declares no extract_wasm_bundle.
struct NoBlockingForm {};
template <class... Args>
NoBlockingForm extract_wasm_bundle(Args&&...);
static_assert(
    std::is_same_v<decltype(::kyr::bundle::extract_wasm_bundle(std::declval<const fs::path&>())), NoBlockingForm>,
    "a public blocking extract_wasm_bundle would skip the signature check");

class WasmExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start().has_value());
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

  // A future needs a default-constructible value: the result travels in an optional.
  static boost::asio::awaitable<std::optional<WasmBundleResult<WasmBundleExtraction>>> boxed(
      boost::asio::awaitable<WasmBundleResult<WasmBundleExtraction>> work) {
    co_return co_await std::move(work);
  }
  WasmBundleResult<WasmBundleExtraction> extract(const fs::path& path, WasmExtractionOptions options = {}) {
    return *core::block_on(runtime_, boxed(extract_wasm_bundle_async(runtime_.blocking_pool(), path, options)));
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
  core::TempDir dir_ = core::TempDir::create().value();
  std::optional<std::string> old_;
};

TEST_F(WasmExtractionTest, ExtractsAndLocatesBinaries) {
  auto r = extract(write({{"META-INF/MANIFEST.tarn", manifest(kRuntime)},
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
  bundle::ZipEntryOptions lzma;
  lzma.method = 14;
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
      {"unknown method", {m, w, {"assets/x", "abc", false, lzma}}, "ZIP error: unsupported compression method 14 (LZMA)"},
      {"duplicate", {m, w, {"./bin/wasm/module.wasm", "other", false}},
       "Invalid ZIP format: duplicate entry ./bin/wasm/module.wasm"},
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
    auto r = extract(write(c.entries));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(fs::is_empty(tmp()));
  }

  auto missing = extract(dir_.path() / "absent.kyrz");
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
  auto bad = extract(p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("Extraction failed: Checksum verification failed: "))
      << bad.error().to_string();
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// Trusts one key.
class TrustOne final : public core::security::SigningKeyTrustStore {
 public:
  explicit TrustOne(core::security::Ed25519PublicKeyBytes key) : key_(key) {}
  boost::asio::awaitable<core::Result<core::security::KeyTrustStatus>> check_key(
      core::security::Ed25519PublicKeyBytes key) override {
    co_return key == key_ ? core::security::KeyTrustStatus::trusted() : core::security::KeyTrustStatus::no_policy();
  }

 private:
  core::security::Ed25519PublicKeyBytes key_;
};

TEST_F(WasmExtractionTest, SignatureIsRequiredWhenConfigured) {
  namespace sec = core::security;
  const auto trusted = sec::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7}).value();
  const auto stranger = sec::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{8}).value();
  TrustOne trust(trusted.public_key().bytes());
  const std::string text = manifest(kRuntime);
  auto signature = [&](const sec::Ed25519SigningKey& key) {
    const auto digest = sec::blake3(kWasm + text);
    return fmt::format(
        "-----BEGIN KYR SIGNATURE-----\nHash: {}\nSignature: {}\nPublicKey: {}\nSignedAt: now\n-----END KYR "
        "SIGNATURE-----\n",
        core::hex_encode(digest), core::base64_encode(key.sign(digest)), core::base64_encode(key.public_key().bytes()));
  };
  const KyrzEntry m{"META-INF/MANIFEST.tarn", text};
  const KyrzEntry w{"bin/wasm/module.wasm", kWasm};
  WasmExtractionOptions options{.require_signatures = true, .trust_store = &trust};

  EXPECT_TRUE(extract(write({m, w})).has_value());  // not required
  struct Case {
    std::string label;
    std::vector<KyrzEntry> entries;
    std::string error;  // empty: extracts
  };
  const std::vector<Case> cases = {
      {"trusted signer", {m, w, {"bin/wasm/module.sig", signature(trusted), false}}, ""},
      {"no signature file", {m, w},
       "Extraction failed: Signature verification required but signature file not found: bin/wasm/module.sig"},
      {"untrusted signer", {m, w, {"bin/wasm/module.sig", signature(stranger), false}},
       "Extraction failed: Module signed by untrusted key: " + core::hex_encode(stranger.public_key().bytes()) +
           ". Trust it with: kyr policy add --key " + core::hex_encode(stranger.public_key().bytes()) +
           " --name <NAME>"},
      {"other bytes signed", {m, {w.name, std::string("\0asm\1\0\0\1", 8)}, {"bin/wasm/module.sig", signature(trusted), false}},
       "Extraction failed: Signature verification failed: Hash mismatch: artifact has been tampered with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = extract(write(c.entries), options);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_TRUE(fs::is_empty(tmp()));
  }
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
