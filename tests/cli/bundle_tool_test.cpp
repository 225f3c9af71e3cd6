// `kyr bundle pack | sign | verify` on a module directory built in a temporary folder,
// checked with the host's own unpacker and signature step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include <fmt/format.h>

#include "bundle/zip_reader.hpp"
#include "bundle/zip_writer.hpp"
#include "cli/bundle_tool.hpp"
#include "cli/key_file.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/module_loader/bundle_unpacker.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "host/module_loader/signature_check.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::cli::bundle_tool_test {

namespace fs = std::filesystem;

// The WebAssembly echo example's manifest, as an author writes it.
std::string example_manifest(std::string_view version = "0.1.0") {
  // A read failure yields an empty string instead of failing here, so a missing example shows up
  // later, when packing or editing the manifest text goes wrong.
  auto text = core::read_file(fs::path(KYR_SOURCE_DIR) / "examples" / "wasm" / "kyr.tarn");
  std::string manifest = text ? *text : std::string();
  const auto at = manifest.find("version = \"0.1.0\"");
  // 17 is the length of the matched text, quotes included: with "0.2.0", those 17 characters
  // become version = "0.2.0" and the rest of the manifest stays as it is. Text without a match
  // comes back unchanged.
  if (at != std::string::npos) manifest.replace(at, 17, fmt::format("version = \"{}\"", version));
  return manifest;
}

// Trusts exactly one key, as a trust policy would.
class OneKeyTrustStore final : public core::security::SigningKeyTrustStore {
 public:
  explicit OneKeyTrustStore(core::security::Ed25519PublicKeyBytes key) : key_(key) {}
  boost::asio::awaitable<core::Result<core::security::KeyTrustStatus>> check_key(
      core::security::Ed25519PublicKeyBytes key) override {
    // A key that differs is answered with a status, not an error, so the signature step itself has
    // to turn "no policy" into a refusal.
    co_return key == key_ ? core::security::KeyTrustStatus::trusted() : core::security::KeyTrustStatus::no_policy();
  }

 private:
  core::security::Ed25519PublicKeyBytes key_;
};

// Googletest builds a new fixture object per test, so each test gets its own folder and may spoil
// the module or overwrite the bundle without affecting the others.
class BundleToolTest : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    make_module();
  }

  // Also called again after SetUp: existing directories are accepted and both files are rewritten,
  // which restores a module that a test has removed or altered.
  void make_module() {
    fs::create_directories(module() / "bin" / "wasm");
    write(module() / "kyr.tarn", example_manifest());
    write(module() / "bin" / "wasm" / "echo.wasm", wasm_);
  }

  static void write(const fs::path& path, std::string_view text) {
    // A failed ASSERT returns from this helper alone; the caller carries on, with the failure
    // recorded.
    ASSERT_TRUE(core::write_file_atomic(path, text, {.mode = 0600}));
  }
  [[nodiscard]] fs::path module() const { return dir_.path() / "echo"; }
  [[nodiscard]] fs::path bundle() const { return dir_.path() / "echo.kyrz"; }

  // Runs the kyr command line in this process.
  int kyr(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    std::ostringstream o;
    std::ostringstream e;
    KyrEnvironment env;
    // Home is the test's own folder, so a run does not depend on the home directory of whoever
    // starts it.
    env.home = dir_.path();
    const int status = run_kyr(args, o, e, env);
    // The caller's strings are overwritten, not appended to, so after several calls they hold the
    // output of the last one.
    if (out) *out = o.str();
    if (err) *err = e.str();
    return status;
  }

  // The host's signature step over the bundle's artifact, trusting `key`.
  bool host_accepts(const core::security::Ed25519PublicKeyBytes& key) {
    auto unpacked = host::unpack_bundle(bundle());
    // EXPECT followed by a plain return, because googletest's ASSERT macros need a function
    // returning void.
    EXPECT_TRUE(unpacked) << unpacked.error().to_string();
    if (!unpacked) return false;
    OneKeyTrustStore trust(key);
    // This path lies inside the directory that unpacked holds, so unpacked has to stay in scope
    // until the signature check has finished.
    const fs::path root = unpacked->temp_dir.path();
    auto verdict = run(host::verify_bundle_signature(runtime_.blocking_pool(), root, root / "bin/wasm/echo.wasm", trust));
    // An error in the check and a refused key both give false.
    return verdict.has_value();
  }

  core::TempDir dir_ = core::TempDir::create("kyr-bundle-").value();
  // The length is spelled out because the literal starts with a NUL: built from the pointer alone,
  // the string would be empty instead of 8 bytes long.
  std::string wasm_ = std::string("\0asm\1\0\0\0", 8);
};

