#pragma once
// The host's 32-byte master key, from KYR_MASTER_KEY_FILE, else the configuration's
// master_key_file, else KYR_MASTER_KEY (64 hex characters). Encryption is mandatory:
// without a key the start-up fails.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/common/result.hpp"
#include "core/security/crypto_error.hpp"
#include "core/security/value_encryption.hpp"
#include "host/env_config_error.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"

namespace kyr::host {

using MasterKey = std::array<std::uint8_t, 32>;

// Every failure is EnvConfigError::Validation with a message telling the operator what
// to do. A key file holds 32 raw bytes or 64 hex characters, optionally followed by one
// line ending; a relative key-file path lies under data_dir. A key of 32 zero bytes is
// refused. Reads the environment and at most one file.
[[nodiscard]] core::ResultOf<MasterKey, EnvConfigError> load_master_key(const HostConfig& config);
[[nodiscard]] core::ResultOf<MasterKey, EnvConfigError> load_master_key(const HostConfig& config,
                                                                        const Environment& env);

// The key file load_master_key reads: KYR_MASTER_KEY_FILE, else master_key_file, a
// relative path taken under data_dir. None when the key comes from KYR_MASTER_KEY.
[[nodiscard]] std::optional<std::filesystem::path> master_key_file_path(const HostConfig& config,
                                                                        const Environment& env);

// The key of the modules' file-backed local stores: HKDF-SHA-256 of the master key with
// the info "kyr local-store v1", so module data is never encrypted with the master key
// itself. Start-up hands it, with local_store_dir, to the runtimes that open the stores.
[[nodiscard]] core::security::CryptoResult<core::security::ValueKey> local_store_key(const MasterKey& master);

// data_dir/local: where the modules' local-store files lie.
[[nodiscard]] std::filesystem::path local_store_dir(const HostConfig& config);

}  // namespace kyr::host
