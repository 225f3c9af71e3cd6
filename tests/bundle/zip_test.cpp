#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/zip_reader.hpp"
#include "bundle/zip_writer.hpp"
#include "core/common/files.hpp"
#include "support/hostile_files.hpp"

namespace kyr::bundle {
namespace {

std::string read_all(ZipReader& r, std::size_t i) {
  auto text = r.read_to_string(i, 1u << 30);
  EXPECT_TRUE(text.has_value()) << text.error().to_string();
  return text.value_or("");
}

std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }

ZipEntryOptions with_method(std::uint16_t method, std::uint32_t mode = 0100644) {
  ZipEntryOptions o;
  o.method = method;
  o.unix_mode = mode;
  return o;
}

// Position of the first occurrence of `needle` in the archive.
std::size_t find_bytes(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return static_cast<std::size_t>(it - hay.begin());
}

TEST(ZipReader, ReadsEveryMethodPlainAndZip64) {
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    ZipWriter w(zip64);
    ASSERT_TRUE(w.add("stored.txt", "hello", with_method(kZipMethodStored)));
    ASSERT_TRUE(w.add("deflate.bin", big, with_method(kZipMethodDeflate)));
    ASSERT_TRUE(w.add("zstd.bin", big, with_method(kZipMethodZstd, 0100755)));
    ASSERT_TRUE(w.add("empty", "", with_method(kZipMethodDeflate)));
    w.add_directory("dir");
    auto archive = w.finish();
    auto r = ZipReader::open_memory(bytes(archive));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->entries().size(), 5u);
    EXPECT_EQ(read_all(*r, 0), "hello");
    EXPECT_EQ(read_all(*r, 1), big);
    EXPECT_EQ(read_all(*r, 2), big);
    EXPECT_EQ(read_all(*r, 3), "");
    EXPECT_EQ(r->entries()[2].unix_mode(), 0100755u);
    EXPECT_TRUE(r->entries()[4].is_directory());
    EXPECT_EQ(r->find("zstd.bin"), 2u);
    EXPECT_FALSE(r->find("nope").has_value());
  }
}

// Our writer's output must be what other tools read, or the tests prove nothing.
TEST(ZipWriter, OutputPassesUnzipTest) {
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip not installed";
  auto dir = core::TempDir::create().value();
  for (bool zip64 : {false, true}) {
    ZipWriter w(zip64);
    ASSERT_TRUE(w.add("a/b.txt", std::string(100'000, 'q')));
    ASSERT_TRUE(w.add("c.txt", "c", with_method(kZipMethodStored)));
    auto archive = w.finish();
    const auto path = dir.path() / "t.zip";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()), archive.size());
    EXPECT_EQ(std::system(("unzip -tqq " + path.string()).c_str()), 0) << zip64;
  }
}

TEST(ZipReader, ReadsArchiveOfAnotherTool) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  auto dir = core::TempDir::create().value();
  {
    std::ofstream(dir.path() / "run.sh") << "#!/bin/sh\necho hi\n";
  }
  std::filesystem::permissions(dir.path() / "run.sh", std::filesystem::perms(0755));
  const auto cmd = "cd " + dir.path().string() + " && zip -q -X t.zip run.sh";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = ZipReader::open(dir.path() / "t.zip");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->entries().size(), 1u);
  EXPECT_EQ(read_all(*r, 0), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(r->entries()[0].host(), kZipHostUnix);
  EXPECT_EQ(*r->entries()[0].unix_mode() & 0777, 0755u);
}

TEST(ZipEntry, ModesFromDosAttributes) {
  ZipEntry e;
  e.version_made_by = 20;  // DOS
  e.external_attributes = 0x20;
  EXPECT_EQ(e.unix_mode(), 0100664u);
  e.external_attributes = 0x21;  // read-only
  EXPECT_EQ(*e.unix_mode() & 0777, 0444u);
  e.external_attributes = 0x10;
  EXPECT_EQ(*e.unix_mode() & 0777, 0775u);
  e.external_attributes = 0;
  EXPECT_FALSE(e.unix_mode().has_value());
  e.version_made_by = (19 << 8) | 20;  // OS X host: no mode
  e.external_attributes = 0x20;
  EXPECT_FALSE(e.unix_mode().has_value());
}

// Where a hostile archive is refused: reading the central directory, opening the
// entry, or reading its content.
enum class Stage { Directory, Entry, Content };

