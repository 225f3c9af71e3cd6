/*
 * Checks how a master key is loaded from an environment variable, a key file or the configuration,
 * and what key and directory the local store gets. The fixture writes key files into a temporary
 * directory and reduces a load to one string, "ok" or the message, so accepted and refused inputs
 * share one table. Messages are compared whole, so a change of wording in the loader has to be
 * made here too. Where a load should succeed, separate checks compare the key's bytes, which "ok"
 * alone does not show.
 */
#include "host/master_key.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "support/hostile_files.hpp"

namespace kyr::host {
namespace {

using Vars = Environment::Vars;

// Spells the same 32 bytes as sequence_key(), so the two must change together. No two bytes are
// equal, so a swapped or shifted byte shows up in a comparison, and the digits a to f give the
// upper-case row something to change.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

MasterKey sequence_key() {
  MasterKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

class MasterKeyTest : public ::testing::Test {
 protected:
  // The name may include a subdirectory, but that directory must exist already, since opening a
  // stream creates none. The stream is a temporary, closed at the end of its statement, so the
  // bytes are written out before the path is returned.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A wrong error kind is recorded as a failure without stopping the test, so the message is still
  // returned and compared. The text carries no "Validation error: " prefix; that appears only in
  // to_string(), which ChoiceOfSource checks.
  std::string error(const HostConfig& config, Vars env) {
    auto r = load_master_key(config, Environment(std::move(env)));
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), EnvConfigError::Kind::Validation);
    return r.error().text();
  }

  // GoogleTest builds a new fixture object for each test, so every test has its own directory and
  // file names may repeat between tests.
  core::TempDir dir_ = core::TempDir::create("kyr-key-").value();
};

TEST_F(MasterKeyTest, KeyFromTheEnvironmentVariable) {
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string value;
    std::string result;  // "ok" or the message
  };
  // The rows also fix the order of the checks. 62 digits decode to 31 bytes and fail on length,
  // while 65 digits fail as hex before any length is reported. An empty value counts as set and
  // gives 0 bytes. Unlike a key file, the variable is not trimmed: 63 digits and a line feed make
  // 64 characters, and the last is refused at position 63.
  const Case cases[] = {
      {kHex, "ok"},
      {upper, "ok"},
      {kHex.substr(0, 62), "KYR_MASTER_KEY must be exactly 32 bytes (64 hex chars), got 31 bytes"},
      {kHex + "ab", "KYR_MASTER_KEY must be exactly 32 bytes (64 hex chars), got 33 bytes"},
      {"", "KYR_MASTER_KEY must be exactly 32 bytes (64 hex chars), got 0 bytes"},
      {kHex + "a", "KYR_MASTER_KEY is not valid hex: Odd number of digits; it must hold 64 hexadecimal digits (32 bytes)"},
      {"zz" + kHex.substr(2), "KYR_MASTER_KEY is not valid hex: Invalid character 'z' at position 0; it must hold 64 hexadecimal digits (32 bytes)"},
      {" " + kHex.substr(1), "KYR_MASTER_KEY is not valid hex: Invalid character ' ' at position 0; it must hold 64 hexadecimal digits (32 bytes)"},
      {kHex.substr(0, 63) + "\n", "KYR_MASTER_KEY is not valid hex: Invalid character '\n' at position 63; it must hold 64 hexadecimal digits (32 bytes)"},
      {std::string(64, '0'),
       "KYR_MASTER_KEY contains all zeros \u2014 trivially insecure. Generate a proper key with: kyr key generate "
       "--output /path/to/master.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error(HostConfig{}, {{"KYR_MASTER_KEY", c.value}}), c.result);
  }
  auto key = load_master_key(HostConfig{}, Environment({{"KYR_MASTER_KEY", kHex}}));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, sequence_key());
}

TEST_F(MasterKeyTest, KeyFileForms) {
  std::string raw(32, '\0');
  // Gives the bytes 1 to 32, so a line feed (10) and a carriage return (13) lie inside the key and
  // must survive loading.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i + 1);
  std::string raw_lf_last = raw;
  raw_lf_last.back() = '\n';
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // "ok" or the message, with {} for the path
  };
  // Size decides the form once at most one line ending is dropped: 64 hex digits with two line
  // feeds are 66 bytes, lose one and are refused at 65. A 32-byte file is taken whole.
  const Case cases[] = {
      {"hex", kHex, "ok"},
      {"hex_lf", kHex + "\n", "ok"},
      {"hex_crlf", kHex + "\r\n", "ok"},
      {"hex_two_lf", kHex + "\n\n", "Key file '{}' must be 32 raw bytes or 64 hex characters, got 65 bytes"},
      {"raw", raw, "ok"},
      {"raw_lf", raw + "\n", "ok"},
      // A raw key whose last byte is a line feed is still 32 bytes of key.
      {"raw_last_byte_lf", raw_lf_last, "ok"},
      {"raw_crlf", raw + "\r\n", "ok"},
      // 33 bytes ending in CR LF: the line ending goes, leaving 31 bytes.
      {"raw_31_crlf", raw.substr(0, 31) + "\r\n",
       "Key file '{}' must be 32 raw bytes or 64 hex characters, got 31 bytes"},
      {"short", "abc", "Key file '{}' must be 32 raw bytes or 64 hex characters, got 3 bytes"},
      {"bad_hex", "g" + kHex.substr(1),
       "Key file '{}' contains 64 bytes but is not valid hex: Invalid character 'g' at position 0"},
      {"zero_raw", std::string(32, '\0'),
       "Key file '{}' contains all zeros \u2014 trivially insecure. Generate a proper key with: kyr key generate "
       "--output {}"},
      {"zero_hex", std::string(64, '0'),
       "Key file '{}' contains all zeros \u2014 trivially insecure. Generate a proper key with: kyr key generate "
       "--output {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file(c.name, c.bytes);
    std::string expected = c.result;
    // The all-zeros messages name the path twice, hence the loop. Each search restarts at the
    // beginning, so it ends only because the path itself holds no "{}".
    for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}")) {
      expected.replace(at, 2, path.native());
    }
    EXPECT_EQ(error(HostConfig{}, {{"KYR_MASTER_KEY_FILE", path.native()}}), expected);
  }
  // The table shows only that this file loads; here the final line feed is shown to be part of the
  // key.
  auto from_raw = load_master_key(HostConfig{}, Environment({{"KYR_MASTER_KEY_FILE", file("r", raw_lf_last).native()}}));
  ASSERT_TRUE(from_raw);
  EXPECT_EQ(std::string(from_raw->begin(), from_raw->end()), raw_lf_last);
}

