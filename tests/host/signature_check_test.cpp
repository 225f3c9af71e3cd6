/*
 * Checks bundle signatures from end to end and the signature file parser by itself. The fixture
 * writes a small bundle to a temporary directory, signs its digest with seeded keys and answers
 * trust questions from a table. Outcomes rebuilds that state for each case, lets the case spoil
 * one thing, runs verify and compares the start of the error text. The SignatureFile tests call
 * the parser, the path rule and the fingerprint directly, with no bundle or runtime.
 */
#include "host/module_loader/signature_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "core/formats/encoding.hpp"
#include "core/common/files.hpp"
#include "core/async/runtime.hpp"
#include "core/security/blake3.hpp"
#include "core/security/verification.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
namespace sec = core::security;

// Answers from a table by fingerprint; a key not in it has no policy.
class FakeTrustStore final : public sec::SigningKeyTrustStore {
 public:
  boost::asio::awaitable<core::Result<sec::KeyTrustStatus>> check_key(sec::Ed25519PublicKeyBytes key) override {
    // A set failure wins over the table, so a case can break the store without removing the
    // trusted key.
    if (failure) co_return std::unexpected(failure->to_core_error());
    auto it = statuses.find(sec::key_fingerprint(key));
    co_return it == statuses.end() ? sec::KeyTrustStatus::no_policy() : it->second;
  }
  // Keyed by key_fingerprint, so entries must be added through that function to be found.
  std::map<std::string, sec::KeyTrustStatus> statuses;
  std::optional<sec::SigningTrustError> failure;
};

// Its members are public because the cases in Outcomes reach them through a SignatureTest
// reference, which protected access would not allow from a derived test class.
class SignatureTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start().has_value());
    // Seeds whose first byte is 1 or 2 and the rest zero give two different keys that are the same
    // in each run.
    signer_ = sec::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{1}).value();
    other_ = sec::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{2}).value();
    // Comes after the keys are set, because reset puts the signer's fingerprint into the trust
    // table.
    reset();
  }

  // A fresh bundle directory holding a manifest, an artifact and an asset; only the
  // signer's key is trusted.
  void reset() {
    dir_ = core::TempDir::create().value();
    // A new store also clears a failure left by an earlier case.
    trust_ = FakeTrustStore{};
    // expected_digest_input repeats this text and the two contents below. Change one without the
    // other and the valid cases fail with a hash mismatch.
    write("META-INF/MANIFEST.tarn", "name = \"demo\"\n[assets.logo]\npath = \"assets/logo.png\"\n");
    write("bin/wasm/module.wasm", "wasm bytes");
    write("assets/logo.png", "png bytes");
    trust_.statuses[sec::key_fingerprint(signer_.public_key().bytes())] = sec::KeyTrustStatus::trusted();
  }

  // Creates parent directories as needed and replaces an existing file, which is how cases tamper
  // with the bundle.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root() / rel).parent_path());
    // Binary mode keeps newlines as they are, since these bytes are hashed. The temporary stream
    // closes at the end of the statement, so the content is written before verify reads it.
    std::ofstream(root() / rel, std::ios::binary) << content;
  }
  fs::path root() const { return dir_.path(); }
  fs::path artifact() const { return root() / "bin/wasm/module.wasm"; }

  static sec::Blake3Digest digest_of(const std::string& bytes) { return sec::blake3(bytes); }
  // The signed input is the artifact, then the manifest, then the asset, joined with nothing
  // between them.
  std::string expected_digest_input() const {
    return "wasm bytes" + std::string("name = \"demo\"\n[assets.logo]\npath = \"assets/logo.png\"\n") + "png bytes";
  }

  // A signature file over `digest`, signed by `key` and naming `named` as signer.
  static std::string signature_text(const sec::Blake3Digest& digest, const sec::Ed25519SigningKey& key,
                                    const sec::Ed25519PublicKey& named, std::string_view eol = "\n") {
    // Signs the digest bytes, while the Hash line carries them as hex. The signing key and the
    // named key are separate arguments so that a case can make them disagree.
    const auto sig = key.sign(digest);
    return fmt::format("-----BEGIN KYR SIGNATURE-----{0}Hash: blake3:{1}{0}Signature: {2}{0}PublicKey: {3}{0}"
                       "SignedAt: 2026-12-01T00:00:00Z{0}-----END KYR SIGNATURE-----{0}",
                       eol, core::hex_encode(digest), core::base64_encode(sig), core::base64_encode(named.bytes()));
  }

  // Blocks the test thread until the check is done; its blocking work gets the runtime's own pool.
  LoaderResult<void> verify() {
    return core::block_on(runtime_, verify_bundle_signature(runtime_.blocking_pool(), root(), artifact(), trust_));
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  core::TempDir dir_ = core::TempDir::create().value();
  FakeTrustStore trust_;
  // Both generated keys are just starting values, replaced by the seeded ones in SetUp.
  sec::Ed25519SigningKey signer_ = sec::Ed25519SigningKey::generate().value();
  sec::Ed25519SigningKey other_ = sec::Ed25519SigningKey::generate().value();
};

