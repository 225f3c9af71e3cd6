/*
 * Turns one command line into one operator action and an exit status. run_kyr declares the
 * commands, checks the leading words itself for clearer errors, lets the parser read its share and
 * then calls the function of the chosen command. An Invocation carries the streams, the
 * environment and the global options to these functions. Commands that need the host open an
 * OperatorSession on the data directory; the trust commands can fall back to the trust store file.
 * Arguments after an admin method bypass the parser and are read after it, so they can still
 * change the global options.
 */
#include "cli/kyr_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/admin_args.hpp"
#include "cli/bundle_tool.hpp"
#include "cli/cluster_commands.hpp"
#include "cli/did_you_mean.hpp"
#include "cli/identity.hpp"
#include "cli/key_file.hpp"
#include "cli/mesh_certs.hpp"
#include "cli/module_commands.hpp"
#include "cli/module_log.hpp"
#include "cli/offline_trust.hpp"
#include "cli/operator_session.hpp"
#include "cli/reply_format.hpp"
#include "core/common/home_directory.hpp"
#include "core/formats/encoding.hpp"
#include "core/mesh/tls/mesh_certificates.hpp"
#include "host/host_main.hpp"
#include "host/version.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One parsed command line and the streams it talks to.
struct Invocation {
  // The references are borrowed from the arguments of run_kyr, so an Invocation must not outlive
  // that call.
  std::ostream& out;
  std::ostream& err;
  const KyrEnvironment& env;
  // Bound to the parser's --data-dir options and also written by take_global_options. Empty means
  // that the option was not given.
  std::string data_dir_option;
  bool json_output = false;
  // The word right after `--json` when it is no option: meant as a value of it, mostly.
  std::optional<std::string> word_after_json;

  // The option wins over the environment, and "data" in the working directory comes last. It is
  // worked out afresh on each call, so a --data-dir found after an admin method still moves the
  // socket, trust store and log paths derived from it.
  [[nodiscard]] fs::path data_dir() const {
    if (!data_dir_option.empty()) return data_dir_option;
    if (env.data_dir && !env.data_dir->empty()) return *env.data_dir;
    return "data";
  }
  [[nodiscard]] fs::path socket_path() const { return data_dir() / "kyr.sock"; }
  [[nodiscard]] fs::path trust_store_path() const { return data_dir() / "trust_store.toml"; }
  [[nodiscard]] CommandOutput output() const { return CommandOutput{out, err, json_output}; }

  // Prints the message and hands the status back, so that a caller can report and return in one
  // statement.
  int fail(int status, std::string_view text) const {
    err << "Error: " << text << "\n";
    return status;
  }
  // Prints a reply, as text or as JSON; a refusal ("success": false) fails the command
  // and its text goes to standard error.
  int reply(const json& value) const {
    const auto refusal = reply_refusal(value);
    // In JSON mode a refusal is still printed whole on standard output, so a script can parse it,
    // and its text is repeated on standard error. In text mode a refusal leaves standard output
    // empty.
    if (json_output) {
      out << format_json(value);
    } else if (!refusal) {
      out << format_reply(value);
    }
    if (refusal) {
      err << "Error: " << *refusal << "\n";
      return kExitFailed;
    }
    return kExitOk;
  }
};

// Opens a session on the data directory; prints why not and returns none otherwise.
std::optional<OperatorSession> open_session(const Invocation& in, int& status) {
  auto session = OperatorSession::open(in.data_dir(), in.env.home);
  if (!session) {
    // The status is written only on failure; on success the caller's value stays untouched.
    // Callers return it when they get no session.
    status = in.fail(kExitNoSession, session.error().text);
    return std::nullopt;
  }
  return std::move(*session);
}

// Sends one request on a fresh session and prints the reply.
int admin_call(const json& request, const Invocation& in) {
  int status = kExitOk;
  auto session = open_session(in, status);
  if (!session) return status;
  auto reply = session->call(request);
  // A call that brings no reply has the same status as a session that could not be opened. A reply
  // in which the host refuses the request gives kExitFailed instead, through Invocation::reply.
  if (!reply) return in.fail(kExitNoSession, reply.error());
  return in.reply(*reply);
}

