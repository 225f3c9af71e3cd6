/*
 * Builds bundle archives in memory, writes them to disk, runs unpack_bundle on them and checks
 * what is extracted or refused, for .kyrz (ZIP) and gzipped tar bundles. The fixture makes a work
 * directory with a tmp subdirectory that TMPDIR names, so whatever the unpacker leaves shows up
 * there, while the archives themselves lie beside it. Tests of good bundles look at the returned
 * paths, the file modes and verified_files; the tables of refused bundles compare the complete
 * error text. An unpacked result owns its directory, so it must be gone before a test can expect
 * tmp to be empty.
 */
#include "host/module_loader/bundle_unpacker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/bundle_builder.hpp"
#include "support/read_text.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
using test::KyrzEntry;
using test::TarItem;

// Points TMPDIR at a private directory so that a test sees every directory the
// unpacker leaves behind.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the environment.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // The work directory comes first, since tmp() is a path inside it, and it is made while TMPDIR
    // still has its old value.
    work_.emplace(core::TempDir::create().value());
    fs::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  // gtest calls this before it destroys the fixture, so TMPDIR stops naming the work directory
  // while that directory still exists.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Dereferences work_, so it may be called only after SetUp has filled it.
  fs::path tmp() const { return work_->path() / "tmp"; }
  // A result that is still alive keeps its directory here and makes this false. If tmp() itself
  // were missing, fs::is_empty would throw instead of returning true.
  bool tmp_is_empty() const { return fs::is_empty(tmp()); }

  // The file goes next to tmp(), not into it, so that an archive never counts as something the
  // unpacker left. The extension in name matters, because unpack_bundle chooses the format by it.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto p = work_->path() / name;
    test::write_bytes(p, bytes);
    return p;
  }

  static std::string slurp(const fs::path& p) { return kyr::test::read_text(p); }

  // Optional because the directory is made in SetUp, not in the constructor; it lives until the
  // fixture is destroyed.
  std::optional<core::TempDir> work_;
  // Empty means that TMPDIR was not set at all, which TearDown restores with unsetenv; a variable
  // set to an empty string is kept as a value.
  std::optional<std::string> old_tmpdir_;
};

// m is the whole Unix mode with the file type bits: 0104755 is a regular file (0100000) with
// set-user-id (04000) and permissions 0755.
bundle::ZipEntryOptions mode(std::uint32_t m, std::uint16_t method = bundle::kZipMethodDeflate) {
  bundle::ZipEntryOptions o;
  o.unix_mode = m;
  o.method = method;
  return o;
}

