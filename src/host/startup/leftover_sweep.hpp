#pragma once
// What an earlier run of this host left of its process modules when it ended without
// its shutdown (SIGKILL, a crash): their IPC socket directories in the system's
// temporary directory and their cgroups. Both carry a mark made from the data
// directory, so a start finds its own and never those of another host on the machine.
#include <filesystem>
#include <string>

namespace kyr::host {

// The mark of the modules of the host on `data_dir`: 16 hexadecimal characters of the
// digest of its absolute path (links resolved).
[[nodiscard]] std::string module_owner_mark(const std::filesystem::path& data_dir);

// Removes what earlier runs on `data_dir` left, with one info line of the counts when
// anything went; what cannot go is a warning. Run once the data directory is this
// host's alone (the pid file is held), so no live host shares the mark, and before any
// module starts. `module_user` is the user a root host runs process modules as.
void remove_earlier_run_leftovers(const std::filesystem::path& data_dir, const std::string& module_user);

}  // namespace kyr::host