TEST_F(SignatureTest, Outcomes) {
  // Computed from the constants and not from the disk, so it stays the digest of the untouched
  // bundle whatever a case overwrites.
  const auto good = digest_of(expected_digest_input());
  const std::string signer_hex = core::hex_encode(signer_.public_key().bytes());
  struct Case {
    std::string label;
    // Runs after reset, so it starts from an unsigned bundle whose signer is trusted.
    std::function<void(SignatureTest&)> arrange;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"valid", [&](SignatureTest& t) { t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key())); }, ""},
      {"valid with CRLF and upper-case hash",
       [&](SignatureTest& t) {
         std::string text = signature_text(good, signer_, signer_.public_key(), "\r\n");
         // Cuts the 7 characters of "blake3:", so the 64 hex digits of the 32-byte hash now start
         // at the same position and can be put in upper case. The file must still verify, so the
         // prefix is optional and the case of the digits does not matter.
         const auto at = text.find("blake3:");
         text.erase(at, 7);
         for (std::size_t i = at; i < at + 64; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
         t.write("bin/wasm/module.sig", text);
       },
       ""},
      {"wrong key",
       [&](SignatureTest& t) { t.write("bin/wasm/module.sig", signature_text(good, other_, signer_.public_key())); },
       "Signature verification failed: Invalid signature: "},
      {"tampered artifact",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // Same length as the original with one letter changed, so a comparison of sizes would not
         // notice.
         t.write("bin/wasm/module.wasm", "wasm bytez");
       },
       "Signature verification failed: Hash mismatch: artifact has been tampered with"},
      {"tampered asset",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // The artifact itself is untouched here. The error still names it, because one hash
         // covers the asset as well.
         t.write("assets/logo.png", "other");
       },
       "Signature verification failed: Hash mismatch: artifact has been tampered with"},
      {"untrusted key",
       [&](SignatureTest& t) { t.write("bin/wasm/module.sig", signature_text(good, other_, other_.public_key())); },
       "Untrusted signer: Module signed by untrusted key: " + core::hex_encode(other_.public_key().bytes()) +
           ". Trust it with: kyr policy add --key " + core::hex_encode(other_.public_key().bytes()) + " --name <NAME>"},
      {"expired key",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // reset leaves a single entry, the signer's, so begin() is that one. An expired key is
         // reported with the same text as an unknown one.
         t.trust_.statuses.begin()->second = sec::KeyTrustStatus::expired();
       },
       "Untrusted signer: Module signed by untrusted key: " + signer_hex + ". Trust it with: kyr policy add --key " +
           signer_hex + " --name <NAME>"},
      {"revoked key",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // A revoked key has its own text, which names the policy and gives no advice to trust the
         // key.
         t.trust_.statuses.begin()->second = sec::KeyTrustStatus::revoked(core::OnRevokePolicy::Quarantine);
       },
       "Untrusted signer: Module signed by revoked key: " + signer_hex + " (revocation policy: Quarantine)"},
      {"trust store failure",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // The signature is valid and the key is in the table, so the error can come only from the
         // store.
         t.trust_.failure = sec::SigningTrustError(sec::SigningTrustError::Kind::Storage, "disk gone");
       },
       "Security violation: Trust store verification error: IO error: Trust source error: Configuration error: "
       "Trust store error: Storage error: disk gone"},
      {"no signature file", [](SignatureTest&) {},
       "Signature verification required but signature file not found: bin/wasm/module.sig. Module loading requires "
       "signatures."},
      {"missing hash line",
       [](SignatureTest& t) {
         // A malformed file is reported under the same leading text as a failing trust store; what
         // follows tells them apart.
         t.write("bin/wasm/module.sig", "-----BEGIN KYR SIGNATURE-----\nSignedAt: x\n-----END KYR SIGNATURE-----\n");
       },
       "Security violation: Trust store verification error: Invalid signature format: missing Hash field"},
      {"asset outside the bundle",
       [&](SignatureTest& t) {
         t.write("bin/wasm/module.sig", signature_text(good, signer_, signer_.public_key()));
         // The new manifest would also change the hash, yet the path error is what is reported, so
         // asset paths are checked before the hashes are compared.
         t.write("META-INF/MANIFEST.tarn", "[assets.logo]\npath = \"../etc/passwd\"\n");
       },
       "Security violation: Trust store verification error: Asset path invalid: Asset 'logo' has invalid path "
       "'../etc/passwd': path must be relative and not contain '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives each case its own directory and store, so the order of the cases does not matter.
    reset();
    c.arrange(*this);
    auto r = verify();
    if (c.error.empty()) {
      // The message part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the beginning only, as some expected texts stop where further detail follows,
      // such as "Invalid signature: ".
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  }
}

