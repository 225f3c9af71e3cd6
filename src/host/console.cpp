#include "host/console.hpp"

#include <string>

#include "core/formats/debug_format.hpp"

namespace kyr::host {

void write_text(std::FILE* stream, std::string_view text) {
  const std::string shown = core::escape_control_chars(text, /*keep_line_feeds=*/true);
  // By length: fputs would stop at the first NUL.
  (void)std::fwrite(shown.data(), 1, shown.size(), stream);
  (void)std::fflush(stream);
}

void print_warning(std::string_view text) {
  write_text(stderr, "Warning: " + core::escape_control_chars(text) + "\n");
}

}  // namespace kyr::host
