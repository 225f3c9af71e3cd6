/*
 * Runs argument lists and environment variables through build_cli and parse_cli and checks the
 * outcome, which is either a Cli with the options or a CliExit with a status and texts for out and
 * err. The environment goes into the definition, so both the fallback values and the help text
 * depend on it. Help and version also arrive as a CliExit, with status 0 and their text in out,
 * while usage errors have status 2 and their text in err. The last tests hand a parsed Cli to
 * apply_cli and check which fields of a HostConfig it replaces.
 */
#include "host/cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kyr::host {
namespace {

using Vars = Environment::Vars;

// Puts the program name in front, as in argv, so that tests list just the options. The variables
// are passed in as a map; by default there are none.
core::ResultOf<Cli, CliExit> parse(std::vector<std::string> args, Vars env = {}) {
  args.insert(args.begin(), "kyr-host");
  const auto def = build_cli(Environment(std::move(env)));
  return parse_cli(def, args);
}

TEST(CliHelpTest, ShortAndLongHelpListEveryOptionWithItsTexts) {
  const auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().status, 0);
  EXPECT_TRUE(short_help.error().err.empty());
  // A reference into short_help, which is a named local and so outlives it.
  const std::string& s = short_help.error().out;
  EXPECT_TRUE(s.starts_with("KYR Host - Orchestrates module runtimes and provides infrastructure\n")) << s;
  EXPECT_NE(s.find("Usage: kyr-host [OPTIONS]"), std::string::npos);

  const auto long_help = parse({"--help"});
  ASSERT_FALSE(long_help);
  EXPECT_EQ(long_help.error().status, 0);
  const std::string& l = long_help.error().out;
  EXPECT_TRUE(l.starts_with("The KYR Host manages module execution environments (WASM, Process, Native) and provides "
                            "core services (MessageBus, Registry, KV Store, Mesh coordination) for building "
                            "distributed applications.\n"))
      << l;

  // Both texts are matched literally. A long text of several lines, such as that of --seeds,
  // therefore has to contain the line breaks and the indentation of its later lines.
  struct Row {
    const char* option;
    const char* short_text;
    const char* long_text;
  };
  // The rows stand in the order in which help prints the options. A new option needs its row at
  // the matching place, or the position checks in the loop below fail.
  const Row rows[] = {
      {"--mode <MODE>", "[DEPRECATED] Host mode - now auto-detected from seeds config",
       "Host mode (DEPRECATED): Mode is now automatically determined. Cluster mode is used if seed nodes are "
       "configured, otherwise standalone."},
      {"--config <PATH>", "TOML configuration file path",
       "Path to TOML configuration file. Settings can be overridden by environment variables and CLI arguments."},
      {"--env-file <PATH>", ".env file path",
       "Path to .env file for environment variables. If not specified, automatically loads from ./.env if present."},
      {"--node-id <NODE_ID>", "Unique node identifier",
       "Unique node identifier (DNS-compatible: lowercase letters, numbers, and hyphens only)"},
      {"--listen-addr <ADDR>", "Listen address (e.g., 0.0.0.0:9000)",
       "Network address and port to bind for incoming connections (e.g., 0.0.0.0:9000)"},
      {"--seeds <SEEDS>", "Seed nodes (node-id@addr:port, comma-separated)",
       "Comma-separated list of seed nodes for cluster discovery.\n"
       "          Format: node-id@address:port (e.g., node-1@127.0.0.1:30001)\n"
       "          For backwards compatibility, plain address:port is also accepted."},
      {"--data-dir <PATH>", "Data directory path",
       "Directory for persistent storage (SQLite databases, module cache, etc.)"},
      {"--log-level <LEVEL>", "Log level", "Logging verbosity: debug (most verbose), info, warn, error (least verbose)"},
      {"--log-format <FORMAT>", "Log format (text or json)",
       "Log output format: text for human-readable, json for structured logging"},
      {"--enable-tls <ENABLE_TLS>", "Enable TLS",
       "Enable TLS encryption for inter-node communication (requires cert, key, and CA paths)"},
      {"--tls-cert-path <PATH>", "TLS certificate path", "Path to TLS certificate file (required when TLS is enabled)"},
      {"--tls-key-path <PATH>", "TLS private key path", "Path to TLS private key file (required when TLS is enabled)"},
      {"--tls-ca-path <PATH>", "CA certificate path",
       "Path to CA certificate for TLS verification (required when TLS is enabled)"},
      {"--tracing-enabled <TRACING_ENABLED>", "Enable tracing", "Enable distributed tracing (OpenTelemetry)"},
      {"--tracing-endpoint <URL>", "Tracing endpoint", "OpenTelemetry collector endpoint (e.g., http://localhost:4317)"},
      {"--test-mode", "Enable test mode",
       "Enable test mode with status file reporting for distributed testing (requires --status-file)"},
      {"--status-file <PATH>", "Status file path",
       "Path to status file for test mode (JSON format, updated every 1 second)"},
      {"--bootstrap", "Bootstrap the Raft cluster",
       "Bootstrap the Raft cluster. Only one node should have this flag. If not specified, the node with the lowest "
       "node-id will bootstrap."},
      {"--master-key-file <PATH>", "Master key file path",
       "Path to the master key file (32 raw bytes or 64 hex characters; a relative path lies under the data "
       "directory). Wins over KYR_MASTER_KEY_FILE, master_key_file in the configuration file and KYR_MASTER_KEY."},
      {"--bootstrap-admin-key <KEY>", "Public key allowed to become the first admin",
       "Ed25519 public key (64 hex characters) of the operator who becomes the first admin when connecting to an "
       "empty trust store. If not specified, an empty trust store makes nobody admin."},
  };
  // Each match must lie beyond the previous one. Starting at 0 is enough, because both help texts
  // begin with a description and not with an option.
  std::size_t last_short = 0;
  std::size_t last_long = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    // Declaration order is the order help lists them in.
    const auto s_at = s.find(std::string("  ") + row.option + " ");
    // The space after the option in the search text keeps "--bootstrap" from matching the start of
    // "--bootstrap-admin-key".
    ASSERT_NE(s_at, std::string::npos);
    EXPECT_GT(s_at, last_short);
    last_short = s_at;
    // The search starts at the option, so an earlier occurrence of the same words does not count.
    // The width of the gap between the two columns is left open.
    EXPECT_NE(s.find(row.short_text, s_at), std::string::npos);
    // Long help is matched as one piece: the option on its own line, then the indented text and a
    // line break. Nothing may follow the text on its last line, so a note such as the variable
    // name has to stand elsewhere.
    const auto l_at = l.find(std::string("  ") + row.option + "\n          " + row.long_text + "\n");
    ASSERT_NE(l_at, std::string::npos) << l;
    EXPECT_GT(l_at, last_long);
    last_long = l_at;
  }
}

