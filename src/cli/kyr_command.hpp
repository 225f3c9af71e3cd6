#pragma once
// The `kyr` operator client's commands: identity, trust, key, init, status, module, bundle,
// mesh, the cluster verbs (cluster, node, labels, caps, policy) and admin.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kyr::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // the command ran and failed ("success": false included)
inline constexpr int kExitUsage = 2;      // the command line is wrong
inline constexpr int kExitNoSession = 3;  // no admin session could be had

// What the commands take from the process environment; tests give their own.
struct KyrEnvironment {
  std::optional<std::filesystem::path> home;      // $HOME, else the password database's entry
  std::optional<std::filesystem::path> data_dir;  // $KYR_DATA_DIR
};

[[nodiscard]] KyrEnvironment process_environment();

// Runs one command line (`args` without the program name); returns the exit status.
[[nodiscard]] int run_kyr(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                          const KyrEnvironment& env);

}  // namespace kyr::cli
