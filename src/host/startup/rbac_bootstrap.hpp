#pragma once
// First-run RBAC bootstrap: on a fresh installation (RBAC on, no trust store file yet)
// creates the data directory and the audit log and, when the operator's public
// identity is found at ~/.kyr/identity.pub, writes a trust store naming it Admin.
// It runs before logging exists, so it talks to the given stream (standard error).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "host/env_config_error.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"

namespace kyr::host {

// Identity files larger than this are refused unread.
inline constexpr std::size_t kMaxIdentityFileSize = 64 * 1024;

// The key text of an identity file: the hex of the Base64 key line of an armoured
// file, or the whole trimmed text of a plain one. Not checked for length or digits.
// Fails with "No base64 public key found in {path}" or "Failed to decode base64
// public key: {}".
[[nodiscard]] core::ResultOf<std::string, std::string> identity_key_text(std::string_view text,
                                                                         const std::filesystem::path& path);

// Exactly 64 hexadecimal digits (either case).
[[nodiscard]] bool is_valid_identity_key(std::string_view key);

// Does nothing without RBAC. Otherwise completes trust_store_path and audit_log_path
// in `config` and, when no trust store file exists or the one there names no
// operator, bootstraps. Fails with a
// Validation error; a missing identity or an invalid key is no error.
[[nodiscard]] core::ResultOf<void, EnvConfigError> bootstrap_rbac(HostConfig& config, const Environment& env,
                                                                  std::FILE* err = stderr);

}  // namespace kyr::host
