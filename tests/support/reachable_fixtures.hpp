#pragma once
// The process fixtures where the module user can reach them. Run as root, module processes
// start as an unprivileged user who may not pass through the build tree (a clone under a
// 0700 home), so the tests start copies in a temporary directory open to every user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/common/files.hpp"
#include "support/test_paths.hpp"

namespace kyr::test {

// A directory removed when the process that made it ends (not a forked child that exits).
struct OwnedTempDir {
  explicit OwnedTempDir(core::TempDir d) : dir(std::move(d)) {}
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;
  ~OwnedTempDir() {
    if (::getpid() != owner) (void)dir.release();
  }
  core::TempDir dir;
  pid_t owner = ::getpid();
};

// The copy of the build's fixtures/process, made on first use and removed when the test
// program ends.
inline const std::filesystem::path& reachable_process_fixtures() {
  namespace fs = std::filesystem;
  static const std::optional<OwnedTempDir> dir = []() -> std::optional<OwnedTempDir> {
    auto made = core::TempDir::create("kyr-process-fixtures-");
    if (!made) {
      ADD_FAILURE() << "no directory for the process fixtures: " << made.error().to_string();
      return std::nullopt;
    }
    const fs::path source = fs::path(binary_dir()) / "fixtures" / "process";
    std::error_code ec;
    fs::permissions(made->path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
    for (const auto& entry : fs::directory_iterator(source, ec)) {
      const auto target = made->path() / entry.path().filename();
      if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec)) {
        ADD_FAILURE() << "cannot copy " << entry.path() << ": " << ec.message();
        continue;
      }
      fs::permissions(target, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add, ec);
    }
    if (ec) ADD_FAILURE() << "cannot copy the process fixtures from " << source << ": " << ec.message();
    return std::optional<OwnedTempDir>(std::in_place, std::move(*made));
  }();
  static const fs::path none;
  return dir ? dir->dir.path() : none;
}

}  // namespace kyr::test
