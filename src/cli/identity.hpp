#pragma once
// The operator's identity: an Ed25519 key whose secret seed lives in ~/.kyr/identity
// (hex, mode 0600, in a 0700 directory) and whose public key lives in
// ~/.kyr/identity.pub (lower-case hex), where the host looks for its first Admin.
#include <filesystem>
#include <string>

#include "core/common/result.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::cli {

template <class T>
using TextResult = core::ResultOf<T, std::string>;

struct IdentityFiles {
  std::filesystem::path dir;         // <home>/.kyr
  std::filesystem::path secret;      // <home>/.kyr/identity
  std::filesystem::path public_key;  // <home>/.kyr/identity.pub
};

[[nodiscard]] IdentityFiles identity_files(const std::filesystem::path& home);

// Makes a fresh key and writes both files. An existing identity is kept (and this
// fails) unless `force`.
[[nodiscard]] TextResult<core::security::Ed25519SigningKey> init_identity(const std::filesystem::path& home, bool force);

// Reads the secret seed. Refused when the file is no regular file, when group or
// others have any access to it, or when it does not hold 32 bytes of hex.
[[nodiscard]] TextResult<core::security::Ed25519SigningKey> load_identity(const std::filesystem::path& home);

// Reads a small private file of hex text (a secret seed or a master key) without
// following a link at its name: refused unless a regular file that group and others
// cannot access. Returns the text with surrounding white space removed.
[[nodiscard]] TextResult<std::string> read_private_hex_file(const std::filesystem::path& path);

}  // namespace kyr::cli