TEST_F(UnpackTest, ValidKyrzUnpacksWithModesAndOptionalDirs) {
  auto entries = test::minimal_kyrz();
  entries.push_back({"bin/native/libdemo.so", "ELF", true, mode(0104755)});  // set-user-id is dropped
  entries.push_back({"bin/link", "target.so", true, mode(0120777)});         // link: a plain file
  entries.push_back({"config/defaults.toml", "a = 1\n"});
  entries.push_back({"META-INF/docs/", ""});
  // The third field tells build_kyrz whether to list the entry in the checksum manifest. With
  // false the file is still extracted but must stay out of verified_files.
  entries.push_back({"notes.txt", "unlisted, extracted unchecked", false});
  bundle::ZipEntryOptions dos;
  dos.host = bundle::kZipHostDos;
  dos.external_attributes = 0x21;  // read-only archive file
  entries.push_back({"assets/logo.png", "png", true, dos});
  auto path = write("m.kyrz", test::build_kyrz(entries));

  auto unpacked = unpack_bundle(path);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().to_string();
  const fs::path root = unpacked->temp_dir.path();
  EXPECT_EQ(root.parent_path(), tmp());
  EXPECT_TRUE(root.filename().string().starts_with(".tmp"));
  // Four characters of ".tmp" and six more that make the name unique.
  EXPECT_EQ(root.filename().string().size(), 10u);
  EXPECT_EQ(unpacked->manifest_path, root / "META-INF/MANIFEST.tarn");
  EXPECT_EQ(unpacked->artifacts_dir, root / "bin");
  EXPECT_EQ(unpacked->config_dir, root / "config");
  EXPECT_EQ(unpacked->assets_dir, root / "assets");
  // Path equality goes element by element, and a trailing slash adds an empty last element, so
  // "docs" without the slash would not compare equal.
  EXPECT_EQ(unpacked->docs_dir, root / "META-INF/docs/");
  EXPECT_EQ(slurp(root / "notes.txt"), "unlisted, extracted unchecked");

  struct stat st {};
  ASSERT_EQ(::stat((root / "bin/native/libdemo.so").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits next to the permissions, so a surviving 04000
  // would give 04755 and fail here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // lstat examines the entry itself where stat would follow a link. The content, which a ZIP link
  // entry uses for its target, must come out as ordinary file text.
  ASSERT_EQ(::lstat((root / "bin/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(root / "bin/link"), "target.so");
  // The attributes 0x21 are read-only (0x01) plus archive (0x20). They hold no Unix permissions,
  // so the read-only bit alone leads to 0444.
  ASSERT_EQ(::stat((root / "assets/logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  // What the loader may run: the files whose extracted bytes were verified.
  ASSERT_TRUE(unpacked->verified_files.has_value());
  // The set holds names relative to the bundle root, as in the archive, not paths below the
  // temporary directory.
  EXPECT_TRUE(unpacked->verified_files->contains("bin/wasm/module.wasm"));
  EXPECT_TRUE(unpacked->verified_files->contains("bin/native/libdemo.so"));
  EXPECT_FALSE(unpacked->verified_files->contains("notes.txt"));

  // Assigning an error destroys the held value and its temp_dir, which removes the directory. root
  // is a separate copy of the path, so it can still be tested afterwards.
  unpacked = std::unexpected(LoaderError::io("drop"));
  EXPECT_FALSE(fs::exists(root));
}

// The bundle file is replaced by a tampered copy, and back, again and again while it
// is unpacked: whatever unpacks must hold the bytes that were verified, never bytes
// read from the file at another moment.
TEST_F(UnpackTest, ExtractedBytesAreTheVerifiedBytes) {
  const auto good = test::minimal_kyrz();
  auto tampered = good;
  // The explicit length 8 is needed because the literal starts with a NUL, where a plain
  // conversion would stop and give an empty string.
  tampered[1].content = std::string("\0EVIL\0\0\0", 8);  // same size, another digest
  const std::string checksums = test::checksums_json(good);  // both copies list the good digests
  // build_kyrz would compute fresh digests for the tampered entries and make that copy valid, so
  // the archive is put together by hand with one fixed checksum list.
  auto build = [&](const std::vector<KyrzEntry>& entries) {
    bundle::ZipWriter w;
    for (const auto& e : entries) (void)w.add(e.name, e.content);
    (void)w.add("META-INF/CHECKSUMS.json", checksums);
    return w.finish();
  };
  const fs::path good_file = write("good.kyrz", build(good));
  const fs::path tampered_file = write("tampered.kyrz", build(tampered));
  const fs::path bundle = work_->path() / "m.kyrz";
  fs::copy_file(good_file, bundle);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path staged = work_->path() / "staged";
    // flip alternates the source, so staged and bundle are links to different files at each
    // rename. This matters because a POSIX rename between two links to the same file does nothing
    // and leaves staged in place.
    for (bool flip = true; !stop.load(); flip = !flip) {
      std::error_code ec;
      fs::create_hard_link(flip ? tampered_file : good_file, staged, ec);
      fs::rename(staged, bundle, ec);  // atomic: a reader opens one copy or the other
    }
  });
  int unpacked = 0;
  int refused = 0;
  int unverified = 0;  // unpacked with bytes other than the verified ones
  // Runs until there are at least 100 unpacked and 10 refused bundles, with 3000 rounds as the
  // cap, since thread scheduling decides how often each copy is met. The checks up to join() are
  // EXPECT, not ASSERT: an early return would destroy a joinable thread, and that calls
  // std::terminate.
  for (int i = 0; i < 3000 && (unpacked < 100 || refused < 10); ++i) {
    auto r = unpack_bundle(bundle);
    if (!r) {
      ++refused;
      EXPECT_NE(r.error().to_string().find("Checksum mismatch"), std::string::npos) << r.error().to_string();
      continue;
    }
    ++unpacked;
    // The comparison adds 1 for a module that differs from the good bytes and 0 otherwise. r ends
    // with each round and takes its directory along, which the check for an empty tmp after the
    // loop needs.
    unverified += slurp(r->artifacts_dir / "wasm/module.wasm") != good[1].content;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(unverified, 0) << "of " << unpacked << " unpacked";
  EXPECT_GT(unpacked, 0);
  EXPECT_TRUE(tmp_is_empty());
}

// One archive that must be refused. The error is compared in full, so rewording a message in the
// unpacker means changing it here as well.
struct HostileKyrz {
  std::string label;
  std::vector<std::uint8_t> archive;
  std::string error;  // whole display text
};

std::vector<HostileKyrz> hostile_kyrz() {
  const std::string prefix = "Invalid bundle: Failed to extract .kyrz bundle: ";
  std::vector<HostileKyrz> cases;
  // Adds one entry to an otherwise valid bundle and computes the checksums over the result, so the
  // extra entry alone is the cause of the refusal.
  auto with = [](KyrzEntry extra) {
    auto e = test::minimal_kyrz();
    e.push_back(std::move(extra));
    return test::build_kyrz(e);
  };
  cases.push_back({"traversal", with({"../evil", "x"}),
                   prefix + "Path traversal attack detected: parent directory traversal not allowed"});
  cases.push_back({"absolute", with({"/etc/x", "x"}), prefix + "Path traversal attack detected: absolute paths not allowed"});
  cases.push_back({"drive", with({"C:evil", "x"}),
                   prefix + "Path traversal attack detected: absolute paths not allowed (Windows drive letter)"});
  cases.push_back({"backslash", with({"a\\b", "x"}),
                   prefix + "Path traversal attack detected: backslash not allowed (use forward slash)"});
  // Here ".." is part of a name, not a path element, and the .kyrz check refuses it all the same.
  // The legacy test below unpacks a file of this very name.
  cases.push_back({"dotted name", with({"notes..txt", "x"}),
                   prefix + "Path traversal attack detected: parent directory traversal not allowed"});
  {
    auto e = test::minimal_kyrz();
    // Stored, not deflated, so that the content appears unchanged in the archive and std::search
    // can find it. The recorded CRC-32 stays that of the old bytes.
    e[1].options.method = bundle::kZipMethodStored;
    auto a = test::build_kyrz(e);
    // Corrupt the artifact's stored bytes: listed, so the digest check reads it first.
    auto pos = std::search(a.begin(), a.end(), e[1].content.begin(), e[1].content.end());
    *(pos + 1) = 'X';
    cases.push_back({"crc", a, prefix + "IO error: invalid checksum (CRC-32 mismatch) in entry bin/wasm/module.wasm"});
  }
  {
    auto e = test::minimal_kyrz();
    // Not being listed, this entry has no digest to fail, so the CRC-32 is what reveals the
    // changed byte.
    e.push_back({"data.bin", "abcdef", false, mode(0100644, bundle::kZipMethodStored)});
    auto a = test::build_kyrz(e);
    const std::string content = "abcdef";
    auto pos = std::search(a.begin(), a.end(), content.begin(), content.end());
    *pos = 'z';
    cases.push_back({"crc of unlisted entry", a, prefix + "IO error: invalid checksum (CRC-32 mismatch) in entry data.bin"});
  }
  {
    auto e = test::minimal_kyrz();
    bundle::ZipWriter w;
    for (auto& x : e) (void)w.add(x.name, x.content);
    // The archive already holds the original bytes, and the checksum list is computed after the
    // change below. Hence "expected" is the digest of the new content and "got" that of the
    // original.
    const std::string original = e[1].content;
    e[1].content = std::string("\0asm\2\0\0\0", 8);  // same size, other digest
    (void)w.add("META-INF/CHECKSUMS.json", test::checksums_json(e));
    cases.push_back({"digest mismatch", w.finish(),
                     prefix + "Checksum verification failed: Checksum mismatch: expected " +
                         core::security::blake3_hex(e[1].content) + ", got " + core::security::blake3_hex(original) +
                         " (bin/wasm/module.wasm)"});
  }
  {
    auto a = test::build_kyrz(test::minimal_kyrz());
    // The ZIP end record takes 22 bytes when it has no comment, so cutting 40 removes all of it
    // and part of the directory before it.
    a.resize(a.size() - 40);
    cases.push_back({"truncated directory", a, prefix + "ZIP error: malformed archive: could not find end of central directory"});
  }
  // 16 MiB is 16777216 bytes, and at 200 to 1 it would need about 83900 compressed bytes. A run of
  // zeros deflates to far less than that.
  cases.push_back({"bomb", with({"assets/zeros", std::string(16u << 20, '\0'), false}),
                   prefix + "ZIP error: archive refused: compression ratio exceeds the limit of 200 to 1"});
  // Opening an entry is the ZIP reader's failure; only copying its content is I/O.
  cases.push_back({"unknown method", with({"assets/x", "abc", false, mode(0100644, 14)}),
                   prefix + "ZIP error: unsupported compression method 14 (LZMA)"});
  {
    auto a = with({"assets/secret", "abc", false, mode(0100644, bundle::kZipMethodStored)});
    // Set the encryption flag in the local and the central header of the last entry
    // before the checksum manifest.
    const std::string name = "assets/secret";
    // A local header has 30 fixed bytes before the name, with the flags at offset 6; a central
    // header has 46, with the flags at offset 8. The second search starts one byte further on and
    // so finds the central copy. The entry is unlisted, which keeps its name out of the checksum
    // list between the two.
    auto local = std::search(a.begin(), a.end(), name.begin(), name.end());
    *(local - 30 + 6) |= 1;
    auto central = std::search(local + 1, a.end(), name.begin(), name.end());
    *(central - 46 + 8) |= 1;
    cases.push_back({"encrypted", a, prefix + "ZIP error: encrypted entries are not supported: assets/secret"});
  }
  cases.push_back({"unlisted code", with({"bin/native/evil.so", "x", false}),
                   prefix + "Invalid bundle structure: bin/native/evil.so is not listed in META-INF/CHECKSUMS.json "
                            "(every file under bin/ must be)"});
  {
    auto e = test::minimal_kyrz();
    auto a = test::build_kyrz(e);
    // As a string the extra name differs from the listed one, but both lead to the same file.
    // Without the refusal, the later entry could overwrite bytes that had already passed the
    // digest check.
    bundle::ZipWriter w;
    for (auto& x : e) (void)w.add(x.name, x.content);
    (void)w.add("META-INF/CHECKSUMS.json", test::checksums_json(e));
    (void)w.add("./bin/wasm/module.wasm", "evil");  // lands on the checked file
    cases.push_back({"duplicate", w.finish(), prefix + "Invalid bundle structure: duplicate entry ./bin/wasm/module.wasm"});
  }
  {
    auto e = test::minimal_kyrz();
    bundle::ZipWriter w;
    for (auto& x : e) (void)w.add(x.name, x.content);
    (void)w.add("META-INF/CHECKSUM.blake3", std::string(64, 'a') + "\n");
    cases.push_back({"deprecated checksum", w.finish(),
                     prefix + "Invalid bundle structure: META-INF/CHECKSUM.blake3 is no longer accepted: its "
                              "whole-bundle digest cannot be verified. Repack the bundle with META-INF/CHECKSUMS.json"});
  }
  {
    // With neither checksum file in the archive, the error names the older CHECKSUM.blake3. It is
    // also reported ahead of the missing manifest.
    bundle::ZipWriter w;
    (void)w.add("bin/x", "x");
    cases.push_back({"no checksum file", w.finish(),
                     prefix + "ZIP error: specified file not found in archive: META-INF/CHECKSUM.blake3"});
  }
  {
    // build_kyrz adds a matching checksum list, so the bundle passes the digest check and gets as
    // far as the check of its structure.
    std::vector<KyrzEntry> e{{"bin/wasm/module.wasm", "x"}};
    cases.push_back({"no manifest", test::build_kyrz(e),
                     prefix + "Invalid bundle structure: Missing required file: META-INF/MANIFEST.tarn"});
  }
  {
    // The name is "bin" itself, not something below bin/, so a plain file stands where the
    // directory is required.
    std::vector<KyrzEntry> e{{"META-INF/MANIFEST.tarn", "x"}, {"bin", "not a directory"}};
    cases.push_back({"bin is a file", test::build_kyrz(e),
                     prefix + "Invalid bundle structure: binaries directory not found"});
  }
  return cases;
}

TEST_F(UnpackTest, HostileKyrzIsRefusedAndLeavesNothing) {
  for (auto& c : hostile_kyrz()) {
    SCOPED_TRACE(c.label);
    auto path = write("h.kyrz", c.archive);
    auto r = unpack_bundle(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LoaderError::Kind::InvalidBundle);
    EXPECT_EQ(r.error().to_string(), c.error);
    // Checked after each archive, so that a leftover is reported under the label of the case that
    // caused it.
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(UnpackTest, SizeIsComparedBeforeDigest) {
  auto e = test::minimal_kyrz();
  bundle::ZipWriter w;
  for (auto& x : e) (void)w.add(x.name, x.content);
  // The archive keeps 8 bytes while the list is computed over 9, so size and digest are both wrong
  // and the message shows which is looked at first.
  e[1].content += "!";  // one byte longer in the manifest
  (void)w.add("META-INF/CHECKSUMS.json", test::checksums_json(e));
  auto r = unpack_bundle(write("s.kyrz", w.finish()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Invalid bundle: Failed to extract .kyrz bundle: Checksum verification failed: Invalid checksum format: "
            "Size mismatch for bin/wasm/module.wasm: expected 9, got 8");
}

TEST_F(UnpackTest, UnsupportedAndMissingFiles) {
  // No such file is written: the extension alone decides, before the file would be opened.
  auto r = unpack_bundle(work_->path() / "m.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid bundle: Unsupported bundle format (extension: zip). Expected .kyrz or .tar.gz");
  r = unpack_bundle(work_->path() / "absent.kyrz");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid bundle: Failed to extract .kyrz bundle: IO error: ")) << r.error().to_string();
  // The same failure surfaces differently by format: a missing .kyrz is wrapped as an invalid
  // bundle, a missing .tar.gz stays a plain Io error.
  r = unpack_bundle(work_->path() / "absent.tar.gz");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LoaderError::Kind::Io);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(UnpackTest, LegacyBundleUnpacks) {
  // An item is name, content, tar type flag and mode, where '5' is a directory and '0' a regular
  // file. The set-user-id bit of 04755 must be gone after extraction, as with .kyrz.
  auto path = write("m.tar.gz", test::gzip(test::build_tar({
                                    {"kyr.tarn", "name = \"demo\"\n"},
                                    {"artifacts/", "", '5', 0755},
                                    {"artifacts/run", "#!/bin/sh\n", '0', 04755},
                                    {"resources/a.txt", "a"},
                                    {"notes..txt", "dots inside a name are fine here"},
                                })));
  auto r = unpack_bundle(path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const fs::path root = r->temp_dir.path();
  EXPECT_EQ(r->manifest_path, root / "kyr.tarn");
  EXPECT_EQ(r->artifacts_dir, root / "artifacts");
  EXPECT_EQ(r->assets_dir, root / "resources");
  EXPECT_FALSE(r->docs_dir.has_value());
  EXPECT_FALSE(r->config_dir.has_value());
  EXPECT_FALSE(r->verified_files.has_value());  // a legacy bundle carries no checksums
  struct stat st {};
  ASSERT_EQ(::stat((root / "artifacts/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UnpackTest, HostileLegacyIsRefusedAndLeavesNothing) {
  // Both required parts are present, so the item added after them is the sole reason for the
  // refusal.
  const std::vector<TarItem> base{{"kyr.tarn", "m"}, {"artifacts/a", "a"}};
  struct Case {
    std::string label;
    TarItem item;
    std::string error;
  };
  // The type flags are those of POSIX tar: '1' hard link, '2' symbolic link, '3' character device,
  // '6' FIFO. Links are refused wherever they point, as the hard link to the bundle's own kyr.tarn
  // shows.
  const Case cases[] = {
      {"traversal", {"x/../y", "y"}, "Security violation: Archive contains directory traversal attempt"},
      {"absolute", {"/tmp/evil", "y"}, "Security violation: Archive contains absolute path: /tmp/evil"},
      {"symlink", {"artifacts/l", "", '2', 0777, "/etc/passwd"}, "Security violation: Archive contains link entry: artifacts/l"},
      {"hard link", {"artifacts/h", "", '1', 0644, "kyr.tarn"}, "Security violation: Archive contains link entry: artifacts/h"},
      {"device", {"dev", "", '3'}, "Security violation: Archive contains device or FIFO entry: dev"},
      {"fifo", {"fifo", "", '6'}, "Security violation: Archive contains device or FIFO entry: fifo"},
      {"bomb", {"resources/zeros", std::string(16u << 20, '\0')}, "IO error: archive refused: compression ratio exceeds the limit of 200 to 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto items = base;
    items.push_back(c.item);
    auto r = unpack_bundle(write("h.tar.gz", test::gzip(test::build_tar(items))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(UnpackTest, LegacyStructureAndFormatErrors) {
  auto r = unpack_bundle(write("a.tar.gz", test::gzip(test::build_tar({{"artifacts/a", "a"}}))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid bundle: Missing required kyr.tarn file in bundle");
  r = unpack_bundle(write("b.tar.gz", test::gzip(test::build_tar({{"kyr.tarn", "m"}}))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid bundle: Missing required artifacts directory in bundle");
  // An uncompressed tar file named .tar fails in the gzip decoder.
  r = unpack_bundle(write("c.tar", test::build_tar({{"kyr.tarn", "m"}})));
  ASSERT_FALSE(r.has_value());
  // The kind Io shows that .tar is accepted as a legacy extension and handed to the decoder; an
  // unsupported extension gives "Invalid bundle" instead.
  EXPECT_EQ(r.error().kind(), LoaderError::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("IO error: gzip: ")) << r.error().to_string();
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace kyr::host
