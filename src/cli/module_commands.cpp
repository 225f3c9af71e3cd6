/*
 * Carries out the module commands as sequences of admin calls on one operator session. Commands
 * that take a module name first resolve it against the host's module list; deploy, upgrade and
 * restart all register through register_bundle, which adds signing advice to a refusal. Helpers
 * print their own error and hand the exit status back through `status`, so a command only has to
 * return it. The order of register and unregister calls matters: upgrade registers first, restart
 * unregisters first.
 */
#include "cli/module_commands.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/bundle_tool.hpp"
#include "cli/kyr_command.hpp"
#include "cli/reply_format.hpp"
#include "core/types/module_version_text.hpp"
#include "host/text.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The two parts stay separate because the requests join them differently: name@version for
// unregisterModule, name-version for getModuleInfo.
struct Listed {
  std::string name;
  std::string version;
};

// Gives back the status it was passed, so a caller can print and return in one expression. Errors
// go to `err`, which keeps `out` free for the JSON reply.
int failed(const CommandOutput& io, int status, std::string_view text) {
  io.err << "Error: " << text << "\n";
  return status;
}

// One call; on a transport failure or a refusal prints it and returns the status.
std::optional<json> call(OperatorSession& session, const json& request, const CommandOutput& io, int& status) {
  // `status` is written only on failure, so it has meaning for the caller only when the result is
  // empty.
  auto reply = session.call(request);
  if (!reply) {
    status = failed(io, kExitNoSession, reply.error());
    return std::nullopt;
  }
  if (auto refusal = reply_refusal(*reply)) {
    status = failed(io, kExitFailed, *refusal);
    return std::nullopt;
  }
  return std::move(*reply);
}

// The registered versions of `name`: every version of a module of that name, or the one
// it names as name@version or as the list's id, name-version. Matched against the list,
// since both names and versions may hold '-'.
std::optional<std::vector<Listed>> versions_of(OperatorSession& session, const std::string& name,
                                               const CommandOutput& io, int& status) {
  auto listed = call(session, json{{"method", "listModules"}}, io, status);
  if (!listed) return std::nullopt;
  std::vector<Listed> out;
  const auto it = listed->find("modules");
  // A reply without a modules array counts as an empty list, not as an error; callers then report
  // that nothing is deployed.
  if (it == listed->end() || !it->is_array()) return out;
  for (const auto& module : *it) {
    // Entries without a string name and version are passed over; get<std::string>() would throw on
    // another type.
    if (!module.is_object() || !module.contains("name") || !module.contains("version")) continue;
    if (!module["name"].is_string() || !module["version"].is_string()) continue;
    Listed entry{module["name"].get<std::string>(), module["version"].get<std::string>()};
    if (module_named(name, entry.name, entry.version)) out.push_back(std::move(entry));
  }
  return out;
}

// registerModule; prints the refusal with the signing hint.
std::optional<std::string> register_bundle(OperatorSession& session, const fs::path& path, const CommandOutput& io,
                                           int& status) {
  // Calls the session directly instead of through call(), because the hint below needs the
  // refusal's text, which call() prints but does not return.
  auto reply = session.call(json{{"method", "registerModule"}, {"bundle_path", path.native()}});
  if (!reply) {
    status = failed(io, kExitNoSession, reply.error());
    return std::nullopt;
  }
  if (auto refusal = reply_refusal(*reply)) {
    status = failed(io, kExitFailed, *refusal);
    io.err << signature_hint(*refusal, path);
    return std::nullopt;
  }
  // The host has accepted the bundle by now, so a missing module_id is no failure. The file name
  // stands in for it: /srv/echo.bundle is reported as echo.bundle.
  const auto id = reply->find("module_id");
  return id != reply->end() && id->is_string() ? id->get<std::string>() : path.filename().string();
}

bool unregister(OperatorSession& session, const Listed& module, const CommandOutput& io, int& status) {
  return call(session, json{{"method", "unregisterModule"}, {"module_id", module.name + "@" + module.version}}, io,
              status)
      .has_value();
}

}  // namespace

bool module_named(std::string_view text, std::string_view name, std::string_view version) {
  return text == name || core::names_module_version(text, name, version);
}