TEST_F(BundleToolTest, PackWritesWhatTheHostUnpacks) {
  auto packed = pack_bundle(module(), bundle());
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(packed->name, "echo-wasm");
  EXPECT_EQ(packed->version, "0.1.0");
  // The vectors compare in order, so this fixes the layout too: kyr.tarn goes in first under its
  // META-INF name, and the checksums come last.
  EXPECT_EQ(packed->entries, (std::vector<std::string>{"META-INF/MANIFEST.tarn", "bin/wasm/echo.wasm",
                                                       "META-INF/CHECKSUMS.json"}));
  auto unpacked = host::unpack_bundle(bundle());
  ASSERT_TRUE(unpacked) << unpacked.error().to_string();
  auto manifest = host::parse_tarn_manifest(unpacked->manifest_path);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // The placeholders carry the artifact's digest and size now.
  const auto& artifact = manifest->artifacts.at("wasm");
  EXPECT_EQ(artifact.sha256, core::security::sha256_hex(wasm_));
  EXPECT_EQ(artifact.size_bytes, wasm_.size());
  EXPECT_EQ(core::read_file(unpacked->temp_dir.path() / "bin/wasm/echo.wasm").value(), wasm_);
  // Packing again gives the same bundle: nothing of the clock or the folder gets in.
  const auto first = core::read_file(bundle()).value();
  ASSERT_TRUE(pack_bundle(module(), dir_.path() / "again.kyrz"));
  EXPECT_EQ(core::read_file(dir_.path() / "again.kyrz").value(), first);
}

TEST_F(BundleToolTest, PackRefusesWhatTheHostWouldRefuse) {
  const struct {
    std::string name;
    std::function<void()> spoil;
    // A fragment to look for in the message, not the whole message.
    std::string error;
  } cases[] = {
      {"no manifest", [&] { fs::remove(module() / "kyr.tarn"); }, "kyr.tarn"},
      {"no name", [&] {
         std::string text = example_manifest();
         // Cuts out the 18 characters of the name entry. Were the example to lose that text, find
         // would return npos and replace would throw std::out_of_range.
         text.replace(text.find("name = \"echo-wasm\""), 18, "");
         write(module() / "kyr.tarn", text);
       },
       "Invalid manifest"},
      {"no artifact", [&] { fs::remove(module() / "bin/wasm/echo.wasm"); }, "bin/wasm/echo.wasm"},
      {"artifact is a link", [&] {
         // The link's target exists and holds the right bytes, so the refusal comes from the link
         // itself and not from a missing or wrong artifact.
         fs::rename(module() / "bin/wasm/echo.wasm", dir_.path() / "elsewhere.wasm");
         fs::create_symlink(dir_.path() / "elsewhere.wasm", module() / "bin/wasm/echo.wasm");
       },
       "Cannot read"},
      {"wrong digest", [&] {
         std::string text = example_manifest();
         // 64 hex digits have the shape of a SHA-256 digest, so the value is refused for not
         // matching the artifact. The empty value it replaces is a placeholder that packing fills
         // in.
         text.replace(text.find("sha256 = \"\""), 11, "sha256 = \"" + std::string(64, 'a') + "\"");
         write(module() / "kyr.tarn", text);
       },
       "sha256 of artifact 'wasm'"},
  };
  for (const auto& c : cases) {
    // Rebuilds the module before spoiling it, so a case fails for its own reason and not for what
    // the previous one left behind.
    make_module();
    c.spoil();
    auto packed = pack_bundle(module(), bundle());
    ASSERT_FALSE(packed) << c.name;
    EXPECT_NE(packed.error().find(c.error), std::string::npos) << c.name << ": " << packed.error();
    fs::remove_all(module());
    // Removing the module deletes the link but not its target, which lies outside that folder. For
    // the other cases there is nothing to remove, and that is no error.
    fs::remove(dir_.path() / "elsewhere.wasm");
  }
}

