#pragma once
// `kyr bundle pack | sign | verify`: a module directory made into a .kyrz bundle, the
// bundle signed with an Ed25519 key, and both checked with the host's own readers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/identity.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::cli {

struct PackedBundle {
  std::string name;
  std::string version;
  std::vector<std::string> entries;  // in archive order
};

// Packs a module directory laid out as the host loads one in development (kyr.tarn,
// the artifacts under bin/ at their manifest paths, the assets at theirs) into `out`:
// the manifest as META-INF/MANIFEST.tarn, with an artifact's `sha256 = ""` and
// `size_bytes = 0` placeholder lines filled in, the artifacts, the assets and
// META-INF/CHECKSUMS.json over them all. The manifest must pass the host's reader; a
// sha256 it gives must match. Files are opened without following links.
[[nodiscard]] TextResult<PackedBundle> pack_bundle(const std::filesystem::path& dir, const std::filesystem::path& out);

struct SignedBundle {
  std::string public_key;   // 64 lower-case hex
  std::string fingerprint;  // SHA-256 of the key, 64 lower-case hex
  std::vector<std::string> signatures;  // the entries written
};

// Signs every artifact of the .kyrz bundle with the secret seed in `key_file` (64 hex
// digits, as `kyr key generate` writes, readable by its owner only): unpacks it with
// the host's unpacker (checksums verified), computes each artifact's digest as the host
// does and rewrites the bundle with a signature entry beside each artifact, replacing
// older ones.
[[nodiscard]] TextResult<SignedBundle> sign_bundle(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& key_file);

struct ArtifactVerdict {
  std::string artifact;  // e.g. "bin/wasm/echo.wasm"
  std::optional<std::string> signer;  // hex public key of a valid signature
  std::optional<std::string> problem;  // why it does not pass
};

struct BundleVerdict {
  std::string name;
  std::string version;
  std::vector<ArtifactVerdict> artifacts;
  [[nodiscard]] bool passed() const;
};

// Unpacks the bundle as the host does (checksums verified) and checks each artifact's
// signature; with `trusted` (a public key as 64 hex digits, or a file holding one) a
// signature by any other key is a problem. Fails when the bundle cannot be read.
[[nodiscard]] TextResult<BundleVerdict> verify_bundle_file(const std::filesystem::path& bundle,
                                                          const std::optional<std::string>& trusted);

// An Ed25519 public key given to `option`: 64 hex digits (either case) or the name of a
// file holding them (opened without following a link). Refused with the forms it takes;
// a file only its owner may read and not named *.pub is taken for a secret seed and
// refused.
[[nodiscard]] TextResult<core::security::Ed25519PublicKeyBytes> read_public_key(const std::string& text,
                                                                                std::string_view option);

// The module name and version of a bundle or a module directory, read with the host's
// manifest reader.
[[nodiscard]] TextResult<std::pair<std::string, std::string>> bundle_identity(const std::filesystem::path& bundle);

}  // namespace kyr::cli