TEST(SignatureFile, ParsingRules) {
  // The key and the signature have the right lengths, 32 and 64 bytes, but arbitrary content: the
  // parser checks form and size and verifies nothing.
  const std::string key = core::base64_encode(std::vector<std::uint8_t>(32, 7));
  const std::string sig = core::base64_encode(std::vector<std::uint8_t>(64, 9));
  // 64 digits make 32 bytes, written here without the "blake3:" prefix.
  const std::string hash = std::string(64, 'a');
  // The fields must end in a newline, or the end marker would be glued to the last one.
  auto body = [&](std::string fields) {
    return "-----BEGIN KYR SIGNATURE-----\n" + fields + "-----END KYR SIGNATURE-----\n";
  };
  // Fields before the begin marker count; only the first Signature line is used.
  auto parsed = sec::parse_signature_file("Hash: " + hash + "\n" +
                                          body("Signature: " + sig + "\nSignature: !!\nPublicKey: " + key +
                                               "\nSignedAt: now\n"));
  // The second Signature line, "!!", is not valid base64, so parsing would fail if it were used.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // The time is kept as plain text; "now" is accepted although it is no date.
  EXPECT_EQ(parsed->signed_at, "now");

  // Each text fails at one rule, and together they show the order: both markers are checked before
  // the fields, then Hash, Signature and SignedAt. "abc" has an odd number of digits and is no hex
  // at all, "abcd" decodes to 2 bytes, and "AAAA" is base64 for 3. Blanks after SignedAt count as
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {"  \n", "empty file"},
      {"Hash: x\n-----END KYR SIGNATURE-----", "missing BEGIN marker"},
      {"-----BEGIN KYR SIGNATURE-----\n", "missing END marker"},
      {body("Hash: abc\n"), "invalid hash hex: "},
      {body("Hash: abcd\n"), "hash must be 32 bytes, got 2"},
      {body("Hash: " + hash + "\n"), "missing Signature field"},
      {body("Hash: " + hash + "\nSignature: AAAA\n"), "signature must be 64 bytes, got 3"},
      {body("Hash: " + hash + "\nSignature: " + sig + "\nPublicKey: " + key + "\n"), "missing SignedAt field"},
      {body("Hash: " + hash + "\nSignature: " + sig + "\nPublicKey: " + key + "\nSignedAt:   \n"), "empty timestamp"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    auto r = sec::parse_signature_file(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid signature format: " + reason)) << r.error().to_string();
  }
}

TEST(SignatureFile, PathAndFingerprint) {
  EXPECT_EQ(sec::signature_path_for("/b/bin/module.wasm"), fs::path("/b/bin/module.sig"));
  // With no extension to replace, ".sig" is added. The leading dot in the next case belongs to the
  // name, so it is kept.
  EXPECT_EQ(sec::signature_path_for("/b/bin/module"), fs::path("/b/bin/module.sig"));
  EXPECT_EQ(sec::signature_path_for("/b/bin/.hidden"), fs::path("/b/bin/.hidden.sig"));
  // Pinned to a fixed text because the trust table is filled and searched with the same function,
  // so those tests would not notice a change in its result.
  EXPECT_EQ(sec::key_fingerprint(std::array<std::uint8_t, 32>{}),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

}  // namespace
}  // namespace kyr::host