// lexically_normal works on the text alone: it resolves no symlinks and needs no existing file.
// Run in /home/op, ../b/./m.bundle becomes /home/b/m.bundle. If the current directory cannot be
// had, the path stays as given apart from that tidying.
fs::path host_bundle_path(const fs::path& bundle) {
  std::error_code ec;
  fs::path absolute = fs::absolute(bundle, ec);
  return (ec ? bundle : absolute).lexically_normal();
}

// The advice is chosen by phrases in the host's refusal, so these literals must match its wording.
// The first match wins: untrusted key, then revoked key, then missing signature.
std::string signature_hint(std::string_view error, const fs::path& bundle) {
  constexpr std::string_view kStandalone =
      "                  A standalone host trusts no signing key: it loads such bundles only with\n"
      "                  require_signatures = false (KYR_REQUIRE_SIGNATURES=false, or in the --config file).\n";
  constexpr std::string_view kUntrusted = "untrusted key: ";
  if (const auto at = error.find(kUntrusted); at != std::string_view::npos) {
    // Signed already: what it lacks is a policy for its key, which the refusal names.
    // A host that names the command itself needs no second copy of it.
    if (error.find("kyr policy add") != std::string_view::npos) {
      return fmt::format("The bundle is signed, by a key the host does not trust: trust it as the error says.\n{}",
                         kStandalone);
    }
    // Takes up to 64 characters after the marker, fewer if the text ends sooner. Whatever does not
    // parse as a public key is replaced by a placeholder, so the suggested command never repeats
    // stray text from the refusal.
    std::string key(error.substr(at + kUntrusted.size(), 64));
    if (!host::parse_public_key_hex(key)) key = "PUBLIC_KEY";
    return fmt::format(
        "The bundle is signed, by a key the host does not trust.\n"
        "  Trust the key:  kyr policy add --key {} --name NAME\n{}",
        key, kStandalone);
  }
  if (error.find("revoked key") != std::string_view::npos) {
    return fmt::format(
        "The key that signed the bundle is revoked.\n"
        "  Sign it anew:   kyr key generate --output new-signing.key\n"
        "                  kyr bundle sign {} --key new-signing.key\n"
        "  Trust the key:  kyr policy add --key <the public key it prints> --name NAME\n",
        bundle.native());
  }
  // A refusal about something else gets no hint, and register_bundle then prints nothing beyond
  // the error itself.
  if (error.find("Signature verification required") == std::string_view::npos) return {};
  return fmt::format(
      "The host requires signed bundles.\n"
      "  Sign it:        kyr key generate --output signing.key   (once)\n"
      "                  kyr bundle sign {} --key signing.key\n"
      "  Trust the key:  kyr policy add --key <the public key it prints> --name NAME\n{}",
      bundle.native(), kStandalone);
}

int module_list(OperatorSession& session, const CommandOutput& io) {
  int status = kExitOk;
  auto reply = call(session, json{{"method", "listModules"}}, io, status);
  if (!reply) return status;
  io.out << (io.json ? format_json(*reply) : format_module_list(*reply));
  return kExitOk;
}

int module_deploy(OperatorSession& session, const fs::path& bundle, const CommandOutput& io) {
  const fs::path path = host_bundle_path(bundle);
  std::error_code ec;
  // Only the path is sent to the host, so a mistyped one is caught here first. With `ec` given,
  // exists() returns false on an error instead of throwing, and that is reported the same way.
  if (!fs::exists(path, ec)) return failed(io, kExitFailed, fmt::format("No bundle at {}", path.native()));
  int status = kExitOk;
  auto id = register_bundle(session, path, io, status);
  if (!id) return status;
  if (io.json) {
    io.out << format_json(json{{"error", nullptr}, {"module_id", *id}, {"success", true}});
  } else {
    io.out << "Deployed " << *id << "\n";
  }
  return kExitOk;
}