// Only the path of the secret file and the public key are printed, never the seed. Without `force`
// an existing identity makes init_identity fail, and nothing is printed on standard output.
int identity_init(bool force, const Invocation& in) {
  if (!in.env.home) return in.fail(kExitFailed, "Could not find home directory");
  auto key = init_identity(*in.env.home, force);
  if (!key) return in.fail(kExitFailed, key.error());
  const IdentityFiles files = identity_files(*in.env.home);
  in.out << "Created identity " << files.secret.native() << "\n"
         << "Public key: " << core::hex_encode(key->public_key().bytes()) << "\n";
  return kExitOk;
}

int identity_show(const std::string& format, const Invocation& in) {
  if (!in.env.home) return in.fail(kExitFailed, "Could not find home directory");
  auto key = load_identity(*in.env.home);
  if (!key) return in.fail(kExitFailed, key.error());
  const std::string hex = core::hex_encode(key->public_key().bytes());
  // The hex form prints the key alone on its line, ready for use in a script. The parser admits
  // only "text" and "hex", so the other branch is the text form.
  if (format == "hex") {
    in.out << hex << "\n";
  } else {
    in.out << "Identity: " << identity_files(*in.env.home).secret.native() << "\n" << "Public key: " << hex << "\n";
  }
  return kExitOk;
}

// Through the host when one listens on the data directory's socket; else on its file.
int trust_command(const json& request, const std::function<json()>& offline, const Invocation& in) {
  auto session = OperatorSession::open(in.data_dir(), in.env.home);
  if (!session) {
    // Only the absence of a host leads to the file. Any other failure to open a session ends the
    // command here, so a host that is there but cannot be used is not bypassed by working on its
    // file.
    if (!session.error().no_host) return in.fail(kExitNoSession, session.error().text);
    // The notice goes to standard error, which leaves standard output to the reply and so
    // parseable with --json.
    in.err << "No host listening at " << in.socket_path().native() << "; using " << in.trust_store_path().native()
           << "\n";
    // The edit or listing of the file happens only now, when `offline` is called. Its result has
    // the shape of a host's reply, so refusals are printed and give their exit status in the same
    // way.
    return in.reply(offline());
  }
  auto reply = session->call(request);
  if (!reply) return in.fail(kExitNoSession, reply.error());
  return in.reply(*reply);
}

// A name that is already taken is refused by generate_key_file, so this command cannot replace a
// key that is in use.
int key_generate(const std::string& output, const Invocation& in) {
  if (auto made = generate_key_file(output); !made) return in.fail(kExitFailed, made.error());
  in.out << "Wrote a new key to " << output << "\n";
  return kExitOk;
}

// May be run again on the same directory: an existing directory and an existing master.key are
// kept, and the text says which of the two were made this time.
int init_command(const Invocation& in) {
  const fs::path dir = in.data_dir();
  auto done = init_data_dir(dir);
  if (!done) return in.fail(kExitFailed, done.error());
  // The key's path is made absolute for the suggested command, while the directory is shown as it
  // was chosen. Run in /srv with the default "data", it prints --data-dir data and
  // --master-key-file /srv/data/master.key.
  in.out << (done->created_directory ? "Created data directory " : "Data directory ") << dir.native() << "\n"
         << (done->created_key ? "Generated master key " : "Kept existing master key ") << done->master_key.native()
         << "\n"
         << "Start the host with: kyr-host --data-dir " << dir.native() << " --master-key-file "
         << fs::absolute(done->master_key).lexically_normal().native() << "\n";
  return kExitOk;
}

int status_command(const Invocation& in) {
  int status = kExitOk;
  auto session = open_session(in, status);
  if (!session) return status;
  // Both requests share one session, and both replies are checked before anything is printed. A
  // failure of the second therefore leaves no half-finished status on standard output.
  auto host = session->call(json{{"method", "getStatus"}});
  if (!host) return in.fail(kExitNoSession, host.error());
  if (auto refusal = reply_refusal(*host)) return in.fail(kExitFailed, *refusal);
  auto modules = session->call(json{{"method", "listModules"}});
  if (!modules) return in.fail(kExitNoSession, modules.error());
  if (auto refusal = reply_refusal(*modules)) return in.fail(kExitFailed, *refusal);
  if (in.json_output) {
    // A reply without a "modules" member is shown as an empty list, so the key is present in the
    // JSON either way.
    in.out << format_json(json{{"modules", modules->value("modules", json::array())}, {"status", *host}});
  } else {
    in.out << format_status(*host, *modules);
  }
  return kExitOk;
}

