/*
 * Runs the RBAC bootstrap of a new host against throwaway installations and checks its console
 * text, its result and the files it leaves. FreshInstall holds the temporary home, the data
 * directory and the config. Its run method feeds them to bootstrap_rbac and collects the console
 * output, so a test arranges files first, runs, then inspects. Fixture files cover the shapes of
 * an identity, and the other tests cover skipped starts, a second start, failures and the parsing
 * of key text.
 */
#include "host/startup/rbac_bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "core/common/files.hpp"
#include "core/rbac/trust_store.hpp"
#include "support/fixture_files.hpp"
#include "host/host_error.hpp"
#include "support/test_paths.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference also check the mode or the path.
std::string rbac_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void rbac_test_write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Gives 0 for a missing file, which matches none of the expected modes. The mask drops the file
// type and keeps the permission and set-ID bits.
unsigned rbac_test_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as an empty one matches at every
  // position and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A fresh installation: a home directory and a data directory that does not exist yet.
struct FreshInstall {
  // Declared before home, which is built from its path; members are initialised in declaration
  // order.
  core::TempDir tmp = std::move(*core::TempDir::create());
  fs::path home = tmp.path() / "home";
  // Shared by all runs of one installation. The bootstrap fills in the trust store and audit log
  // paths when they are unset, so a second run starts with the paths of the first.
  HostConfig config;
  std::string console;

  FreshInstall() {
    // Only the home side is made. The data directory stays missing so that a run has to create it.
    fs::create_directories(home / ".kyr");
    config.data_dir = tmp.path() / "data";
  }
  fs::path identity() const { return home / ".kyr" / "identity.pub"; }
  fs::path trust_store() const { return config.data_dir / "trust_store.toml"; }
  fs::path audit_log() const { return config.data_dir / "audit.jsonl"; }

  // Passes HOME in an Environment built here, so the variables of the test process play no part.
  // The argument replaces the temporary home, and an empty string stands for HOME being set but
  // empty.
  core::ResultOf<void, EnvConfigError> run(std::optional<std::string> home_var = std::nullopt) {
    Environment::Vars vars;
    vars.emplace_back("HOME", home_var.value_or(home.native()));
    // The bootstrap writes its messages to a C stream, so an unnamed temporary file takes the
    // place of stderr and is read back afterwards.
    std::FILE* err = std::tmpfile();
    auto result = bootstrap_rbac(config, Environment(std::move(vars)), err);
    // Going back to the start also makes it legal to switch this stream from writing to reading.
    std::rewind(err);
    // Keeps just the latest run, so a second run that prints nothing leaves an empty console.
    console.clear();
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) console.append(buf, n);
    std::fclose(err);
    return result;
  }
};

// Printed before any step that can fail, so the failure tests look for it at the start of the
// console, while a skipped bootstrap prints nothing at all.
constexpr std::string_view kFreshLine = "✓ Fresh installation detected - bootstrapping RBAC...\n";
// The advice must work while the host runs, when the store only changes through an
// Admin's session: a restart, or an offline edit naming the data directory.
std::string no_identity_text(const fs::path& data_dir) {
  return "⚠ No operator identity found at ~/.kyr/identity.pub\n"
         "  The trust store will be created once an identity is available.\n"
         "  To bootstrap manually:\n"
         "    1. Run: kyr identity init\n"
         "    2. Restart the host: while no operator is trusted it makes that identity Admin\n"
         "  Or, with the host stopped: kyr trust add $(kyr identity show --format hex) --role admin --data-dir " +
         data_dir.native() +
         "\n"
         "  Or mount a pre-seeded trust_store.toml into the data directory.\n"
         "\n";
}

