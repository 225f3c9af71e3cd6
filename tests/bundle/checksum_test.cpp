#include "bundle/checksum.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fmt/format.h>

#include <fstream>

#include "bundle/zip_writer.hpp"
#include "core/common/files.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;

class ChecksumTest : public ::testing::Test {
 protected:
  fs::path archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipWriter w;
    for (const auto& [name, content] : entries) EXPECT_TRUE(w.add(name, content));
    auto bytes = w.finish();
    auto p = dir_.path() / fmt::format("b{}.kyrz", n_++);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  static std::string manifest(std::string_view algorithm, std::string_view path, std::string_view digest,
                              std::uint64_t size) {
    return fmt::format(R"({{"version":"1","algorithm":"{}","files":{{"{}":{{"checksum":"{}","size":{}}}}}}})",
                       algorithm, path, digest, size);
  }

  core::TempDir dir_ = core::TempDir::create().value();
  int n_ = 0;
};

TEST_F(ChecksumTest, ManifestIsReadAndDigestsAreAlwaysBlake3) {
  const std::string content = "module bytes";
  const std::string b3 = blake3_hex(content);
  auto ok = archive({{"bin/m", content}, {"META-INF/CHECKSUMS.json", manifest("sha256", "bin/m", b3, content.size())}});
  auto m = read_checksum_manifest(ok);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->algorithm, "sha256");
  EXPECT_TRUE(verify_file_checksums(ok, **m).has_value());

  // A SHA-256 digest, or the right digest in upper case, never matches.
  std::string upper = b3;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sha = "b8f7e0f1dc1e9b8a2a5f6c3f6b1f2b9c0f8a1e6d5c4b3a29180706050403020a";
  for (const auto& wrong : {upper, sha}) {
    ChecksumManifest bad = **m;
    bad.files["bin/m"].checksum = wrong;
    auto r = verify_file_checksums(ok, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Checksum verification failed: Checksum mismatch: expected {}, got {} (bin/m)", wrong, b3));
  }

  ChecksumManifest missing = **m;
  missing.files["bin/absent"] = {b3, 1};
  auto r = verify_file_checksums(ok, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Missing required file: bin/absent");

  EXPECT_TRUE(verify_file_checksums(ok, ChecksumManifest{}).has_value());
}

TEST_F(ChecksumTest, ManifestReadingErrorsAndForms) {
  auto none = archive({{"bin/m", "x"}});
  auto r = read_checksum_manifest(none);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  auto no_algorithm = archive({{"META-INF/CHECKSUMS.json", R"({"version":"1","files":{}})"}});
  r = read_checksum_manifest(no_algorithm);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid bundle structure: Invalid checksum manifest: missing field `algorithm`"))
      << r.error().to_string();

  // The positional form, a repeated path keeping its later value.
  auto positional = archive({{"META-INF/CHECKSUMS.json", R"(["1","blake3",{"a":["x",1],"a":["y",2]}])"}});
  r = read_checksum_manifest(positional);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->files.at("a").checksum, "y");
  EXPECT_EQ((*r)->files.at("a").size, 2u);

  auto negative = archive({{"META-INF/CHECKSUMS.json", R"({"version":"1","algorithm":"b","files":{"a":{"checksum":"x","size":-1}}})"}});
  r = read_checksum_manifest(negative);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("invalid value"), std::string::npos) << r.error().to_string();
}

TEST_F(ChecksumTest, LegacyChecksumIsTrimmedAndRefused) {
  auto p = archive({{"META-INF/CHECKSUM.blake3", "  " + std::string(64, 'a') + "\n"}});
  auto text = read_legacy_checksum(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(64, 'a'));
  auto r = verify_legacy_checksum(p, *text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Repack the bundle with META-INF/CHECKSUMS.json"), std::string::npos);

  auto absent = read_legacy_checksum(archive({{"x", "y"}}));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().to_string(), "ZIP error: specified file not found in archive: META-INF/CHECKSUM.blake3");
}

TEST_F(ChecksumTest, FileDigestStreamsAndMatchesOneShot) {
  std::string data(200'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  const auto p = dir_.path() / "f";
  std::ofstream(p, std::ios::binary) << data;
  EXPECT_EQ(blake3_file(p).value(), blake3_hex(data));
  EXPECT_EQ(blake3_hex(std::string_view{}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_file(dir_.path() / "absent").error().kind(), ChecksumError::Kind::Io);
}

}  // namespace
}  // namespace kyr::bundle
