/*
 * Reads the checksum data stored in a zip bundle, compares entries with it and words the errors.
 * The manifest entry is found, size-capped, checked as UTF-8 and parsed into a ChecksumManifest;
 * verification then streams the listed entries through a BLAKE3 hasher and hands size and digest
 * to check_file_checksum. Overloads taking a path open the archive and delegate to those taking a
 * ZipReader. Zip failures become a BundleError through from_open or from_read, depending on the
 * stage. The older single-digest entry can still be read, but verifying it always refuses.
 */
#include "bundle/checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "bundle/format.hpp"
#include "bundle/zip_reader.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/readers.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::record {

// Lets from_json_text parse this type. Both specialisations must be declared before
// read_checksum_manifest instantiates the parser.
template <>
struct Reader<bundle::FileChecksum> {
  static Status read(Deserializer& d, bundle::FileChecksum& out) {
    return read_struct(d, {.name = "FileChecksum"}, field("checksum", out.checksum), field("size", out.size));
  }
};

template <>
struct Reader<bundle::ChecksumManifest> {
  static Status read(Deserializer& d, bundle::ChecksumManifest& out) {
    return read_struct(d, {.name = "ChecksumManifest"}, field("version", out.version),
                       field("algorithm", out.algorithm), field("files", out.files));
  }
};

}  // namespace kyr::core::record

namespace kyr::bundle {
namespace {

// The manifest and the legacy digest file are small; anything bigger is hostile.
constexpr std::uint64_t kMaxChecksumFile = 16ull << 20;

// Returns a copy, so the result does not depend on the argument's lifetime. For "  ab\n", b is 2
// and e is 3, so two characters are kept; text of whitespace alone leaves early, before the
// arithmetic could use npos.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The cap is passed into the read, so an oversized entry fails there instead of being measured
// afterwards. Text that is not UTF-8 is reported as an IO error, before any parser sees it.
BundleResult<std::string> read_text_entry(ZipReader& zip, std::size_t index) {
  auto text = zip.read_to_string(index, kMaxChecksumFile);
  if (!text) return std::unexpected(BundleError::from_read(text.error()));
  if (!core::is_valid_utf8(*text)) return std::unexpected(BundleError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

// Relies on kind_ and the payload_ alternative agreeing: std::get throws when they do not. A
// mismatch without a file name gets the shorter wording.
std::string ChecksumError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", std::get<std::string>(payload_));
    case Kind::Mismatch: {
      const auto& m = std::get<Mismatch>(payload_);
      if (m.file.empty()) return fmt::format("Checksum mismatch: expected {}, got {}", m.expected, m.actual);
      return fmt::format("Checksum mismatch: expected {}, got {} ({})", m.expected, m.actual, m.file);
    }
    case Kind::InvalidFormat: return fmt::format("Invalid checksum format: {}", std::get<std::string>(payload_));
  }
  return {};
}

BundleResult<ZipReader> open_bundle_archive(const std::filesystem::path& bundle, const ExtractionLimits& limits) {
  auto r = ZipReader::open(bundle, limits);
  if (!r) return std::unexpected(BundleError::from_open(r.error()));
  return std::move(*r);
}

// Io takes detail() alone because to_string adds the "IO error" prefix itself. LimitExceeded keeps
// the whole ZipError but gets its own kind, so callers can tell it from a damaged archive.
BundleError BundleError::from_open(const ZipError& e) {
  if (e.kind() == ZipError::Kind::Io) return io(e.detail());
  if (e.kind() == ZipError::Kind::LimitExceeded) return {Kind::LimitExceeded, e};
  return zip(e);
}

// Kinds whose payload is not a plain string yield an empty text. The static gives the returned
// reference something that outlives the call.
const std::string& BundleError::message() const {
  static const std::string none;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : none;
}

// Unlike from_open, everything except an exceeded limit becomes Io here, carrying the full zip
// error text.
BundleError BundleError::from_read(const ZipError& e) {
  if (e.kind() == ZipError::Kind::LimitExceeded) return {Kind::LimitExceeded, e};
  return io(e.to_string());
}

// Several kinds share a wording: LimitExceeded reads like Zip, and InvalidEntry like
// InvalidStructure. Code that must distinguish them needs the kind, not this text.
std::string BundleError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO error: {}", std::get<std::string>(payload_));
    case Kind::Zip: return fmt::format("ZIP error: {}", std::get<ZipError>(payload_).to_string());
    case Kind::Checksum:
      return fmt::format("Checksum verification failed: {}", std::get<ChecksumError>(payload_).to_string());
    case Kind::InvalidStructure: return fmt::format("Invalid bundle structure: {}", std::get<std::string>(payload_));
    case Kind::PathTraversal: return fmt::format("Path traversal attack detected: {}", std::get<std::string>(payload_));
    case Kind::MissingFile: return fmt::format("Missing required file: {}", std::get<std::string>(payload_));
    case Kind::LimitExceeded: return fmt::format("ZIP error: {}", std::get<ZipError>(payload_).to_string());
    case Kind::InvalidEntry: return fmt::format("Invalid bundle structure: {}", std::get<std::string>(payload_));
    case Kind::SizeLimitExceeded: {
      const auto& s = std::get<SizeLimit>(payload_);
      return fmt::format("Extraction size limit exceeded: {} bytes > {} bytes", s.size, s.limit);
    }
  }
  return {};
}

