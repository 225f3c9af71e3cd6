#include "host/master_key.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/formats/encoding.hpp"
#include "core/common/files.hpp"
#include "core/security/crypto_hkdf.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kNoKey =
    "No master key configured. Encryption is mandatory.\n"
    "\n"
    "Set one of:\n"
    "--master-key-file /path/to/master.key\n"
    "KYR_MASTER_KEY_FILE=/path/to/master.key\n"
    "KYR_MASTER_KEY=<64 hexadecimal digits>\n"
    "master_key_file = \"master.key\" in config.toml\n"
    "\n"
    "Generate a key with: kyr key generate --output /path/to/master.key\n"
    "Or re-run: kyr init --data-dir /path (auto-generates master.key)";

// A key file holds 32 raw bytes or 64 hex characters and a line end; far more is no key.
constexpr std::uint64_t kMaxKeyFileBytes = 4096;

auto refuse(std::string message) { return core::fail(EnvConfigError::validation(std::move(message))); }

// Decodes hex text; fails with the decoder's text.
core::ResultOf<std::string, std::string> decode_hex(std::string_view text) {
  auto bytes = core::hex_decode(text);
  if (!bytes) return core::fail(bytes.error().to_string());
  return std::string(bytes->begin(), bytes->end());
}

bool all_zero(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c == 0; });
}

MasterKey to_key(std::string_view bytes) {
  MasterKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

core::ResultOf<MasterKey, EnvConfigError> from_file(const std::filesystem::path& path) {
  const std::string shown = path.native();
  // The operator names the file, so a link is followed; but only a small regular file
  // is read (a FIFO would hang start-up, a link to /dev/zero never end).
  auto content = core::read_file_bounded(path, kMaxKeyFileBytes, core::FollowLinks::Yes);
  if (!content) {
    return refuse(fmt::format("Failed to read master key file '{}': {}", shown, content.error().reason()));
  }
  std::string_view data(*content);

  std::optional<std::string_view> raw;
  std::optional<std::string_view> hex;
  // Exactly 32 bytes are a raw key as they stand, even when the last byte is a line
  // feed: removing it first would refuse a valid key.
  if (data.size() == 32) raw = data;
  std::string_view trimmed = data;
  if (trimmed.ends_with("\r\n")) {
    trimmed.remove_suffix(2);
  } else if (trimmed.ends_with('\n')) {
    trimmed.remove_suffix(1);
  }
  if (!raw) {
    if (trimmed.size() == 64) {
      hex = trimmed;
    } else if (trimmed.size() == 32) {
      raw = trimmed;
    }
  }
  std::string decoded;
  if (hex) {
    auto d = decode_hex(*hex);
    if (!d) return refuse(fmt::format("Key file '{}' contains 64 bytes but is not valid hex: {}", shown, d.error()));
    decoded = std::move(*d);
    raw = decoded;
  }
  if (!raw) {
    return refuse(fmt::format("Key file '{}' must be 32 raw bytes or 64 hex characters, got {} bytes", shown,
                              trimmed.size()));
  }
  if (all_zero(*raw)) {
    return refuse(fmt::format(
        "Key file '{}' contains all zeros \u2014 trivially insecure. Generate a proper key with: kyr key generate "
        "--output {}",
        shown, shown));
  }
  return to_key(*raw);
}

}  // namespace

core::ResultOf<MasterKey, EnvConfigError> load_master_key(const HostConfig& config) {
  return load_master_key(config, Environment::process());
}

std::optional<std::filesystem::path> master_key_file_path(const HostConfig& config, const Environment& env) {
  std::optional<std::filesystem::path> file;
  if (auto v = env.text("KYR_MASTER_KEY_FILE")) {
    file = *v;
  } else if (config.master_key_file) {
    file = *config.master_key_file;
  }
  if (file && !file->native().starts_with('/') && !config.data_dir.empty()) *file = config.data_dir / *file;
  return file;
}

core::ResultOf<MasterKey, EnvConfigError> load_master_key(const HostConfig& config, const Environment& env) {
  if (auto file = master_key_file_path(config, env)) return from_file(*file);
  auto text = env.text("KYR_MASTER_KEY");
  if (!text) return refuse(std::string(kNoKey));
  auto decoded = decode_hex(*text);
  if (!decoded) {
    return refuse(fmt::format("KYR_MASTER_KEY is not valid hex: {}; it must hold 64 hexadecimal digits (32 bytes)",
                              decoded.error()));
  }
  if (decoded->size() != 32) {
    return refuse(
        fmt::format("KYR_MASTER_KEY must be exactly 32 bytes (64 hex chars), got {} bytes", decoded->size()));
  }
  if (all_zero(*decoded)) {
    return refuse(
        "KYR_MASTER_KEY contains all zeros \u2014 trivially insecure. Generate a proper key with: kyr key generate "
        "--output /path/to/master.key");
  }
  return to_key(*decoded);
}

core::security::CryptoResult<core::security::ValueKey> local_store_key(const MasterKey& master) {
  core::security::ValueKey key;
  if (auto derived = core::security::hkdf_sha256(master, {}, "kyr local-store v1", key); !derived) {
    return core::fail(std::move(derived.error()));
  }
  return key;
}

std::filesystem::path local_store_dir(const HostConfig& config) { return config.data_dir / "local"; }

}  // namespace kyr::host
