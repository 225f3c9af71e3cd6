#pragma once
// The checksum manifest META-INF/CHECKSUMS.json and the BLAKE3 digests of bundles.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "bundle/extraction_limits.hpp"
#include "bundle/zip_error.hpp"
#include "bundle/zip_reader.hpp"
#include "core/security/blake3.hpp"

namespace kyr::bundle {

using core::security::blake3_hex;

struct FileChecksum {
  std::string checksum;  // 64 lower-case hexadecimal characters, compared exactly
  std::uint64_t size = 0;
};

struct ChecksumManifest {
  std::string version;    // kept, never interpreted
  std::string algorithm;  // kept, never interpreted: digests are always BLAKE3
  std::map<std::string, FileChecksum> files;
};

class ChecksumError {
 public:
  enum class Kind { Io, Mismatch, InvalidFormat };
  struct Mismatch {
    std::string expected;
    std::string actual;
    std::string file;  // the entry whose bytes differ; empty for a whole bundle
  };

  static ChecksumError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ChecksumError mismatch(std::string expected, std::string actual, std::string file = {}) {
    return {Kind::Mismatch, Mismatch{std::move(expected), std::move(actual), std::move(file)}};
  }
  static ChecksumError invalid_format(std::string message) { return {Kind::InvalidFormat, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  ChecksumError(Kind kind, std::variant<std::string, Mismatch> payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, Mismatch> payload_;
};

class BundleError {
 public:
  enum class Kind {
    Io,
    Zip,
    Checksum,
    InvalidStructure,
    PathTraversal,
    MissingFile,
    LimitExceeded,      // an extraction limit of the ZIP reader
    InvalidEntry,       // an entry refused before anything is written (duplicate, unlisted code, name rule)
    SizeLimitExceeded,  // the files written add up to more than the caller's limit
  };
  struct SizeLimit {
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
  };

  static BundleError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static BundleError zip(ZipError e) { return {Kind::Zip, std::move(e)}; }
  static BundleError checksum(ChecksumError e) { return {Kind::Checksum, std::move(e)}; }
  static BundleError invalid_structure(std::string m) { return {Kind::InvalidStructure, std::move(m)}; }
  static BundleError path_traversal(std::string reason) { return {Kind::PathTraversal, std::move(reason)}; }
  static BundleError missing_file(std::string m) { return {Kind::MissingFile, std::move(m)}; }
  static BundleError invalid_entry(std::string m) { return {Kind::InvalidEntry, std::move(m)}; }
  static BundleError size_limit_exceeded(std::uint64_t size, std::uint64_t limit) {
    return {Kind::SizeLimitExceeded, SizeLimit{size, limit}};
  }
  // A ZIP reader failure while opening an archive or an entry: Zip, except that an
  // unreadable archive file is Io and a limit keeps its own kind.
  static BundleError from_open(const ZipError& e);
  // A ZIP reader failure while reading content: limits keep their own kind, every
  // other failure (CRC mismatch included) is an I/O error.
  static BundleError from_read(const ZipError& e);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of Io, InvalidStructure, PathTraversal, MissingFile and InvalidEntry;
  // empty for the other kinds.
  [[nodiscard]] const std::string& message() const;
  // The reader's error of Zip and LimitExceeded, else none.
  [[nodiscard]] const ZipError* zip_error() const { return std::get_if<ZipError>(&payload_); }
  // SizeLimitExceeded's figures, else none.
  [[nodiscard]] const SizeLimit* size_limit() const { return std::get_if<SizeLimit>(&payload_); }
  [[nodiscard]] std::string to_string() const;

 private:
  BundleError(Kind kind, std::variant<std::string, ZipError, ChecksumError, SizeLimit> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, ZipError, ChecksumError, SizeLimit> payload_;
};

template <class T>
using BundleResult = std::expected<T, BundleError>;

// BLAKE3 of a file, streamed through one 65536-byte buffer.
std::expected<std::string, ChecksumError> blake3_file(const std::filesystem::path& path);

// The parsed META-INF/CHECKSUMS.json, or none when the archive has no such entry.
BundleResult<std::optional<ChecksumManifest>> read_checksum_manifest(const std::filesystem::path& bundle,
                                                                     const ExtractionLimits& limits = {});
// The same from an archive already open.
BundleResult<std::optional<ChecksumManifest>> read_checksum_manifest(ZipReader& zip);
// One listed file against what its bytes gave: the size first ("Size mismatch for
// {}: ..."), then the digest, compared exactly.
BundleResult<void> check_file_checksum(std::string_view path, const FileChecksum& expected, std::uint64_t size,
                                       const core::security::Blake3Digest& digest);
// Checks every listed entry's size, then its digest, in path order; entries are
// streamed through the hasher, never held whole.
BundleResult<void> verify_file_checksums(const std::filesystem::path& bundle, const ChecksumManifest& manifest,
                                         const ExtractionLimits& limits = {});
// The trimmed content of META-INF/CHECKSUM.blake3.
BundleResult<std::string> read_legacy_checksum(const std::filesystem::path& bundle,
                                               const ExtractionLimits& limits = {});
// The same from an archive already open.
BundleResult<std::string> read_legacy_checksum(ZipReader& zip);
// Opens an archive for the checks above: an unreadable file is Io, a malformed one Zip.
BundleResult<ZipReader> open_bundle_archive(const std::filesystem::path& bundle, const ExtractionLimits& limits = {});
// The deprecated whole-bundle digest hashes an archive rebuilt with the current
// time, so no bundle made elsewhere can match it: such bundles are refused with a
// request to repack them with META-INF/CHECKSUMS.json.
BundleResult<void> verify_legacy_checksum(const std::filesystem::path& bundle, const std::string& expected);

}  // namespace kyr::bundle