// Opens the session, lends it to `run` for the length of the call and returns the status `run`
// gives. The callbacks may capture locals of run_kyr by reference because they are finished before
// this returns.
int module_command(const std::function<int(OperatorSession&, const CommandOutput&)>& run, const Invocation& in) {
  int status = kExitOk;
  auto session = open_session(in, status);
  if (!session) return status;
  return run(*session, in.output());
}

// `dir` is the module directory and `output` the bundle to write. The JSON form lists the packed
// entries themselves, the text form only their number.
int bundle_pack(const std::string& dir, const std::string& output, const Invocation& in) {
  auto packed = pack_bundle(dir, output);
  if (!packed) return in.fail(kExitFailed, packed.error());
  if (in.json_output) {
    in.out << format_json(json{{"bundle", output}, {"entries", packed->entries}, {"name", packed->name},
                               {"version", packed->version}});
  } else {
    in.out << fmt::format("Packed {} {} into {} ({} files)\n", packed->name, packed->version, output,
                          packed->entries.size());
  }
  return kExitOk;
}

int bundle_sign(const std::string& bundle, const std::string& key, const Invocation& in) {
  auto signed_bundle = sign_bundle(bundle, key);
  if (!signed_bundle) return in.fail(kExitFailed, signed_bundle.error());
  if (in.json_output) {
    in.out << format_json(json{{"bundle", bundle}, {"fingerprint", signed_bundle->fingerprint},
                               {"public_key", signed_bundle->public_key}, {"signatures", signed_bundle->signatures}});
  } else {
    // The plural ending follows the count: "1 artifact", but "2 artifacts" and "0 artifacts".
    in.out << fmt::format("Signed {} ({} artifact{})\nPublic key:  {}\nFingerprint: {}\n", bundle,
                          signed_bundle->signatures.size(), signed_bundle->signatures.size() == 1 ? "" : "s",
                          signed_bundle->public_key, signed_bundle->fingerprint);
  }
  return kExitOk;
}

// A bundle that cannot be judged at all gives an error and no report. One that was judged gets its
// full report first, and only then does the verdict decide the exit status.
int bundle_verify(const std::string& bundle, const std::optional<std::string>& trust, const Invocation& in) {
  auto verdict = verify_bundle_file(bundle, trust);
  if (!verdict) return in.fail(kExitFailed, verdict.error());
  if (in.json_output) {
    json artifacts = json::array();
    for (const auto& a : verdict->artifacts) {
      // Absent values are written as null, so each artifact has the same three keys whether or not
      // it has a signer or a problem.
      artifacts.push_back({{"artifact", a.artifact},
                           {"problem", a.problem ? json(*a.problem) : json(nullptr)},
                           {"signer", a.signer ? json(*a.signer) : json(nullptr)}});
    }
    in.out << format_json(json{{"artifacts", artifacts}, {"name", verdict->name}, {"passed", verdict->passed()},
                               {"version", verdict->version}});
  } else {
    in.out << fmt::format("{} {}: checksums match\n", verdict->name, verdict->version);
    for (const auto& a : verdict->artifacts) {
      // The line is built from the parts that exist. A signer and a problem give "signed by S, P",
      // a problem alone gives "P", and a signer without a problem gives "signed by S, the trusted
      // key" when a trusted key was named.
      std::string line = a.signer ? fmt::format("signed by {}", *a.signer) : std::string();
      if (a.problem) line += (line.empty() ? "" : ", ") + *a.problem;
      else if (trust) line += ", the trusted key";
      in.out << fmt::format("{}: {}\n", a.artifact, line);
    }
  }
  // Decided after the report and apart from it, so that JSON output is complete on standard output
  // even when the command fails.
  if (!verdict->passed()) {
    in.err << "Error: the bundle's signatures do not pass\n";
    return kExitFailed;
  }
  return kExitOk;
}

// `days` has its default filled in by run_kyr before it gets here, as it has for mesh_cert.
int mesh_ca(const std::string& out_dir, int days, const Invocation& in) {
  auto files = write_mesh_ca(out_dir, days);
  if (!files) return in.fail(kExitFailed, files.error());
  in.out << "Wrote the mesh CA " << files->cert.native() << " and its key " << files->key.native() << "\n";
  return kExitOk;
}

