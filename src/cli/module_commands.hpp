#pragma once
// `kyr module list | deploy | upgrade | remove | restart`, each composed from admin
// methods on one session.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/operator_session.hpp"

namespace kyr::cli {

struct CommandOutput {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

// listModules as a table.
int module_list(OperatorSession& session, const CommandOutput& io);
// registerModule with the bundle's path made absolute in the client's directory.
int module_deploy(OperatorSession& session, const std::filesystem::path& bundle, const CommandOutput& io);
// registerModule of the bundle's version, then unregisterModule of every other version
// of its module; refused when no version of it is deployed, or this one already is.
int module_upgrade(OperatorSession& session, const std::filesystem::path& bundle, const CommandOutput& io);
// unregisterModule of every version of NAME, or of NAME@VERSION.
int module_remove(OperatorSession& session, const std::string& name, const CommandOutput& io);
// unregisterModule, then registerModule of the bundle the host recorded for it: a
// module that failed for good (past its restart limit) starts afresh.
int module_restart(OperatorSession& session, const std::string& name, const CommandOutput& io);

// Whether `text` names the module `name` at `version`: NAME (any version), NAME@VERSION
// or NAME-VERSION (the id `kyr module list --json` prints).
[[nodiscard]] bool module_named(std::string_view text, std::string_view name, std::string_view version);

// How to sign a bundle and have its key trusted, for a refusal that is about
// signatures; empty for any other text.
[[nodiscard]] std::string signature_hint(std::string_view error, const std::filesystem::path& bundle);

// The bundle path as the host must see it: absolute, in the client's directory.
[[nodiscard]] std::filesystem::path host_bundle_path(const std::filesystem::path& bundle);

}  // namespace kyr::cli
