#include "core/security/blake3.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/formats/encoding.hpp"

namespace kyr::core::security {
namespace {

namespace fs = std::filesystem;

// The official test vectors' input: byte i is i mod 251.
std::vector<std::uint8_t> official_pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// A pattern without short periods, so data in the wrong lane or block cannot match by luck.
std::vector<std::uint8_t> scrambled_pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Digests computed by the b3sum tool, the independent implementation we check against.
class B3sum {
 public:
  B3sum() {
    char tmpl[] = "/tmp/kyr-blake3-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made != nullptr) dir_ = made;
  }
  ~B3sum() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Hex digest of `data`, `out_len` bytes long.
  std::string digest(const std::vector<std::uint8_t>& data, std::size_t out_len = 32) {
    const fs::path file = dir_ / "input.bin";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = "b3sum --no-names --length " + std::to_string(out_len) + " '" + file.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "b3sum failed: " + text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  fs::path dir_;
};

struct Input {
  const char* pattern;
  std::size_t len;
};

std::vector<std::uint8_t> make_input(const Input& in) {
  return std::string_view(in.pattern) == "official" ? official_pattern(in.len) : scrambled_pattern(in.len);
}

// Lengths around block, chunk and subtree edges: one block, one chunk, two chunks (the
// root is a parent of two stacked chunks), odd chunk counts, 256 chunks (the widest
// subtree hashed in one go) and 1 MiB (several of those merged on the stack).
const Input kInputs[] = {
    {"official", 0},       {"official", 1},       {"official", 63},      {"official", 64},
    {"official", 65},      {"official", 1023},    {"official", 1024},    {"official", 1025},
    {"official", 2048},    {"official", 2049},    {"official", 3072},    {"official", 8193},
    {"official", 31745},   {"official", 102400},  {"scrambled", 17 * 1024 + 5},
    {"scrambled", 262144}, {"scrambled", 262145}, {"scrambled", 1048576}, {"official", 1048577},
};

class Blake3Test : public ::testing::TestWithParam<Blake3Backend> {
 protected:
  static void SetUpTestSuite() {
    b3sum_ = new B3sum();
    expected_ = new std::map<std::size_t, std::string>();
  }
  static void TearDownTestSuite() {
    delete b3sum_;
    delete expected_;
  }

  void SetUp() override {
    if (!blake3_backend_supported(GetParam())) GTEST_SKIP() << "this CPU lacks the instruction set";
  }

  // b3sum's digest for each entry of kInputs, computed once for all backends.
  static const std::string& expected(std::size_t index) {
    auto it = expected_->find(index);
    if (it == expected_->end()) it = expected_->emplace(index, b3sum_->digest(make_input(kInputs[index]))).first;
    return it->second;
  }

  static B3sum* b3sum_;
  static std::map<std::size_t, std::string>* expected_;
};

B3sum* Blake3Test::b3sum_ = nullptr;
std::map<std::size_t, std::string>* Blake3Test::expected_ = nullptr;

TEST_P(Blake3Test, OneShotMatchesB3sum) {
  for (std::size_t i = 0; i < std::size(kInputs); ++i) {
    const auto data = make_input(kInputs[i]);
    Blake3Hasher hasher(GetParam());
    ASSERT_EQ(hasher.backend(), GetParam());
    hasher.update(data);
    EXPECT_EQ(hex_encode(hasher.finalize()), expected(i)) << kInputs[i].pattern << " " << kInputs[i].len;
  }
}

TEST_P(Blake3Test, StreamingMatchesB3sumWhateverTheSplits) {
  // Piece sizes that straddle block and chunk edges and leave the chunk counter at odd
  // offsets, so later subtrees are narrowed to stay aligned.
  const std::vector<std::vector<std::size_t>> splits = {
      {1},
      {7, 64, 1, 1023, 1025, 4096, 63, 65, 31745},
      {1024},
      {3000},
      {65536},
  };
  for (std::size_t i = 0; i < std::size(kInputs); ++i) {
    const auto data = make_input(kInputs[i]);
    for (const auto& pieces : splits) {
      // Byte at a time is slow under the sanitizers and adds nothing past a few chunks.
      if (pieces.size() == 1 && pieces[0] == 1 && data.size() > 8192) continue;
      Blake3Hasher hasher(GetParam());
      std::size_t pos = 0;
      for (std::size_t k = 0; pos < data.size(); ++k) {
        const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - pos);
        hasher.update(std::span(data).subspan(pos, n));
        pos += n;
      }
      EXPECT_EQ(hex_encode(hasher.finalize()), expected(i))
          << kInputs[i].pattern << " " << kInputs[i].len << " in pieces of " << pieces[0] << "...";
    }
  }
}

TEST_P(Blake3Test, FinalizeLeavesTheHasherUsable) {
  const std::size_t index = 9;  // 2049 bytes
  const auto data = make_input(kInputs[index]);
  Blake3Hasher hasher(GetParam());
  hasher.update(std::span(data).first(2048));
  const auto at_2048 = hasher.finalize();
  hasher.update(std::span(data).subspan(2048));
  EXPECT_EQ(hex_encode(hasher.finalize()), expected(index));
  EXPECT_EQ(hex_encode(at_2048), expected(8));  // the first 2048 bytes of the same pattern
}

TEST_P(Blake3Test, ExtendedOutputMatchesB3sum) {
  // Several 64-byte output blocks, from a chunk root and from a parent root.
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{5000}}) {
    const auto data = official_pattern(len);
    std::vector<std::uint8_t> out(200);
    Blake3Hasher(GetParam()).update(data).finalize(out);
    EXPECT_EQ(hex_encode(out), b3sum_->digest(data, out.size())) << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3Test,
                         ::testing::Values(Blake3Backend::Portable, Blake3Backend::Sse41, Blake3Backend::Avx2,
                                           Blake3Backend::Avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case Blake3Backend::Portable:
                               return std::string("Portable");
                             case Blake3Backend::Sse41:
                               return std::string("Sse41");
                             case Blake3Backend::Avx2:
                               return std::string("Avx2");
                             case Blake3Backend::Avx512:
                               return std::string("Avx512");
                           }
                           return std::string("Unknown");
                         });

TEST(Blake3OneShot, HexAndTextFormsAgree) {
  B3sum b3sum;
  const std::string text = "echo:1.0.0:Request";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::string want = b3sum.digest(bytes);
  EXPECT_EQ(blake3_hex(text), want);
  EXPECT_EQ(blake3_hex(bytes), want);
  EXPECT_EQ(hex_encode(blake3(text)), want);
  EXPECT_EQ(blake3_hex(std::string_view{}), b3sum.digest({}));
}

}  // namespace
}  // namespace kyr::core::security