// Console, result and trust store of a first run with the given identity file, with
// the temporary directory and the clock's readings masked.
std::string identity_outcome(const fs::path& fixture) {
  FreshInstall install;
  fs::copy_file(fixture, install.identity());
  const auto result = install.run();

  std::string out = "console:\n" + install.console;
  out += result ? std::string("result: ok\n")
                : "result: " + HostError::config_error(result.error()).to_string() + "\n";
  // The audit log must exist with this mode whatever the identity turned out to be, even when the
  // result is an error. EXPECT is used throughout because ASSERT needs a function returning void.
  EXPECT_EQ(rbac_test_mode(install.audit_log()), 0600U);
  if (core::path_exists(install.trust_store())) {
    const std::string text = rbac_test_read(install.trust_store());
    EXPECT_EQ(rbac_test_mode(install.trust_store()), 0600U);
    // No temporary file may stay behind once the store is in place.
    EXPECT_FALSE(core::path_exists(core::rbac::TrustStore::temp_path_for(install.trust_store())));
    // Both timestamps come from one reading of the clock.
    std::smatch m;
    // The class [^] matches line breaks too, so the pattern spans from the header comment to the
    // operator entry. The groups are date and time of the header, date and time of added_at, and
    // an optional fraction of a second.
    const std::regex stamps(R"(run: (\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC\n[^]*added_at = "(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d+)?\+00:00")");
    EXPECT_TRUE(std::regex_search(text, m, stamps)) << text;
    // A match has 6 entries, the whole and five groups, even when the fraction is absent; a failed
    // search leaves none. The check keeps the comparisons from reading groups that don't exist.
    if (m.size() == 6) {
      EXPECT_EQ(m[1].str(), m[3].str());
      EXPECT_EQ(m[2].str(), m[4].str());
    }
    // The services' trust store reads it back with the key as the handshake gives it.
    const auto store = core::rbac::TrustStore::load(install.trust_store());
    EXPECT_TRUE(store);
    if (store) {
      const auto ops = store->list_operators();
      EXPECT_EQ(ops.size(), 1U);
      if (!ops.empty()) {
        EXPECT_EQ(ops[0].role, core::Role::Admin);
        // Looks the operator up by the key the store itself lists, so the list and the lookup must
        // agree on how a key is written.
        EXPECT_EQ(store->get_role(ops[0].public_key), core::Role::Admin);
      }
    }
    // The header stamp has a space between date and time, while added_at has a T and an offset,
    // hence two separate masks.
    std::string masked = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)"), "<now> UTC");
    masked = std::regex_replace(masked, std::regex(R"(added_at = "[^"]*")"), "added_at = \"<now>\"");
    out += "trust_store.toml:\n" + masked;
  } else {
    out += "no trust store\n";
  }
  // The temporary path differs on each run, so it is masked last, over console, error text and
  // store alike.
  return replace_all(out, install.tmp.path().native(), "$TMP");
}

TEST(RbacBootstrap, IdentityFilesGiveTheirConsoleAndTrustStore) {
  const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "host" / "identity";
  // The lower bound keeps the test from passing when the fixture directory is empty or has lost
  // files.
  EXPECT_GE(test::check_fixture_files(dir, ".pub", identity_outcome), 9U);
}

TEST(RbacBootstrap, SkipsWhatIsNotAFreshInstallation) {
  {
    SCOPED_TRACE("RBAC disabled");
    FreshInstall install;
    // With the switch off nothing may be touched: no output, no paths filled in and no data
    // directory.
    install.config.enable_rbac = false;
    ASSERT_TRUE(install.run());
    EXPECT_EQ(install.console, "");
    EXPECT_FALSE(install.config.trust_store_path.has_value());
    EXPECT_FALSE(install.config.audit_log_path.has_value());
    EXPECT_FALSE(core::path_exists(install.config.data_dir));
  }
  {
    SCOPED_TRACE("a trust store exists, the audit log does not");
    FreshInstall install;
    fs::create_directories(install.config.data_dir);
    // The content can't be parsed, yet the file must count as an existing installation and stay
    // byte for byte as it is.
    rbac_test_write(install.trust_store(), "not even TOML");
    // A usable identity is present, so a lack of one can't be the reason why nothing happens.
    rbac_test_write(install.identity(), std::string(64, 'a'));
    ASSERT_TRUE(install.run());
    EXPECT_EQ(install.console, "");
    // The default paths are filled in even though the bootstrap itself is skipped.
    EXPECT_EQ(install.config.trust_store_path, install.trust_store());
    EXPECT_EQ(install.config.audit_log_path, install.audit_log());
    EXPECT_EQ(rbac_test_read(install.trust_store()), "not even TOML");
    EXPECT_FALSE(core::path_exists(install.audit_log()));
  }
  {
    SCOPED_TRACE("configured paths, data directory and audit log present, no identity");
    FreshInstall install;
    // The directory exists already, so the expected console has no line about creating it.
    fs::create_directories(install.config.data_dir);
    const fs::path audit = install.tmp.path() / "my-audit.jsonl";
    rbac_test_write(audit, "{\"kept\":true}\n");
    ::chmod(audit.c_str(), 0640);
    install.config.audit_log_path = audit;
    install.config.trust_store_path = install.tmp.path() / "store.toml";
    ASSERT_TRUE(install.run());
    EXPECT_EQ(install.console, std::string(kFreshLine) + no_identity_text(install.config.data_dir));
    // An existing audit log keeps both its content and its mode; 0600 applies only to a log made
    // by the bootstrap.
    EXPECT_EQ(rbac_test_read(audit), "{\"kept\":true}\n");
    EXPECT_EQ(rbac_test_mode(audit), 0640U);
    EXPECT_FALSE(core::path_exists(install.tmp.path() / "store.toml"));
    // With a path configured, nothing may appear at the default place as well.
    EXPECT_FALSE(core::path_exists(install.audit_log()));
  }
  {
    SCOPED_TRACE("fresh data directory, no identity");
    FreshInstall install;
    ASSERT_TRUE(install.run());
    EXPECT_EQ(install.console, std::string(kFreshLine) + "✓ Created data directory: " +
                                   install.config.data_dir.native() + "\n" + no_identity_text(install.config.data_dir));
    // An absent file would read as empty too; the mode check on the next line proves that the log
    // was created.
    EXPECT_EQ(rbac_test_read(install.audit_log()), "");
    EXPECT_EQ(rbac_test_mode(install.audit_log()), 0600U);
    EXPECT_FALSE(core::path_exists(install.trust_store()));
  }
}