// What an attacker plants at the key file's name is refused at once: start-up neither
// hangs on a FIFO nor reads /dev/zero until memory runs out.
TEST_F(MasterKeyTest, HostileKeyFilesAreRefused) {
  const auto path = dir_.path() / "master.key";
  const std::pair<kyr::test::HostileFile, std::string> cases[] = {
      {kyr::test::HostileFile::Fifo, "not a regular file"},
      {kyr::test::HostileFile::DevZeroLink, "not a regular file"},
      {kyr::test::HostileFile::Directory, "Is a directory"},
      {kyr::test::HostileFile::Oversized, "file is larger than 4096 bytes"},
  };
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    // All four kinds use the same path in turn. The size passed, 1048576, is far above the 4096
    // bytes named in the oversized message.
    kyr::test::plant_hostile_file(path, kind, 1 << 20);
    EXPECT_EQ(error(HostConfig{}, {{"KYR_MASTER_KEY_FILE", path.native()}}),
              "Failed to read master key file '" + path.native() + "': " + reason);
  }
}

TEST_F(MasterKeyTest, ChoiceOfSource) {
  // Each source holds a different key (counting bytes, all 0xff, all 0xee), so the loaded bytes
  // tell which source was used.
  const auto env_file = file("env.key", kHex);
  const auto config_file = file("config.key", std::string(64, 'f'));
  HostConfig with_file;
  with_file.master_key_file = config_file;

  // The variable's file wins over the configuration's file and over the hex variable.
  auto both = load_master_key(with_file, Environment({{"KYR_MASTER_KEY_FILE", env_file.native()},
                                                      {"KYR_MASTER_KEY", std::string(64, 'e')}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, sequence_key());
  auto config_only = load_master_key(with_file, Environment({{"KYR_MASTER_KEY", kHex}}));
  ASSERT_TRUE(config_only);
  // One byte is enough: the hex variable's key starts with 0x00.
  EXPECT_EQ((*config_only)[0], 0xff);

  // A failing file is final even when the hex variable holds a valid key.
  const auto missing = dir_.path() / "missing.key";
  EXPECT_EQ(error(HostConfig{}, {{"KYR_MASTER_KEY_FILE", missing.native()}, {"KYR_MASTER_KEY", kHex}}),
            "Failed to read master key file '" + missing.native() + "': No such file or directory");

  // A relative path lies under data_dir, and the messages name the joined path.
  std::filesystem::create_directories(dir_.path() / "keys");
  HostConfig relative;
  relative.data_dir = dir_.path();
  relative.master_key_file = "keys/master.key";
  EXPECT_EQ(error(relative, {}),
            "Failed to read master key file '" + (dir_.path() / "keys/master.key").native() +
                "': No such file or directory");
  // Written only after the failing load above, so the same configuration is seen to fail and then
  // succeed.
  file("keys/master.key", kHex);
  EXPECT_EQ(error(relative, {}), "ok");

  // A value that is not UTF-8 counts as not set.
  EXPECT_EQ(error(HostConfig{}, {{"KYR_MASTER_KEY_FILE", "\xff"}, {"KYR_MASTER_KEY", kHex}}), "ok");

  // No source at all.
  auto none = load_master_key(HostConfig{}, Environment({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "Validation error: No master key configured. Encryption is mandatory.\n\nSet one of:\n--master-key-file "
            "/path/to/master.key\nKYR_MASTER_KEY_FILE=/path/to/master.key\nKYR_MASTER_KEY=<64 hexadecimal digits>\nmaster_key_file = \"master.key\" in "
            "config.toml\n\nGenerate a key with: kyr key generate --output /path/to/master.key\nOr re-run: kyr init "
            "--data-dir /path (auto-generates master.key)");
}

// Module data is encrypted with a key derived from the master key, never the master key.
TEST_F(MasterKeyTest, LocalStoreKeyIsDerivedWithItsOwnLabel) {
  // The expected key is a fixed value, so a change to the label, salt or hash fails here; data
  // encrypted under the earlier key would no longer decrypt.
  auto key = local_store_key(sequence_key());
  ASSERT_TRUE(key);
  // HKDF-SHA-256 with the zero salt and the info "kyr local-store v1".
  EXPECT_EQ(core::hex_encode(*key), "059c456fc735ab0863f353a603fad7a58eb84e07606e39b04be90a623ead8333");
  MasterKey other = sequence_key();
  // Turns the last byte from 0x1f into 0x1e, so one bit at the very end must already change the
  // derived key.
  other[31] ^= 1;
  EXPECT_NE(*local_store_key(other), *key);

  HostConfig config;
  config.data_dir = "/srv/kyr";
  EXPECT_EQ(local_store_dir(config), std::filesystem::path("/srv/kyr/local"));
}

}  // namespace
}  // namespace kyr::host