int module_upgrade(OperatorSession& session, const fs::path& bundle, const CommandOutput& io) {
  const fs::path path = host_bundle_path(bundle);
  auto identity = bundle_identity(path);
  if (!identity) return failed(io, kExitFailed, identity.error());
  const auto& [name, version] = *identity;
  int status = kExitOk;
  // This list is taken before the new version is registered; the loop that unregisters old
  // versions works from it and so cannot reach the new one.
  auto versions = versions_of(session, name, io, status);
  if (!versions) return status;
  if (versions->empty()) {
    return failed(io, kExitFailed, fmt::format("No version of {} is deployed (deploy it with: kyr module deploy {})",
                                               name, bundle.native()));
  }
  // Without this refusal the version being deployed would be in the list of those to unregister.
  for (const auto& v : *versions) {
    if (v.version == version) return failed(io, kExitFailed, fmt::format("{} {} is already deployed", name, version));
  }
  auto id = register_bundle(session, path, io, status);
  if (!id) return status;
  // Only now: until the new version answers, the old one keeps serving.
  std::vector<std::string> replaced;
  for (const auto& old : *versions) {
    // Stops at the first version that cannot be unregistered. Going from 1.0 and 1.1 to 2.0, a
    // failure on 1.1 leaves 1.1 and 2.0 registered, with 1.0 already gone.
    if (!unregister(session, old, io, status)) {
      io.err << fmt::format("{} {} was deployed, but {} {} is still registered\n", name, version, old.name,
                            old.version);
      return status;
    }
    replaced.push_back(old.version);
  }
  if (io.json) {
    io.out << format_json(json{{"error", nullptr}, {"module_id", *id}, {"replaced", replaced}, {"success", true}});
  } else {
    std::string from;
    for (const auto& v : replaced) from += (from.empty() ? "" : ", ") + v;
    io.out << fmt::format("Upgraded {} from {} to {}\n", name, from, version);
  }
  return kExitOk;
}

int module_remove(OperatorSession& session, const std::string& name, const CommandOutput& io) {
  int status = kExitOk;
  auto versions = versions_of(session, name, io, status);
  if (!versions) return status;
  if (versions->empty()) return failed(io, kExitFailed, fmt::format("No module {} is deployed", name));
  std::vector<std::string> removed;
  // The first failure ends the command; versions unregistered before it stay removed.
  for (const auto& module : *versions) {
    if (!unregister(session, module, io, status)) return status;
    removed.push_back(module.name + "@" + module.version);
  }
  if (io.json) {
    io.out << format_json(json{{"error", nullptr}, {"removed", removed}, {"success", true}});
  } else {
    for (const auto& id : removed) io.out << "Removed " << id << "\n";
  }
  return kExitOk;
}

int module_restart(OperatorSession& session, const std::string& name, const CommandOutput& io) {
  int status = kExitOk;
  auto versions = versions_of(session, name, io, status);
  if (!versions) return status;
  if (versions->empty()) return failed(io, kExitFailed, fmt::format("No module {} is deployed", name));
  // Restart brings back one recorded bundle, so an ambiguous name is refused before anything is
  // changed.
  if (versions->size() > 1) {
    return failed(io, kExitFailed, fmt::format("{} versions of {} are deployed; name one as {}@VERSION",
                                               versions->size(), name, name));
  }
  const Listed module = versions->front();
  // Asked while the module is still registered, since its bundle path is needed after it has been
  // unregistered.
  auto info = call(session, json{{"method", "getModuleInfo"}, {"module_id", module.name + "-" + module.version}}, io,
                   status);
  if (!info) return status;
  // Points into `info`, which must stay alive and unchanged until register_bundle has been given
  // the path.
  const json* path = nullptr;
  if (auto metadata = info->find("metadata"); metadata != info->end() && metadata->is_object()) {
    if (auto it = metadata->find("bundle_path"); it != metadata->end() && it->is_string()) path = &*it;
  }
  // Checked before unregistering: a module whose bundle is unknown could not be brought back, so
  // it is left running.
  if (path == nullptr) {
    return failed(io, kExitFailed,
                  fmt::format("The host did not record the bundle of {} {}; deploy it again with kyr module deploy",
                              module.name, module.version));
  }
  // The same version is registered again, so the old registration has to go first. From here until
  // register_bundle succeeds the module is not registered.
  if (!unregister(session, module, io, status)) return status;
  auto id = register_bundle(session, fs::path(path->get<std::string>()), io, status);
  if (!id) return status;
  if (io.json) {
    io.out << format_json(json{{"error", nullptr}, {"module_id", *id}, {"success", true}});
  } else {
    io.out << "Restarted " << *id << "\n";
  }
  return kExitOk;
}

}  // namespace kyr::cli