int mesh_cert(const std::string& ca_dir, const std::string& node_id, const std::string& out_dir, int days,
              const Invocation& in) {
  auto files = write_node_certificate(ca_dir, node_id, out_dir, days);
  if (!files) return in.fail(kExitFailed, files.error());
  in.out << "Wrote the certificate of node " << node_id << " " << files->cert.native() << " and its key "
         << files->key.native() << "\n";
  return kExitOk;
}

// Reads the log file directly and opens no session, so the command does not depend on a listening
// host.
int logs_command(const std::string& module, bool follow, const Invocation& in) {
  const fs::path log = in.data_dir() / "logs" / host::kLogFileName;
  ModuleLogReading reading;
  reading.follow = follow;
  // A reader at the end of a pipe sees each line as it comes.
  reading.caught_up = [&] { in.out.flush(); };
  auto printed = read_module_log(log, module, reading, [&](const ModuleLogLine& line) {
    in.out << format_module_log_line(line) << '\n';
    // Becomes false once the output stream has failed, which tells the reader that the line could
    // not be printed.
    return static_cast<bool>(in.out);
  });
  if (!printed) return in.fail(kExitFailed, printed.error());
  // Finding nothing is no failure: the note goes to standard error and the status stays kExitOk.
  // It is left out when following, where lines may have been awaited until the end.
  if (*printed == 0 && !follow) in.err << "No lines of " << module << " in " << log.native() << "\n";
  return kExitOk;
}

// The options every command takes wherever they stand: `--data-dir DIR`,
// `--data-dir=DIR` and `--json` are taken out of `args` (an admin method's own
// arguments), the rest left in order.
TextResult<std::vector<std::string>> take_global_options(const std::vector<std::string>& args, Invocation& in) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      in.json_output = true;
      // The word is only remembered, not consumed. In `--json true` the next round still puts
      // "true" into `rest`, so it is refused as an unexpected argument and admin_command can add a
      // hint to that refusal.
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) in.word_after_json = args[i + 1];
    } else if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return core::fail(std::string("Option '--data-dir' needs a value"));
      // Stepping over the value keeps it out of `rest`. When the option is given more than once,
      // the last one stands.
      in.data_dir_option = args[++i];
    } else if (args[i].starts_with("--data-dir=")) {
      in.data_dir_option = args[i].substr(std::string_view("--data-dir=").size());
    } else {
      // For `--name --json --json` the first "--json" is kept as the value of --name and the
      // second sets JSON output. `--name=x` carries its own value, so the word after it is looked
      // at afresh.
      rest.push_back(args[i]);
      // A parameter's value is never an option of ours, whatever it looks like.
      if (args[i].starts_with("--") && args[i].find('=') == std::string::npos && i + 1 < args.size()) {
        rest.push_back(args[++i]);
      }
    }
  }
  return rest;
}

