#include "cli/kyr_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/admin_args.hpp"
#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "cli/identity.hpp"
#include "cli/key_file.hpp"
#include "cli/offline_trust.hpp"
#include "core/common/home_directory.hpp"
#include "core/formats/encoding.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One parsed command line and the streams it talks to.
struct Invocation {
  std::ostream& out;
  std::ostream& err;
  const KyrEnvironment& env;
  std::string data_dir_option;

  [[nodiscard]] fs::path data_dir() const {
    if (!data_dir_option.empty()) return data_dir_option;
    if (env.data_dir && !env.data_dir->empty()) return *env.data_dir;
    return "data";
  }
  [[nodiscard]] fs::path socket_path() const { return data_dir() / "kyr.sock"; }
  [[nodiscard]] fs::path trust_store_path() const { return data_dir() / "trust_store.toml"; }

  int fail(int status, std::string_view text) const {
    err << "Error: " << text << "\n";
    return status;
  }
  // Prints a reply; "success": false makes the command fail.
  int reply(const json& value) const {
    out << value.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    const bool refused = value.is_object() && value.contains("success") && value["success"] == false;
    return refused ? kExitFailed : kExitOk;
  }
};

struct Session {
  AdminConnection connection;
  std::string role;
};

// Signs in with the identity under HOME on an already connected socket.
core::ResultOf<Session, std::string> authenticate(AdminConnection connection, const Invocation& in) {
  if (!in.env.home) return core::fail(std::string("Could not find home directory"));
  auto key = load_identity(*in.env.home);
  if (!key) return core::fail(fmt::format("No usable identity: {} (create one with: kyr identity init)", key.error()));
  auto result = perform_handshake(connection, *key);
  if (!result) return core::fail(fmt::format("Authentication failed: {}", result.error().to_string()));
  return Session{std::move(connection), result->role.value_or("")};
}

// Sends one request on a fresh session and prints the reply.
int admin_call(AdminConnection connection, const json& request, const Invocation& in) {
  auto session = authenticate(std::move(connection), in);
  if (!session) return in.fail(kExitNoSession, session.error());
  auto reply = session->connection.request(request);
  if (!reply) return in.fail(kExitNoSession, reply.error().to_string());
  return in.reply(*reply);
}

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
  if (format == "hex") {
    in.out << hex << "\n";
  } else {
    in.out << "Identity: " << identity_files(*in.env.home).secret.native() << "\n" << "Public key: " << hex << "\n";
  }
  return kExitOk;
}

// Through the host when one listens on the data directory's socket; else on its file.
int trust_command(const json& request, const std::function<json()>& offline, const Invocation& in) {
  auto connection = AdminConnection::connect(in.socket_path());
  if (!connection) {
    if (connection.error().kind() != ClientError::Kind::Connect) {
      return in.fail(kExitNoSession, connection.error().to_string());
    }
    in.err << "No host listening at " << in.socket_path().native() << "; using " << in.trust_store_path().native()
           << "\n";
    return in.reply(offline());
  }
  return admin_call(std::move(*connection), request, in);
}

int key_generate(const std::string& output, const Invocation& in) {
  if (auto made = generate_key_file(output); !made) return in.fail(kExitFailed, made.error());
  in.out << "Wrote a new master key to " << output << "\n";
  return kExitOk;
}

int init_command(const Invocation& in) {
  const fs::path dir = in.data_dir();
  auto done = init_data_dir(dir);
  if (!done) return in.fail(kExitFailed, done.error());
  in.out << (done->created_directory ? "Created data directory " : "Data directory ") << dir.native() << "\n"
         << (done->created_key ? "Generated master key " : "Kept existing master key ") << done->master_key.native()
         << "\n"
         << "Start the host with: kyr-host --data-dir " << dir.native() << " --master-key-file "
         << done->master_key.native() << "\n";
  return kExitOk;
}

int admin_command(const std::string& method, const std::vector<std::string>& rest, const Invocation& in) {
  auto request = admin_request(method, rest);
  if (!request) return in.fail(kExitUsage, request.error());
  auto connection = AdminConnection::connect(in.socket_path());
  if (!connection) return in.fail(kExitNoSession, connection.error().to_string());
  return admin_call(std::move(*connection), *request, in);
}

// Where the parser's share of `args` ends, and the arguments of an admin method.
std::pair<std::size_t, std::vector<std::string>> split_admin_arguments(const std::vector<std::string>& args) {
  const auto skip_data_dir = [&](std::size_t i) {
    while (i < args.size()) {
      if (args[i] == "--data-dir" && i + 1 < args.size()) {
        i += 2;
      } else if (args[i].starts_with("--data-dir=")) {
        i += 1;
      } else {
        break;
      }
    }
    return i;
  };
  std::size_t i = skip_data_dir(0);
  if (i >= args.size() || args[i] != "admin") return {args.size(), {}};
  i = skip_data_dir(i + 1);
  if (i >= args.size() || args[i].starts_with("-")) return {args.size(), {}};
  return {i + 1, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end())};
}

}  // namespace

KyrEnvironment process_environment() {
  KyrEnvironment env;
  const char* home = std::getenv("HOME");
  env.home = core::home_directory(home ? std::optional<std::string_view>(home) : std::nullopt);
  if (const char* dir = std::getenv("KYR_DATA_DIR"); dir != nullptr && dir[0] != '\0') env.data_dir = fs::path(dir);
  return env;
}

int run_kyr(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const KyrEnvironment& env) {
  Invocation in{out, err, env, {}};
  CLI::App app{"Kyr operator client", "kyr"};
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--data-dir", in.data_dir_option,
                 "Host data directory (holds kyr.sock and trust_store.toml); default $KYR_DATA_DIR, else ./data");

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

  auto* key_cmd = app.add_subcommand("key", "Master keys");
  key_cmd->require_subcommand(1);
  std::string output;
  auto* key_generate_cmd = key_cmd->add_subcommand("generate", "Write a new random master key");
  key_generate_cmd->add_option("--output", output, "File to create (mode 0600)")->required();

  auto* init = app.add_subcommand("init", "Create the data directory (0700) and its master.key");

  std::string method;
  auto* admin = app.add_subcommand("admin", "Call an admin method: admin <method> [--name value ...] [--json '{...}']");
  admin->add_option("method", method, "Method name, e.g. getStatus")->required();
  admin->fallthrough(false);
  admin->add_option("--data-dir", in.data_dir_option, "As the top-level option; only before the method");

  // Everything after an admin method belongs to the method (read by admin_request), so
  // the parser sees the command line only up to the method.
  const auto [parsed_end, method_args] = split_admin_arguments(args);
  try {
    std::vector<std::string> reversed(args.rend() - static_cast<std::ptrdiff_t>(parsed_end), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\nRun 'kyr --help' for usage.\n";
    return kExitUsage;
  }

  if (*identity_init_cmd) return identity_init(force, in);
  if (*identity_show_cmd) return identity_show(format, in);
  if (*trust_add) {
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
  if (*admin) return admin_command(method, method_args, in);
  return in.fail(kExitUsage, "No command given");
}

}  // namespace kyr::cli
