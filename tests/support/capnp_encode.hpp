#pragma once
// The reference encoder's bytes for a message written in Cap'n Proto text form against
// one of our schemas, so that our readers are checked against bytes we did not write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "support/test_paths.hpp"

namespace kyr::test {

inline std::vector<std::uint8_t> capnp_encode(const std::string& schema_file, const std::string& type,
                                              const std::string& text) {
  auto dir = kyr::core::TempDir::create("kyr-golden-");
  EXPECT_TRUE(dir.has_value());
  const auto in = dir->path() / "in.txt";
  const auto out = dir->path() / "out.bin";
  std::ofstream(in) << text;
  const auto schema = std::string(source_dir()) + "/schema/" + schema_file;
  const auto command = "capnp encode " + schema + " " + type + " < " + in.string() + " > " + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace kyr::test