// Hashes a file on disk rather than an archive entry; a failed read comes back as ChecksumError's
// Io kind.
std::expected<std::string, ChecksumError> blake3_file(const std::filesystem::path& path) {
  core::security::Blake3Hasher hasher;
  if (auto read = hasher.update_from_file(path); !read) {
    return std::unexpected(ChecksumError::io(read.error()));
  }
  const auto digest = hasher.finalize();
  return core::hex_encode(digest);
}

BundleResult<std::optional<ChecksumManifest>> read_checksum_manifest(const std::filesystem::path& bundle,
                                                                     const ExtractionLimits& limits) {
  auto zip = open_bundle_archive(bundle, limits);
  if (!zip) return std::unexpected(zip.error());
  return read_checksum_manifest(*zip);
}

// A bundle without the manifest entry is a success holding an empty optional, whereas an
// unreadable or malformed manifest is an error. Callers must test both levels.
BundleResult<std::optional<ChecksumManifest>> read_checksum_manifest(ZipReader& zip) {
  const auto index = zip.find(CHECKSUMS_ENTRY);
  if (!index) return std::optional<ChecksumManifest>{};
  auto text = read_text_entry(zip, *index);
  if (!text) return std::unexpected(text.error());
  auto manifest = core::record::from_json_text<ChecksumManifest>(*text);
  if (!manifest) {
    return std::unexpected(
        BundleError::invalid_structure(fmt::format("Invalid checksum manifest: {}", manifest.error().to_string())));
  }
  return std::optional<ChecksumManifest>(std::move(*manifest));
}

// Size is compared first: 10 expected and 12 read gives an invalid-format error naming both
// numbers, and the digest is not looked at. Digests are compared as exact text, so the manifest
// must use the same letter case as hex_encode.
BundleResult<void> check_file_checksum(std::string_view path, const FileChecksum& expected, std::uint64_t size,
                                       const core::security::Blake3Digest& digest) {
  if (size != expected.size) {
    return std::unexpected(BundleError::checksum(ChecksumError::invalid_format(
        fmt::format("Size mismatch for {}: expected {}, got {}", path, expected.size, size))));
  }
  std::string actual = core::hex_encode(digest);
  if (actual != expected.checksum) {
    return std::unexpected(
        BundleError::checksum(ChecksumError::mismatch(expected.checksum, std::move(actual), std::string(path))));
  }
  return {};
}

// Walks the manifest, not the archive: a listed file that is absent is an error, an unlisted entry
// is not looked at, and an empty list succeeds. The first failure ends the walk.
BundleResult<void> verify_file_checksums(const std::filesystem::path& bundle, const ChecksumManifest& manifest,
                                         const ExtractionLimits& limits) {
  auto zip = open_bundle_archive(bundle, limits);
  if (!zip) return std::unexpected(zip.error());
  for (const auto& [path, expected] : manifest.files) {
    const auto index = zip->find(path);
    if (!index) return std::unexpected(BundleError::missing_file(path));
    // Hasher and counter are fresh for each file, so no state carries over from the previous
    // entry.
    core::security::Blake3Hasher hasher;
    std::uint64_t size = 0;
    // The size is summed from the pieces actually delivered, so it covers the same bytes as the
    // digest. Streaming avoids holding a whole entry in memory.
    auto read = zip->read(*index, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
      hasher.update(piece);
      size += piece.size();
      return {};
    });
    if (!read) return std::unexpected(BundleError::from_read(read.error()));
    if (auto r = check_file_checksum(path, expected, size, hasher.finalize()); !r) return r;
  }
  return {};
}

BundleResult<std::string> read_legacy_checksum(const std::filesystem::path& bundle, const ExtractionLimits& limits) {
  auto zip = open_bundle_archive(bundle, limits);
  if (!zip) return std::unexpected(zip.error());
  return read_legacy_checksum(*zip);
}

// Absence is an error here, unlike for the manifest. Trimming drops surrounding whitespace, such
// as a final newline, from the stored digest.
BundleResult<std::string> read_legacy_checksum(ZipReader& zip) {
  const auto index = zip.find(LEGACY_CHECKSUM_ENTRY);
  if (!index) return std::unexpected(BundleError::zip(ZipError::not_found(std::string(LEGACY_CHECKSUM_ENTRY))));
  auto text = read_text_entry(zip, *index);
  if (!text) return std::unexpected(text.error());
  return trim(*text);
}

// Ignores both arguments and refuses every bundle, with a message telling the user how to repack.
BundleResult<void> verify_legacy_checksum(const std::filesystem::path&, const std::string&) {
  return std::unexpected(BundleError::invalid_structure(
      "META-INF/CHECKSUM.blake3 is no longer accepted: its whole-bundle digest cannot be verified. "
      "Repack the bundle with META-INF/CHECKSUMS.json"));
}

}  // namespace kyr::bundle