// The global options must be taken out first: they may change the data directory that admin_call
// opens, and admin_request is to see only the method's own parameters.
int admin_command(const std::string& method, const std::vector<std::string>& rest, Invocation& in) {
  auto args = take_global_options(rest, in);
  if (!args) return in.fail(kExitUsage, args.error());
  if (std::find_if(args->begin(), args->end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
      args->end()) {
    const std::string help = admin_method_help_text(method);
    // An empty help text marks a method that is not known, which is a usage error here.
    if (help.empty()) return in.fail(kExitUsage, unknown_method_text(method));
    in.out << help;
    return kExitOk;
  }
  auto request = admin_request(method, *args);
  if (!request) {
    std::string text = std::move(request.error());
    // The hint is added only if the refusal is about the very word that followed --json. Other
    // errors, such as one about a different argument, keep their text unchanged.
    if (in.word_after_json && text == unexpected_argument_text(*in.word_after_json)) {
      text += json_value_hint(method, *in.word_after_json);
    }
    return in.fail(kExitUsage, text);
  }
  return admin_call(*request, in);
}

std::vector<std::string> subcommand_names(CLI::App& app) {
  std::vector<std::string> names;
  // An empty filter selects the declared subcommands. The overload without an argument would give
  // only those parsed so far, and this is called before parsing.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// `i` must be a valid index. "--data-dir" stands for two arguments, itself and its value, so
// callers that skip it must step by 2; the form with "=" is a single argument.
bool is_global_option(const std::vector<std::string>& args, std::size_t i) {
  return args[i] == "--json" || args[i] == "--data-dir" || args[i].starts_with("--data-dir=");
}

// Where the parser's share of `args` ends, and the arguments of an admin method.
std::pair<std::size_t, std::vector<std::string>> split_admin_arguments(const std::vector<std::string>& args) {
  const auto skip_globals = [&](std::size_t i) {
    while (i < args.size() && is_global_option(args, i)) i += args[i] == "--data-dir" ? 2 : 1;
    // A final "--data-dir" without a value steps one past the end, so the index is capped to keep
    // the callers' ranges valid.
    return std::min(i, args.size());
  };
  std::size_t i = skip_globals(0);
  // Any other command goes to the parser whole, with no method arguments split off.
  if (i >= args.size() || args[i] != "admin") return {args.size(), {}};
  i = skip_globals(i + 1);
  // Without a method, or with an option in its place, the parser gets the whole line and reports
  // what is wrong.
  if (i >= args.size() || args[i].starts_with("-")) return {args.size(), {}};
  // The method itself stays on the parser's side. For `--json admin getStatus --id 7` the result
  // is 3 and {"--id", "7"}.
  return {i + 1, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end())};
}

// A word the parser could not place that follows `--json` was most likely meant as its
// value.
std::string json_flag_note(const std::vector<std::string>& args, std::string_view refusal) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // Looks for the word inside the parser's message, so `kyr status --json yes` gets the note
    // because the refusal names "yes". The last argument cannot match, having no word after it.
    if (args[i] == "--json" && !args[i + 1].starts_with("-") && refusal.find(args[i + 1]) != std::string_view::npos) {
      return " (--json takes no value)";
    }
  }
  return {};
}

// A missing home directory or an unreadable identity is recorded in the context instead of ending
// the command. Whether it matters is left to the cluster verb that receives the context.
VerbContext verb_context(const Invocation& in) {
  VerbContext context;
  context.now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (!in.env.home) {
    context.identity_problem = "Could not find home directory";
    return context;
  }
  if (auto key = load_identity(*in.env.home)) {
    context.operator_key = core::hex_encode(key->public_key().bytes());
  } else {
    context.identity_problem = key.error();
  }
  return context;
}

// `kyr admin --help`: the methods from the host's table rather than the parser's help.
bool asks_admin_help(const std::vector<std::string>& args) {
  // Skips global options before "admin", so `kyr --json admin --help` is recognised too.
  std::size_t i = 0;
  while (i < args.size() && is_global_option(args, i)) i += args[i] == "--data-dir" ? 2 : 1;
  if (i >= args.size() || args[i] != "admin") return false;
  for (++i; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
    // The first other word ends the search. `kyr admin getStatus --help` thus gives false here,
    // and admin_command prints the help of that one method.
    if (!is_global_option(args, i)) return false;
    // Skips the option's value, so a directory named "-h" is not taken for a request for help.
    if (args[i] == "--data-dir") ++i;
  }
  return false;
}

}  // namespace

// Reads the process environment once, into a value that run_kyr takes as an argument, so run_kyr
// itself looks up neither variable. An empty KYR_DATA_DIR counts as unset.
KyrEnvironment process_environment() {
  KyrEnvironment env;
  const char* home = std::getenv("HOME");
  env.home = core::home_directory(home ? std::optional<std::string_view>(home) : std::nullopt);
  if (const char* dir = std::getenv("KYR_DATA_DIR"); dir != nullptr && dir[0] != '\0') env.data_dir = fs::path(dir);
  return env;
}