TEST(CliHelpTest, HelpNamesTheFallbackVariableAndItsCurrentValue) {
  const auto help = parse({"-h"}, {{"KYR_NODE_ID", "node-7"}});
  ASSERT_FALSE(help);
  // A variable that is set appears with its value after "="; one that is not set, like
  // KYR_DATA_DIR below, appears by name with the bracket closed right behind it.
  EXPECT_NE(help.error().out.find("Unique node identifier [env: KYR_NODE_ID=node-7]"), std::string::npos);
  EXPECT_NE(help.error().out.find("Data directory path [env: KYR_DATA_DIR]"), std::string::npos);
}

TEST(CliHelpTest, VersionPrintsNameAndVersionText) {
  // The version itself is not compared, just the text around it: the "kyr-host v" in front, a "+"
  // somewhere and the line break at the end. A new release thus needs no change here.
  for (const char* flag : {"-V", "--version"}) {
    const auto v = parse({flag});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().status, 0);
    EXPECT_TRUE(v.error().out.starts_with("kyr-host v")) << v.error().out;
    EXPECT_NE(v.error().out.find('+'), std::string::npos);
    EXPECT_TRUE(v.error().out.ends_with("\n"));
  }
}

TEST(CliParseTest, UsageErrorsExitWithStatusTwoAndNameTheProblem) {
  // message is a part of the error text, not the whole, and it also serves as the trace label
  // because the cases have no name.
  struct Case {
    std::vector<std::string> args;
    Vars env;
    const char* message;
  };
  // Several rows sit right at a limit. A following option is not taken as a value, so "--node-id
  // --data-dir d" lacks one. Port 70000 exceeds 65535, and a host name is no socket address.
  // Booleans are the words true and false, not 1 or yes. The byte 0xff cannot occur in UTF-8. A
  // key of 63 hex digits is one short, while 64 times 'z' has the right length but no hex digits.
  // Values from variables go through the same checks, and the error then names the variable.
  const Case cases[] = {
      {{"--bogus"}, {}, "unexpected argument '--bogus' found"},
      {{"-x"}, {}, "unexpected argument '-x' found"},
      {{"positional"}, {}, "unexpected argument 'positional' found"},
      {{"--enable-tls"}, {}, "a value is required for '--enable-tls <ENABLE_TLS>'"},
      {{"--node-id", "--data-dir", "d"}, {}, "a value is required for '--node-id <NODE_ID>'"},
      {{"--enable-tls", "yes"}, {}, "invalid value 'yes' for '--enable-tls <ENABLE_TLS>': possible values: true, false"},
      {{"--tracing-enabled=1"}, {}, "possible values: true, false"},
      {{"--mode", "Mesh"}, {}, "invalid value 'Mesh' for '--mode <MODE>': possible values: standalone, mesh"},
      {{"--listen-addr", "localhost:7000"}, {}, "invalid socket address syntax"},
      {{"--listen-addr", "127.0.0.1"}, {}, "invalid socket address syntax"},
      {{"--listen-addr", "[::1]:70000"}, {}, "invalid socket address syntax"},
      {{"--test-mode=true"}, {}, "unexpected value 'true' for '--test-mode'"},
      {{"--node-id", "a", "--node-id", "b"}, {}, "'--node-id <NODE_ID>' cannot be used multiple times"},
      {{}, {{"KYR_ENABLE_TLS", "1"}}, "invalid value '1' for '--enable-tls <ENABLE_TLS>' (from environment variable "
                                      "KYR_ENABLE_TLS)"},
      {{}, {{"KYR_LISTEN_ADDR", "node-3:7000"}}, "(from environment variable KYR_LISTEN_ADDR)"},
      {{}, {{"KYR_MODE", "cluster"}}, "possible values: standalone, mesh"},
      {{}, {{"KYR_BOOTSTRAP", "yes"}}, "invalid value 'yes' for '--bootstrap'"},
      {{"--node-id", "\xff"}, {}, "invalid UTF-8"},
      {{"--master-key-file", "k\xff"}, {}, "invalid UTF-8"},
      {{"--master-key-file"}, {}, "a value is required for '--master-key-file <PATH>'"},
      {{"--bootstrap-admin-key", std::string(63, 'a')}, {},
       "for '--bootstrap-admin-key <KEY>': expected 64 hexadecimal characters (an Ed25519 public key)"},
      {{}, {{"KYR_BOOTSTRAP_ADMIN_KEY", std::string(64, 'z')}}, "(from environment variable KYR_BOOTSTRAP_ADMIN_KEY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = parse(c.args, c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 2);
    // A usage error leaves out empty, so a caller that reads standard output does not take the
    // message for a result.
    EXPECT_TRUE(r.error().out.empty());
    EXPECT_TRUE(r.error().err.starts_with("error: ")) << r.error().err;
    EXPECT_NE(r.error().err.find(c.message), std::string::npos) << r.error().err;
  }
}

TEST(CliParseTest, ValuesFlagsAndFallbacks) {
  // Nothing given: every field absent or false.
  auto none = parse({});
  ASSERT_TRUE(none);
  // Comparing with a default Cli checks the fields together, without naming them one by one.
  EXPECT_EQ(*none, Cli{});

  auto r = parse({"--seeds", "a@1.2.3.4:1,b@1.2.3.5:2", "--seeds=c", "--listen-addr", "[::1]:7000", "--enable-tls",
                  "false", "--mode=mesh", "--test-mode", "--data-dir", "/srv/x", "--bootstrap"});
  ASSERT_TRUE(r) << r.error().err;
  // --seeds may be repeated, unlike --node-id: the first use gives two pieces at the comma, the
  // second adds "c", and the order of the command line is kept.
  EXPECT_EQ(r->seeds, (std::vector<std::string>{"a@1.2.3.4:1", "b@1.2.3.5:2", "c"}));
  EXPECT_EQ(r->listen_addr->to_string(), "[::1]:7000");
  // This option takes a value, so false can be given explicitly, separate from leaving the option
  // out. --test-mode and --bootstrap are bare flags and can only be switched on from the command
  // line.
  EXPECT_EQ(r->enable_tls, false);
  EXPECT_EQ(r->mode, HostMode::mesh);
  EXPECT_TRUE(r->test_mode);
  EXPECT_FALSE(r->status_file);  // --test-mode alone is accepted
  EXPECT_TRUE(r->bootstrap);
  EXPECT_EQ(r->data_dir, std::filesystem::path("/srv/x"));

  // Fall-backs, checked like the options; the command line wins; empty counts as unset.
  auto env = parse({"--node-id", "from-cli"}, {{"KYR_NODE_ID", "from-env"},
                                               {"KYR_SEEDS", "s1, s2"},
                                               {"KYR_LISTEN_ADDR", "0.0.0.0:9000"},
                                               {"KYR_TRACING_ENABLED", "true"},
                                               {"KYR_BOOTSTRAP", "false"},
                                               {"KYR_LOG_LEVEL", ""}});
  ASSERT_TRUE(env) << env.error().err;
  EXPECT_EQ(env->node_id, "from-cli");
  // The list is split at the comma and nothing is trimmed, so "s1, s2" leaves a space at the start
  // of the second seed.
  EXPECT_EQ(env->seeds, (std::vector<std::string>{"s1", " s2"}));  // pieces unchanged
  EXPECT_EQ(env->listen_addr->to_string(), "0.0.0.0:9000");
  EXPECT_EQ(env->tracing_enabled, true);
  // The variable of a bare flag does take a value: "false" is valid here and leaves the flag off,
  // although the command line refuses a form like --test-mode=true.
  EXPECT_FALSE(env->bootstrap);
  EXPECT_FALSE(env->log_level);
  auto boot = parse({}, {{"KYR_BOOTSTRAP", "true"}});
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->bootstrap);

  // The key file option has no fall-back: the key loader reads KYR_MASTER_KEY_FILE itself.
  auto key = parse({"--master-key-file=keys/m.key"}, {{"KYR_MASTER_KEY_FILE", "other.key"}});
  ASSERT_TRUE(key) << key.error().err;
  // The relative path is kept as written; parsing does not join it to the data directory.
  EXPECT_EQ(key->master_key_file, std::filesystem::path("keys/m.key"));
  EXPECT_FALSE(parse({}, {{"KYR_MASTER_KEY_FILE", "other.key"}})->master_key_file);

  // The bootstrap key: option over variable, kept lower-case, applied to the configuration.
  const std::string upper(64, 'A');
  auto admin = parse({"--bootstrap-admin-key", upper}, {{"KYR_BOOTSTRAP_ADMIN_KEY", std::string(64, 'b')}});
  ASSERT_TRUE(admin) << admin.error().err;
  // 64 times 'A' is valid hexadecimal and comes out as 64 times 'a'. The 'b' key from the variable
  // loses to the option.
  EXPECT_EQ(admin->bootstrap_admin_key, std::string(64, 'a'));
  EXPECT_EQ(parse({}, {{"KYR_BOOTSTRAP_ADMIN_KEY", std::string(64, 'b')}})->bootstrap_admin_key, std::string(64, 'b'));
  HostConfig config;
  EXPECT_FALSE(config.bootstrap_admin_key);  // unset by default
  // The key travels through the Cli into a configuration that had none, still in lower case.
  apply_cli(config, *admin);
  EXPECT_EQ(config.bootstrap_admin_key, std::string(64, 'a'));
}

