#pragma once
// The host's own temporary directory (the data directory's tmp/): unpacked bundles and
// copies in progress go there rather than to the system's, so that what a crash leaves
// is found and removed at the next start.
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace kyr::host {

// Creates `dir` when missing, removes what an earlier run left in it (a part that
// cannot go is logged and left) and makes it the temp root of core::TempDir. Run once
// the data directory is the host's alone (the pid file is held). Fails with the
// system's text when `dir` cannot be created.
[[nodiscard]] core::ResultOf<void, std::string> prepare_temp_directory(const std::filesystem::path& dir);

}  // namespace kyr::host