int run_kyr(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const KyrEnvironment& env) {
  // Declared before the parser, whose options keep references to its fields and write to them
  // during the parse.
  Invocation in{out, err, env, {}, false};
  if (asks_admin_help(args)) {
    out << admin_help_text();
    return kExitOk;
  }
  CLI::App app{"Kyr operator client", "kyr"};
  app.require_subcommand(1);
  // Lets a subcommand pass options it does not know to its parent, so `kyr status --json` works
  // like `kyr --json status`. Subcommands inherit the setting when they are added, so it must come
  // before them.
  app.fallthrough();
  app.set_version_flag("--version", fmt::format("kyr {}", host::version_text()));
  app.add_option("--data-dir", in.data_dir_option,
                 "Host data directory (holds kyr.sock and trust_store.toml); default $KYR_DATA_DIR, else ./data");
  app.add_flag("--json", in.json_output, "Print replies as JSON rather than as text");

  auto* identity = app.add_subcommand("identity", "The operator identity in ~/.kyr");
  identity->require_subcommand(1);
  bool force = false;
  auto* identity_init_cmd = identity->add_subcommand("init", "Create ~/.kyr/identity and ~/.kyr/identity.pub");
  identity_init_cmd->add_flag("--force", force, "Replace an existing identity");
  std::string format = "text";
  auto* identity_show_cmd = identity->add_subcommand("show", "Show the identity's public key");
  identity_show_cmd->add_option("--format", format, "text or hex")->check(CLI::IsMember({"text", "hex"}));

  auto* trust = app.add_subcommand("trust", "Operators of the host's trust store");
  trust->require_subcommand(1);
  // `key` is shared by trust add and trust remove, as `output` and `target` below are shared by
  // several commands. This works because a command line chooses a single verb, so only that verb's
  // options are filled in.
  std::string key;
  std::string role;
  std::string comment;
  auto* trust_add = trust->add_subcommand("add", "Add an operator");
  trust_add->add_option("key", key, "Public key, 64 hex digits")->required();
  trust_add->add_option("--role", role, "viewer, operator or admin")->required();
  trust_add->add_option("--comment", comment, "Comment stored with the operator");
  auto* trust_remove = trust->add_subcommand("remove", "Remove an operator");
  trust_remove->add_option("key", key, "Public key, 64 hex digits")->required();
  auto* trust_list = trust->add_subcommand("list", "List the operators");

  auto* key_cmd = app.add_subcommand("key", "Keys: master keys and bundle-signing keys");
  key_cmd->require_subcommand(1);
  std::string output;
  auto* key_generate_cmd =
      key_cmd->add_subcommand("generate", "Write a new random 32-byte key (a master key or a signing key)");
  key_generate_cmd->add_option("--output", output, "File to create (mode 0600)")->required();

  auto* init = app.add_subcommand("init", "Create the data directory (0700) and its master.key");

  auto* status = app.add_subcommand("status", "The host and each module's state on one screen");

  auto* module = app.add_subcommand("module", "Deploy and manage modules on the host");
  module->require_subcommand(1);
  std::string target;
  auto* module_list_cmd = module->add_subcommand("list", "List the registered modules");
  auto* module_deploy_cmd = module->add_subcommand("deploy", "Load and register a bundle");
  module_deploy_cmd->add_option("bundle", target, "Bundle file (.kyrz) or module directory")->required();
  auto* module_upgrade_cmd =
      module->add_subcommand("upgrade", "Deploy a new version of a module, then remove its other versions");
  module_upgrade_cmd->add_option("bundle", target, "Bundle file (.kyrz) of the new version")->required();
  auto* module_remove_cmd = module->add_subcommand("remove", "Unload and unregister a module");
  module_remove_cmd->add_option("name", target, "NAME (every version), NAME@VERSION or NAME-VERSION (the list's id)")
      ->required();
  auto* module_restart_cmd =
      module->add_subcommand("restart", "Load a module afresh from its bundle (also after its restart limit)");
  module_restart_cmd->add_option("name", target, "NAME, NAME@VERSION or NAME-VERSION (the list's id)")->required();

  auto* bundle = app.add_subcommand("bundle", "Make, sign and check module bundles");
  bundle->require_subcommand(1);
  std::string signing_key;
  std::string trusted;
  auto* bundle_pack_cmd = bundle->add_subcommand("pack", "Pack a module directory into a .kyrz bundle");
  bundle_pack_cmd->add_option("dir", target, "Module directory: kyr.tarn, bin/<artifacts>, assets")->required();
  bundle_pack_cmd->add_option("-o,--output", output, "Bundle to write, NAME.kyrz")->required();
  auto* bundle_sign_cmd = bundle->add_subcommand("sign", "Sign every artifact of a .kyrz bundle");
  bundle_sign_cmd->add_option("bundle", target, "Bundle file (.kyrz), rewritten in place")->required();
  bundle_sign_cmd->add_option("--key", signing_key, "Signing key file (from kyr key generate)")->required();
  auto* bundle_verify_cmd = bundle->add_subcommand("verify", "Check a bundle's checksums and signatures");
  bundle_verify_cmd->add_option("bundle", target, "Bundle file")->required();
  bundle_verify_cmd->add_option("--trust", trusted, "Public key (64 hex digits, or a file) the signatures must be by");

  auto* mesh = app.add_subcommand("mesh", "Certificates of mesh nodes: a CA and the node certificates it signs");
  mesh->require_subcommand(1);
  std::string ca_dir;
  std::string node_id;
  // 0 means that --days was not given. The range check starts at 1, so a user cannot enter 0, and
  // the dispatch below puts in the default for a CA or for a node.
  int days = 0;
  auto* mesh_ca_cmd = mesh->add_subcommand("ca", "Create a mesh CA: DIR/ca.crt and DIR/ca.key (0600)");
  mesh_ca_cmd->add_option("--out", output, "Directory to write to (files are never overwritten)")->required();
  mesh_ca_cmd->add_option("--days", days, "Days the CA is valid; default 3650")
      ->check(CLI::Range(1, core::mesh::kMaxValidityDays));
  auto* mesh_cert_cmd =
      mesh->add_subcommand("cert", "Create a node certificate signed by the mesh CA: DIR/ID.crt and DIR/ID.key (0600)");
  mesh_cert_cmd->add_option("--ca", ca_dir, "Directory holding ca.crt and ca.key")->required();
  mesh_cert_cmd->add_option("--node-id", node_id, "The node's id (one DNS label)")->required();
  mesh_cert_cmd->add_option("--out", output, "Directory to write to (files are never overwritten)")->required();
  mesh_cert_cmd->add_option("--days", days, "Days the certificate is valid; default 365")
      ->check(CLI::Range(1, core::mesh::kMaxValidityDays));

  // Made before the word check and the parse, since both look for commands in `app`, and kept
  // until the dispatch asks it which verb was chosen.
  ClusterCommands cluster_commands(app);

  bool follow = false;
  auto* logs = app.add_subcommand("logs", "A module's output and log lines, from the host's log file");
  logs->add_option("module", target, "NAME, NAME@VERSION, NAME-VERSION or the full id")->required();
  logs->add_flag("-f,--follow", follow, "Keep printing lines as the host writes them, until interrupted");

  std::string method;
  auto* admin = app.add_subcommand("admin", "Call an admin method: admin <method> [--param value ...] (admin --help lists them)");
  admin->add_option("method", method, "Method name, e.g. getStatus")->required();
  // Switches off the inherited setting for this command alone. The two global options are
  // therefore declared on it again, bound to the same fields, so that `kyr admin --json getStatus`
  // still works.
  admin->fallthrough(false);
  admin->add_option("--data-dir", in.data_dir_option, "As the top-level option");
  admin->add_flag("--json", in.json_output, "As the top-level option");

  // The parser would report the missing command instead of the word it could not place.
  for (std::size_t i = 0; i < args.size(); i += args[i] == "--data-dir" ? 2 : 1) {
    if (is_global_option(args, i)) continue;
    // These are let through because the parser answers them itself. Another leading option is
    // refused here by name.
    const bool ours = args[i] == "--help" || args[i] == "-h" || args[i] == "--version";
    if (args[i].starts_with("-") && !ours) return in.fail(kExitUsage, fmt::format("unknown option {}", args[i]));
    if (!args[i].starts_with("-")) {
      CLI::App* command = nullptr;
      try {
        // Throws when no subcommand has this name, which is the case turned into a message with a
        // suggestion.
        command = app.get_subcommand(args[i]);
      } catch (const CLI::Error&) {
        return in.fail(kExitUsage, fmt::format("unknown command {} (kyr --help lists them){}", args[i],
                                               did_you_mean(args[i], subcommand_names(app))));
      }
      // Likewise for the verb of a command that has verbs (kyr cluster status).
      std::size_t j = i + 1;
      while (j < args.size() && is_global_option(args, j)) j += args[j] == "--data-dir" ? 2 : 1;
      // A command without verbs, such as logs, takes a plain word as its own argument, so the
      // check is left out for it. For `kyr module lst` it finds that module has verbs and refuses
      // "lst" with a suggestion from the names of that command.
      if (j < args.size() && !args[j].starts_with("-") && !command->get_subcommands({}).empty()) {
        try {
          (void)command->get_subcommand(args[j]);
        } catch (const CLI::Error&) {
          return in.fail(kExitUsage, fmt::format("unknown command {} {} (kyr {} --help lists them){}", args[i], args[j],
                                                 args[i], did_you_mean(args[j], subcommand_names(*command))));
        }
      }
    }
    // Only the first argument that is not a global option is checked, along with the verb after
    // it. The rest is the parser's work.
    break;
  }

  // Everything after an admin method belongs to the method (read by admin_request), so
  // the parser sees the command line only up to the method.
  const auto [parsed_end, method_args] = split_admin_arguments(args);
  try {
    // This overload of parse takes its arguments last to first. With parsed_end 3, `--json admin
    // getStatus --id 7` becomes {"getStatus", "admin", "--json"}, and the method's own arguments
    // never reach the parser.
    std::vector<std::string> reversed(args.rend() - static_cast<std::ptrdiff_t>(parsed_end), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ExtrasError& e) {
    err << "Error: " << e.what() << json_flag_note(args, e.what()) << "\nRun 'kyr --help' for usage.\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    // Stands last because the exceptions caught above derive from ParseError. Placed earlier it
    // would turn a request for help or the version into a usage error.
    err << "Error: " << e.what() << "\nRun 'kyr --help' for usage.\n";
    return kExitUsage;
  }

  // A subcommand converts to true if it was parsed. The verbs are tested rather than their groups,
  // since `kyr trust list` marks both trust and its verb as parsed.
  if (*identity_init_cmd) return identity_init(force, in);
  if (*identity_show_cmd) return identity_show(format, in);
  if (*trust_add) {
    // The same values go into the request and into the offline call, so the command means the same
    // with and without a host. A comment that was not given is sent as an empty string.
    const json request = {{"method", "trustAdd"}, {"public_key", key}, {"role", role}, {"comment", comment}};
    return trust_command(request, [&] { return offline_trust_add(in.trust_store_path(), key, role, comment); }, in);
  }
  if (*trust_remove) {
    const json request = {{"method", "trustRemove"}, {"public_key", key}};
    return trust_command(request, [&] { return offline_trust_remove(in.trust_store_path(), key); }, in);
  }
  if (*trust_list) {
    return trust_command(json{{"method", "trustList"}}, [&] { return offline_trust_list(in.trust_store_path()); }, in);
  }
  if (*key_generate_cmd) return key_generate(output, in);
  if (*init) return init_command(in);
  if (*status) return status_command(in);
  if (*module_list_cmd) return module_command(module_list, in);
  if (*module_deploy_cmd) {
    return module_command([&](OperatorSession& s, const CommandOutput& io) { return module_deploy(s, target, io); }, in);
  }
  if (*module_upgrade_cmd) {
    return module_command([&](OperatorSession& s, const CommandOutput& io) { return module_upgrade(s, target, io); },
                          in);
  }
  if (*module_remove_cmd) {
    return module_command([&](OperatorSession& s, const CommandOutput& io) { return module_remove(s, target, io); }, in);
  }
  if (*module_restart_cmd) {
    return module_command([&](OperatorSession& s, const CommandOutput& io) { return module_restart(s, target, io); },
                          in);
  }
  if (*bundle_pack_cmd) return bundle_pack(target, output, in);
  if (*bundle_sign_cmd) return bundle_sign(target, signing_key, in);
  if (*bundle_verify_cmd) {
    // An empty --trust counts as not given, so the bundle is then checked without a particular key
    // being asked for.
    return bundle_verify(target, trusted.empty() ? std::nullopt : std::optional<std::string>(trusted), in);
  }
  if (*mesh_ca_cmd) return mesh_ca(output, days > 0 ? days : core::mesh::kCaValidityDays, in);
  if (*mesh_cert_cmd) return mesh_cert(ca_dir, node_id, output, days > 0 ? days : core::mesh::kNodeValidityDays, in);
  if (cluster_commands.chosen()) {
    // The call is built before any session is opened, so wrong arguments are reported as a usage
    // error without contacting the host.
    auto call = cluster_commands.call(verb_context(in));
    if (!call) return in.fail(kExitUsage, call.error());
    return module_command(
        [&](OperatorSession& s, const CommandOutput& io) { return run_cluster_call(*call, s, io); }, in);
  }
  if (*logs) return logs_command(target, follow, in);
  // Gets the arguments split off before the parse. `in` is passed as changeable because global
  // options among them are still to be applied.
  if (*admin) return admin_command(method, method_args, in);
  return in.fail(kExitUsage, "No command given");
}

}  // namespace kyr::cli
