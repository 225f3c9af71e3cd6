#pragma once
// Helpers shared by deployment and development reload.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace kyr::host {

class HostRuntime;

// A directory path as the reload tables key it: repeated and trailing separators make
// no difference, letter case does.
[[nodiscard]] std::string reload_path_key(const std::filesystem::path& path);

// The path relative to `base` when `base` is a leading part of it (by component),
// otherwise the path whole.
[[nodiscard]] std::string shown_relative(const std::filesystem::path& path, const std::filesystem::path& base);

// The whole file as UTF-8 text, on the host's blocking pool when it has one. The error
// is the I/O error's text ("stream did not contain valid UTF-8" for other bytes).
boost::asio::awaitable<core::ResultOf<std::string, std::string>> read_text_file(const HostRuntime& host,
                                                                               std::filesystem::path path);

// The last component without the text from its last dot on (a lone leading dot and ".."
// are kept whole).
[[nodiscard]] std::string file_stem_text(const std::filesystem::path& path);

}  // namespace kyr::host