// Hostile archives, each refused with a clear reason.
struct HostileCase {
  std::string label;
  std::vector<std::uint8_t> archive;
  std::string error;  // expected display text, checked as a substring
  Stage stage;
};

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  auto single = [](std::string_view content, ZipEntryOptions o) {
    ZipWriter w;
    EXPECT_TRUE(w.add("f", content, o));
    return w.finish();
  };
  {
    auto a = single("hello world", with_method(kZipMethodStored));
    a[find_bytes(a, "hello")] = 'j';
    cases.push_back({"crc", a, "invalid checksum (CRC-32 mismatch) in entry f", Stage::Content});
  }
  {
    auto a = single("hello world", with_method(kZipMethodStored));
    a.resize(a.size() - 30);  // cuts into the central directory and end record
    cases.push_back({"truncated", a, "malformed archive", Stage::Directory});
  }
  {
    ZipWriter w;
    EXPECT_TRUE(w.add("a", "1"));
    EXPECT_TRUE(w.add("b", "2"));
    auto a = w.finish();
    // Claim more entries than the directory holds.
    const std::size_t end = a.size() - 22;
    a[end + 8] = a[end + 10] = 3;
    cases.push_back({"short directory", a, "malformed archive", Stage::Directory});
  }
  cases.push_back({"bzip2", single("data", with_method(12)), "unsupported compression method 12 (bzip2)", Stage::Entry});
  cases.push_back({"unknown", single("data", with_method(77)), "unsupported compression method 77 (unknown)", Stage::Entry});
  {
    auto a = single("data", with_method(kZipMethodStored));
    a[6] |= 1;  // local flags
    a[find_bytes(a, std::string_view("PK\x01\x02", 4)) + 8] |= 1;
    cases.push_back({"encrypted", a, "encrypted entries are not supported: f", Stage::Entry});
  }
  cases.push_back({"bomb", single(std::string(8u << 20, '\0'), with_method(kZipMethodDeflate)),
                   "compression ratio exceeds the limit of 200 to 1", Stage::Content});
  {
    auto a = single(std::string(1000, 'z'), with_method(kZipMethodDeflate));
    // Understate the size in both headers: the reader stops at the declared size.
    const std::size_t cd = find_bytes(a, std::string_view("PK\x01\x02", 4));
    a[24] = a[cd + 24] = 10;
    a[25] = a[cd + 25] = 0;
    cases.push_back({"size lie", a, "is larger than its declared size", Stage::Content});
  }
  {
    auto a = single("data", with_method(kZipMethodStored));
    a[0] = 'X';  // the local header's signature
    cases.push_back({"local header", a, "invalid local header for entry f", Stage::Entry});
  }
  {
    ZipWriter w;
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(w.add("e" + std::to_string(i), "x"));
    cases.push_back({"entry count", w.finish(), "archive has 11 entries, more than the limit of 10", Stage::Directory});
  }
  return cases;
}

TEST(ZipReader, RefusesHostileArchives) {
  ExtractionLimits limits;
  limits.max_entries = 10;
  for (auto& c : hostile_cases()) {
    SCOPED_TRACE(c.label);
    auto r = ZipReader::open_memory(bytes(c.archive), limits);
    if (c.stage == Stage::Directory) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Callers tell opening failures from content failures by where they come from.
    auto opened = r->open_entry(0);
    if (c.stage == Stage::Entry) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().to_string().find(c.error), std::string::npos) << opened.error().to_string();
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    }
    std::uint64_t seen = 0;
    auto read = r->read(0, [&](std::span<const std::uint8_t> p) -> std::expected<void, std::string> {
      seen += p.size();
      return {};
    });
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    EXPECT_LE(seen, 2u << 20);  // the bomb stops early
  }
}

// A bundle path is checked before a byte is read: a FIFO there must not hang the open,
// a link to /dev/zero not be read as an endless archive.
TEST(ZipReader, OpensNothingButARegularFile) {
  auto dir = core::TempDir::create("kyr-zip-").value();
  const auto path = dir.path() / "bundle.kyrz";
  for (const auto kind : {kyr::test::HostileFile::Fifo, kyr::test::HostileFile::DevZeroLink,
                          kyr::test::HostileFile::Directory}) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    kyr::test::plant_hostile_file(path, kind, 0);
    auto r = ZipReader::open(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "read failed: " + path.string() +
                  (kind == kyr::test::HostileFile::Directory ? ": Is a directory" : ": not a regular file"));
  }
}

TEST(ZipReader, DeclaredSizesOverTheTotalLimitAreRefusedAtOpen) {
  ZipWriter w;
  ASSERT_TRUE(w.add("a", std::string(3000, 'a')));
  ASSERT_TRUE(w.add("b", std::string(3000, 'b')));
  auto a = w.finish();
  ExtractionLimits limits;
  limits.max_total_size = 5000;
  auto r = ZipReader::open_memory(bytes(a), limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "archive refused: extracted size exceeds the limit of 5000 bytes");
  limits.max_total_size = 6000;
  limits.max_entry_size = 2999;
  r = ZipReader::open_memory(bytes(a), limits);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read_to_string(0, 10000).error().to_string(),
            "archive refused: entry size 3000 exceeds the limit of 2999 bytes");
}

// Declared sizes are the archive's word: four entries of 2^62 bytes add up to 2^64,
// which must not wrap to a sum under the limit.
TEST(ZipReader, DeclaredSizesThatWouldWrapAreRefusedAtOpen) {
  ZipWriter w(/*zip64=*/true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.add("e" + std::to_string(i), "x", with_method(kZipMethodStored)));
  auto a = w.finish();
  const std::string_view central("PK\x01\x02", 4);
  int patched = 0;
  for (auto it = std::search(a.begin(), a.end(), central.begin(), central.end()); it != a.end();
       it = std::search(it + 4, a.end(), central.begin(), central.end())) {
    const std::size_t pos = static_cast<std::size_t>(it - a.begin());
    const std::size_t name_len = a[pos + 28] | (a[pos + 29] << 8);
    const std::size_t size_field = pos + 46 + name_len + 4;  // the ZIP64 field's uncompressed size
    for (int b = 0; b < 8; ++b) a[size_field + b] = static_cast<std::uint8_t>((std::uint64_t{1} << 62) >> (8 * b));
    ++patched;
  }
  ASSERT_EQ(patched, 4);
  auto r = ZipReader::open_memory(bytes(a));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "archive refused: extracted size exceeds the limit of 536870912 bytes");
}

}  // namespace
}  // namespace kyr::bundle
