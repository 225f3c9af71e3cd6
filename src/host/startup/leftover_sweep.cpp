/*
 * Derives a short mark from the data directory's path and uses it to clear away the IPC socket
 * directories and cgroups of modules from earlier runs. The mark is what ties those leftovers to
 * this host, so module_owner_mark has to give the same text for the same directory at each start.
 * The sweep hands the mark to the process layer for both kinds of leftover and logs the counts
 * only if one of them is above zero.
 */
#include "host/startup/leftover_sweep.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/process/listener.hpp"
#include "core/runtime/process/process_tree.hpp"
#include "core/security/crypto_sha256.hpp"

namespace kyr::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kyr_host";
constexpr std::size_t kMarkLength = 16;

// A root host's modules own their socket directories.
std::optional<uid_t> module_uid(const std::string& user) {
  if (::geteuid() != 0 || user.empty()) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name returns 0 with `found` null, so both are tested. The text fields of `entry`
  // point into `buffer`; only the plain number pw_uid leaves this function, so nothing refers to
  // the buffer afterwards.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return entry.pw_uid;
}

}  // namespace

std::string module_owner_mark(const fs::path& data_dir) {
  std::error_code ec;
  // Links are resolved so that a data directory reached through a link and by its real path gets
  // one mark. If that fails, the absolute path with its dots folded is hashed instead.
  fs::path path = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) path = fs::absolute(data_dir, ec).lexically_normal();
  return core::security::sha256_hex(path.native()).substr(0, kMarkLength);
}

void remove_earlier_run_leftovers(const fs::path& data_dir, const std::string& module_user) {
  const auto mark = module_owner_mark(data_dir);
  const std::size_t sockets = core::process::remove_leftover_ipc_directories(mark, module_uid(module_user));
  const std::size_t cgroups = core::process::ProcessTree::remove_leftovers(mark);
  if (sockets == 0 && cgroups == 0) return;
  KYR_LOG_INFO(kTarget, fmt::format("Removed what an earlier run of this host left: {} IPC socket director{}, "
                                    "{} module cgroup{}",
                                    sockets, sockets == 1 ? "y" : "ies", cgroups, cgroups == 1 ? "" : "s"));
}

}  // namespace kyr::host
