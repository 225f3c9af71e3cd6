#pragma once
// Test helper: what write_text puts on a stream, read back from a temporary file.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/console.hpp"

namespace kyr::host::testing {

inline std::string written(std::string_view text) {
  std::FILE* f = std::tmpfile();
  write_text(f, text);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace kyr::host::testing