// A start without an identity leaves a store that trusts nobody; the next start, with
// the identity made, must still bootstrap it. A store naming an operator is kept.
TEST(RbacBootstrap, StoreWithoutOperatorsCountsAsFresh) {
  FreshInstall install;
  fs::create_directories(install.config.data_dir);
  // Opening a path without a file creates a store that lists no operators, the state a start
  // without an identity leaves.
  ASSERT_TRUE(core::rbac::TrustStore::open(install.trust_store()));
  ASSERT_TRUE(core::path_exists(install.trust_store()));
  rbac_test_write(install.identity(), std::string(64, 'b'));
  ASSERT_TRUE(install.run());
  EXPECT_TRUE(install.console.starts_with(kFreshLine)) << install.console;
  auto store = core::rbac::TrustStore::load(install.trust_store());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->list_operators().size(), 1U);
  EXPECT_EQ(store->get_role(std::string(64, 'b')), core::Role::Admin);

  // Now it names an operator: a different identity changes nothing.
  rbac_test_write(install.identity(), std::string(64, 'c'));
  // The same installation runs again, now with a store that names the b key. The console must stay
  // empty, and the c key must not be added or put in its place.
  ASSERT_TRUE(install.run());
  EXPECT_EQ(install.console, "");
  store = core::rbac::TrustStore::load(install.trust_store());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->list_operators().size(), 1U);
  EXPECT_FALSE(store->get_role(std::string(64, 'c')).has_value());
}

TEST(RbacBootstrap, EmptyHomeFallsBackToThePasswordDatabase) {
  FreshInstall install;
  // The result depends on the account running the test, whose real home may or may not hold a
  // usable identity, so success is not required. The config still names the temporary data
  // directory.
  const auto result = install.run(std::string());
  // Whatever that home holds, it was found.
  if (!result) {
    EXPECT_NE(result.error().text(), "Could not find home directory");
  }
}

