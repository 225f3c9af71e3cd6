/*
 * Prepares role-based access on a host whose trust store names no operator yet, by making the
 * local identity the first Admin. bootstrap_rbac fills in the default paths, returns early if the
 * store is already in use, and otherwise goes on to the data directory, the audit log, the
 * identity file and last the trust store. The store is written at the very end, so a start that
 * stops at an earlier step leaves it without operators and the next start tries again. Problems
 * the operator can mend later are printed and count as success; failures of the system are
 * returned as errors.
 */
#include "host/startup/rbac_bootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/common/home_directory.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/rfc3339.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/types/operator_entry.hpp"
#include "core/types/operator_entry_toml.hpp"
#include "host/startup/bounded_file.hpp"

namespace kyr::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArmourBegin = "-----BEGIN KYR PUBLIC KEY-----";
constexpr std::string_view kBlanks = " \t\n\r\f\v";

// The result is a view into the argument, so it is valid only as long as the text it was cut from.
// Text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// A null stream silences all messages. Each one is flushed at once, so it is visible even if
// start-up ends right after it.
void say(std::FILE* err, std::string_view text) {
  if (err == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

core::ResultOf<void, EnvConfigError> refuse(std::string text) {
  return core::fail(EnvConfigError::validation(std::move(text)));
}

std::string os_error(std::error_code code) { return code.message(); }

// HOME when set and not empty; else the password database's entry for the real user.
std::optional<fs::path> home_directory(const Environment& env) {
  const auto home = env.raw("HOME");
  return core::home_directory(home ? std::optional<std::string_view>(*home) : std::nullopt);
}

// "2025-01-31 14:05:09 UTC"
std::string console_time(core::UtcNanos now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // std::tm counts years from 1900 and months from 0, so January 2025 arrives as 125 and 0.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

core::ResultOf<std::string, std::string> trust_store_text(const std::string& key, core::UtcNanos now) {
  const core::OperatorEntry entry{
      .public_key = key,
      .role = core::Role::Admin,
      .comment = "Auto-bootstrapped from ~/.kyr/identity.pub",
      .added_at = core::format_rfc3339(now, core::UtcOffsetForm::PlusZero),
      .added_by = "system",
  };
  auto body = core::serialize_operator_entry_toml(entry);
  if (!body) return core::fail(body.error().to_string());
  // The [[operators]] line is put in front here, so the body has to be the keys of one entry and
  // nothing else.
  return fmt::format("# Kyr Operator Trust Store\n# Auto-generated on first run: {}\n\n[[operators]]\n{}\n",
                     console_time(now), *body);
}

// Creates the file empty when missing; an existing file keeps its content.
std::error_code create_audit_log(const fs::path& path) {
  // Private from the start: the audit log records who did what.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  // O_NOFOLLOW makes a symbolic link at this path an error, and O_NONBLOCK makes a FIFO without a
  // reader fail at once instead of holding up start-up. The 0600 mode applies only when the file
  // is created; an existing one keeps its mode.
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  return {};
}

// A store that names no operator (an earlier start found no identity, or failed after
// creating it) trusts nobody, so a start finds it as fresh. One that cannot be read is
// left alone.
bool lists_no_operator(const fs::path& path) {
  auto store = core::rbac::TrustStore::load(path);
  // A store that fails to load gives false here, the same as one with operators, so bootstrap_rbac
  // does not overwrite it.
  return store && store->list_operators().empty();
}

}  // namespace

// 64 hexadecimal characters stand for 32 bytes. Both cases are accepted here; bootstrap_rbac
// lowers the letters afterwards.
bool is_valid_identity_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

core::ResultOf<std::string, std::string> identity_key_text(std::string_view text, const fs::path& path) {
  // Without the armour line the file is taken to hold the key as hex and is only trimmed. Nothing
  // is checked here, so the caller must still pass the result to is_valid_identity_key.
  if (text.find(kArmourBegin) == std::string_view::npos) return std::string(trim(text));

  std::optional<std::string_view> key_line;
  std::string_view rest = text;
  // Takes the first line that is neither blank nor a marker or header line, so the base64 key has
  // to stand on one line.
  while (!key_line) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool marker = line.starts_with("-----") || line.starts_with("Type:") || line.starts_with("Created:");
    if (!trim(line).empty() && !marker) key_line = line;
    // The last line has no newline after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed from `rest`, and a file without a key line would keep the loop running for
    // ever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!key_line) return core::fail(fmt::format("No base64 public key found in {}", path.native()));

  auto bytes = core::base64_decode(trim(*key_line));
  if (!bytes) return core::fail(fmt::format("Failed to decode base64 public key: {}", bytes.error().to_string()));
  // Both file forms end up as hex text. The length is not checked here: 32 bytes give the 64
  // characters the caller wants, while 33 would give 66 and be turned down there.
  return core::hex_encode(*bytes);
}

core::ResultOf<void, EnvConfigError> bootstrap_rbac(HostConfig& config, const Environment& env, std::FILE* err) {
  if (!config.enable_rbac) return {};
  // Filled in before the early return below, so that with RBAC enabled the caller finds both paths
  // set whether or not anything is bootstrapped. The references taken next point into `config`, so
  // these two fields must not be assigned again further down.
  if (!config.trust_store_path) config.trust_store_path = config.data_dir / "trust_store.toml";
  if (!config.audit_log_path) config.audit_log_path = config.data_dir / "audit.jsonl";
  const fs::path& trust_store = *config.trust_store_path;
  const fs::path& audit_log = *config.audit_log_path;

  // A missing store and one without operators both go on. A store with operators, or one that
  // cannot be loaded, ends here, before the directory or the audit log is touched.
  if (core::path_exists(trust_store) && !lists_no_operator(trust_store)) return {};
  say(err, "✓ Fresh installation detected - bootstrapping RBAC...\n");

  // Has to come before the audit log, because opening a file does not create its parent
  // directories and both default paths lie in this one.
  if (!core::path_exists(config.data_dir)) {
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    if (ec) return refuse(fmt::format("Failed to create data directory {}: {}", config.data_dir.native(), os_error(ec)));
    say(err, fmt::format("✓ Created data directory: {}\n", config.data_dir.native()));
  }

  // Done before the identity is looked for, so the audit log exists even when the start finds no
  // operator to trust.
  if (auto ec = create_audit_log(audit_log)) {
    return refuse(fmt::format("Failed to create audit log {}: {}", audit_log.native(), os_error(ec)));
  }

  const auto home = home_directory(env);
  if (!home) return refuse("Could not find home directory");

  const fs::path identity = *home / ".kyr" / "identity.pub";
  if (!core::path_exists(identity)) {
    // While the host runs the store only changes through an Admin's session, and there
    // is none yet: the advice is the next start, which finds a store without operators
    // as fresh, or an edit of the file with the host stopped.
    say(err,
        "⚠ No operator identity found at ~/.kyr/identity.pub\n"
        "  The trust store will be created once an identity is available.\n"
        "  To bootstrap manually:\n"
        "    1. Run: kyr identity init\n"
        "    2. Restart the host: while no operator is trusted it makes that identity Admin\n");
    say(err, fmt::format("  Or, with the host stopped: kyr trust add $(kyr identity show --format hex) --role admin "
                         "--data-dir {}\n",
                         config.data_dir.native()));
    say(err,
        "  Or mount a pre-seeded trust_store.toml into the data directory.\n"
        "\n");
    // Success without a trusted operator: the host may start, and no store is written, so the next
    // start comes this way again.
    return {};
  }

  auto text = read_text_file_bounded(identity, kMaxIdentityFileSize);
  // A file that exists but cannot be read stops the bootstrap with an error, unlike a missing one.
  if (!text) return refuse(fmt::format("Failed to read identity from {}: {}", identity.native(), text.error()));

  auto key = identity_key_text(*text, identity);
  if (!key) return refuse(std::move(key.error()));

  if (!is_valid_identity_key(*key)) {
    say(err, fmt::format("⚠ Invalid public key format in {}\n", identity.native()));
    say(err, fmt::format("  Expected 64 hex characters, got: {} characters\n", key->size()));
    say(err, "  Run 'kyr identity init' to regenerate\n");
    // A malformed key is only reported, and nothing has been written to the store, so a corrected
    // file is picked up at the next start.
    return {};
  }

  // The admin handshake compares keys in lower case.
  for (char& c : *key) {
    // The check above leaves only hex characters, so A to F are the only letters to change: 'C' -
    // 'A' + 'a' is 'c'.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  // Read once, so the time in the file's heading and the entry's added_at are the same moment.
  const core::UtcNanos now = core::utc_now();
  auto content = trust_store_text(*key, now);
  if (!content) return refuse(fmt::format("Failed to write trust store {}: {}", trust_store.native(), content.error()));
  // Written as the trust store saves itself: private, and never seen half-written.
  auto written = core::write_file_atomic(
      trust_store, *content, {.temp_path = core::rbac::TrustStore::temp_path_for(trust_store), .mode = 0600, .unique_temp = true});
  // The success lines below come after this test, so the operator is told of an Admin only once
  // the store is in place.
  if (!written) {
    return refuse(
        fmt::format("Failed to write trust store {}: {}", trust_store.native(), written.error().code().message()));
  }

  say(err, "✓ Bootstrapped trust store with your identity as Admin\n");
  say(err, fmt::format("  Public key: {}\n", *key));
  say(err, fmt::format("  Trust store: {}\n", trust_store.native()));
  say(err, "\n");
  return {};
}

}  // namespace kyr::host