TEST(CliApplyTest, PresentOptionsReplaceFieldsButEmptySeedsAndFalseFlagsDoNot) {
  // The starting values are chosen to differ from what the options below would bring, so that both
  // a wrong overwrite and a missing one become visible.
  HostConfig config;
  config.seeds = std::vector<std::string>{"toml-seed"};
  config.bootstrap = false;
  config.test_mode = true;
  config.enable_tls = true;

  // The empty --seeds is accepted by the parser; it is apply_cli that treats it as no list and
  // keeps the one already configured.
  auto empty_seeds = parse({"--seeds", "", "--enable-tls", "false", "--data-dir", "/srv/node"});
  ASSERT_TRUE(empty_seeds) << empty_seeds.error().err;
  apply_cli(config, *empty_seeds);
  EXPECT_EQ(config.seeds, std::vector<std::string>{"toml-seed"});
  // An option with a value replaces the field even when that value is false, which a flag left out
  // cannot do.
  EXPECT_FALSE(config.enable_tls);
  EXPECT_EQ(config.bootstrap, false);  // the flag absent cannot set it
  EXPECT_TRUE(config.test_mode);       // nor clear test mode
  EXPECT_EQ(config.data_dir, std::filesystem::path("/srv/node"));
  // No option names the PID file. It follows the data directory, so changing data_dir moves it to
  // kyr.pid below /srv/node.
  EXPECT_EQ(config.pid_file, std::filesystem::path("/srv/node/kyr.pid"));

  // Applied to the same configuration as before, so this starts from the values left by the first
  // call.
  auto flags = parse({"--bootstrap", "--seeds", "n@1.1.1.1:1"});
  ASSERT_TRUE(flags);
  apply_cli(config, *flags);
  EXPECT_EQ(config.bootstrap, true);
  // The new list replaces the old one and is not appended to it: "toml-seed" is gone.
  EXPECT_EQ(config.seeds, std::vector<std::string>{"n@1.1.1.1:1"});
}

}  // namespace
}  // namespace kyr::host