TEST(RbacBootstrap, FailuresEndStartUpWithTheirText) {
  struct Case {
    std::string name;
    // Applied to a new installation for each row. The expected text is a function as well, because
    // it contains paths that are known only once that installation exists.
    std::function<void(FreshInstall&)> arrange;
    std::function<std::string(const FreshInstall&)> text;
  };
  // The rows follow the order of the bootstrap: data directory, audit log, identity, trust store.
  // Each spoils one step and leaves the earlier ones working, so the message must come from that
  // step.
  const Case cases[] = {
      {"data directory under a file",
       [](FreshInstall& i) {
         rbac_test_write(i.tmp.path() / "file", "");
         i.config.data_dir = i.tmp.path() / "file" / "data";
       },
       [](const FreshInstall& i) {
         return "Failed to create data directory " + i.config.data_dir.native() + ": Not a directory";
       }},
      {"audit log in a missing directory",
       [](FreshInstall& i) { i.config.audit_log_path = i.tmp.path() / "nowhere" / "audit.jsonl"; },
       [](const FreshInstall& i) {
         return "Failed to create audit log " + (i.tmp.path() / "nowhere" / "audit.jsonl").native() +
                ": No such file or directory";
       }},
      {"identity is a directory", [](FreshInstall& i) { fs::create_directory(i.identity()); },
       [](const FreshInstall& i) { return "Failed to read identity from " + i.identity().native() + ": Is a directory"; }},
      {"identity too large",
       [](FreshInstall& i) { rbac_test_write(i.identity(), std::string(kMaxIdentityFileSize + 1, 'a')); },
       [](const FreshInstall& i) {
         return "Failed to read identity from " + i.identity().native() + ": file is larger than 65536 bytes";
       }},
      {"identity not UTF-8", [](FreshInstall& i) { rbac_test_write(i.identity(), "\xFF\xFE"); },
       [](const FreshInstall& i) {
         return "Failed to read identity from " + i.identity().native() + ": stream did not contain valid UTF-8";
       }},
      {"trust store in a missing directory",
       [](FreshInstall& i) {
         // A valid key is needed to get as far as writing the store; without an identity the run
         // would end in advice, not in an error.
         rbac_test_write(i.identity(), std::string(64, 'A'));
         i.config.trust_store_path = i.tmp.path() / "nowhere" / "trust_store.toml";
       },
       [](const FreshInstall& i) {
         return "Failed to write trust store " + (i.tmp.path() / "nowhere" / "trust_store.toml").native() +
                ": No such file or directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshInstall install;
    c.arrange(install);
    const auto result = install.run();
    ASSERT_FALSE(result);
    // Each failure reaches the caller as a validation error, whichever file caused it.
    EXPECT_EQ(result.error().kind(), EnvConfigError::Kind::Validation);
    EXPECT_EQ(result.error().text(), c.text(install));
    EXPECT_TRUE(install.console.starts_with(kFreshLine)) << install.console;
  }
}

TEST(RbacBootstrap, KeyLinesOfArmouredText) {
  // Serves only to fill in the messages; the function is given the text and does not need the file
  // to exist.
  const fs::path path = "/home/op/.kyr/identity.pub";
  struct Case {
    std::string text;
    // Holds the hex key or the start of the error. The comparison is by prefix, so the decoder's
    // own wording can be left out, as in the row with AAE.
    std::string key_or_error;
  };
  // AAEC decodes to the bytes 00 01 02, hence 000102. After the marker, blank lines, Type: and
  // Created: lines and lines starting with five hyphens are passed over; four hyphens are not
  // enough, so that line is taken as the key and fails on symbol 45. Text whose marker is one
  // hyphen short is not armoured and comes back trimmed, as abc does: judging whether it is a key
  // is left to is_valid_identity_key.
  const Case cases[] = {
      {"-----BEGIN KYR PUBLIC KEY-----\nAAEC\n", "000102"},
      {"-----BEGIN KYR PUBLIC KEY-----\n\t\r\n  AAEC  \r\n", "000102"},
      // The marker may stand anywhere; the first other line is the key line.
      {"x -----BEGIN KYR PUBLIC KEY----- y\nAAEC\n", "Failed to decode base64 public key: Invalid symbol 32, offset 1."},
      {"-----BEGIN KYR PUBLIC KEY-----\nType:\nCreated:\n-----x\nAA==\n-----END", "00"},
      {"-----BEGIN KYR PUBLIC KEY-----\n----\nAA==\n", "Failed to decode base64 public key: Invalid symbol 45, offset 0."},
      {"-----BEGIN KYR PUBLIC KEY-----", "No base64 public key found in /home/op/.kyr/identity.pub"},
      {"-----BEGIN KYR PUBLIC KEY-----\nAAE\n", "Failed to decode base64 public key: "},
      {"  abc \n", "abc"},
      {"-----BEGIN KYR PUBLIC KEY----\nAAEC\n", "-----BEGIN KYR PUBLIC KEY----\nAAEC"},
  };
  for (const auto& c : cases) {
    const auto key = identity_key_text(c.text, path);
    const std::string got = key ? *key : key.error();
    EXPECT_TRUE(got.starts_with(c.key_or_error)) << c.text << " gave " << got;
  }
  // A key is exactly 64 hex digits in either case. The refused ones are a digit short, or have the
  // right length but end in G.
  EXPECT_TRUE(is_valid_identity_key(std::string(32, 'A') + std::string(32, 'f')));
  EXPECT_FALSE(is_valid_identity_key(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_identity_key(std::string(63, 'a') + "G"));
}

}  // namespace
}  // namespace kyr::host
