#pragma once
// The reference decoder's short text of a message against one of our schemas, for
// golden checks of what the host writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "support/test_paths.hpp"

namespace kyr::test {

inline std::string capnp_decode(const std::string& schema_file, const std::string& type,
                                const std::vector<std::uint8_t>& bytes) {
  auto dir = kyr::core::TempDir::create("kyr-golden-");
  EXPECT_TRUE(dir.has_value());
  const auto in = dir->path() / "in.bin";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto schema = std::string(source_dir()) + "/schema/" + schema_file;
  const auto command = "capnp decode --quiet --short " + schema + " " + type + " < " + in.string();
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kyr::test
