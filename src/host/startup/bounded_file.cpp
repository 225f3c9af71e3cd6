/*
 * Reads the whole file through the core's capped reader, following symbolic links, and then
 * rejects content that is not valid UTF-8; either failure reaches the caller as a plain string.
 */
#include "host/startup/bounded_file.hpp"

#include "core/common/files.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::host {

core::ResultOf<std::string, std::string> read_text_file_bounded(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
  auto text = core::read_file_bounded(path, max_bytes, core::FollowLinks::Yes);
  if (!text) return core::fail(text.error().reason());
  if (!core::is_valid_utf8(*text)) return core::fail(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace kyr::host