// A key from `kyr key generate` signs; `verify` and the host's own signature step both
// accept the result, and only for the key that signed.
TEST_F(BundleToolTest, SignedBundlePassesTheHostsSignatureStep) {
  const fs::path key = dir_.path() / "signing.key";
  ASSERT_EQ(kyr({"key", "generate", "--output", key.native()}), kExitOk);
  std::string out;
  std::string err;
  ASSERT_EQ(kyr({"bundle", "pack", module().native(), "-o", bundle().native()}, &out, &err), kExitOk) << err;
  // The checksums are intact here, yet a bundle without a signature still fails verification.
  EXPECT_EQ(kyr({"bundle", "verify", bundle().native()}, &out, &err), kExitFailed);
  EXPECT_NE(out.find("bin/wasm/echo.wasm: not signed"), std::string::npos) << out;

  auto signed_bundle = sign_bundle(bundle(), key);
  ASSERT_TRUE(signed_bundle) << signed_bundle.error();
  EXPECT_EQ(signed_bundle->signatures, (std::vector<std::string>{"bin/wasm/echo.sig"}));
  // The key file begins with the seed in hex: 64 characters decode to 32 bytes. Deriving the
  // public key from them checks the reported one independently of sign_bundle.
  const auto seed = core::hex_decode(std::string_view(core::read_file(key).value()).substr(0, 64)).value();
  const auto signer = core::security::Ed25519SigningKey::from_seed(seed).value();
  EXPECT_EQ(signed_bundle->public_key, core::hex_encode(signer.public_key().bytes()));

  EXPECT_EQ(kyr({"bundle", "verify", bundle().native(), "--trust", signed_bundle->public_key}, &out, &err), kExitOk)
      << out << err;
  EXPECT_NE(out.find("echo-wasm 0.1.0: checksums match"), std::string::npos) << out;
  EXPECT_TRUE(host_accepts(signer.public_key().bytes()));

  const auto stranger = core::security::Ed25519SigningKey::generate().value();
  const std::string stranger_hex = core::hex_encode(stranger.public_key().bytes());
  // Bundle and signature are unchanged from the accepted run; the trusted key is the one
  // difference.
  EXPECT_EQ(kyr({"bundle", "verify", bundle().native(), "--trust", stranger_hex}, &out, &err), kExitFailed);
  EXPECT_NE(out.find("not the trusted one"), std::string::npos) << out;
  EXPECT_FALSE(host_accepts(stranger.public_key().bytes()));

  // Signing again replaces the signature rather than adding a second.
  ASSERT_TRUE(sign_bundle(bundle(), key));
  auto again = verify_bundle_file(bundle(), std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // The signature file is not counted as an artifact, so one module file gives one result.
  ASSERT_EQ(again->artifacts.size(), 1U);
  EXPECT_TRUE(again->passed());
}

TEST_F(BundleToolTest, SigningNeedsAPrivateKeyAndAnIntactBundle) {
  ASSERT_TRUE(pack_bundle(module(), bundle()));
  const fs::path key = dir_.path() / "signing.key";
  ASSERT_TRUE(generate_key_file(key));
  ::chmod(key.c_str(), 0644);
  // The key's content is valid; its 0644 mode, readable by group and others, is what gets it
  // refused.
  auto exposed = sign_bundle(bundle(), key);
  ASSERT_FALSE(exposed);
  EXPECT_NE(exposed.error().find("chmod 600"), std::string::npos) << exposed.error();
  ::chmod(key.c_str(), 0600);

  // A bundle whose artifact no longer matches its checksums is not signed.
  auto zip = bundle::ZipReader::open(bundle());
  ASSERT_TRUE(zip);
  bundle::ZipWriter tampered;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const std::string name = zip->entries()[i].name;
    auto content = zip->read_to_string(i, 1 << 20);
    ASSERT_TRUE(content);
    // The replacement is also 8 bytes and differs in one, so the size still agrees and the digest
    // alone gives it away. The checksums entry is copied as it was and still describes the old
    // artifact.
    ASSERT_TRUE(tampered.add(name, name == "bin/wasm/echo.wasm" ? std::string("\0asm\2\0\0\0", 8) : *content));
  }
  ASSERT_TRUE(core::write_file_atomic(bundle(), tampered.finish()));
  // The key is back at 0600 by now, so this refusal comes from the bundle.
  EXPECT_FALSE(sign_bundle(bundle(), key));
}

}  // namespace kyr::cli::bundle_tool_test
