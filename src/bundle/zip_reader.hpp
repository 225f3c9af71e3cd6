#pragma once
// A ZIP reader over zlib (raw inflate) and libzstd: central directory, ZIP64, CRC-32
// check, the raw external attributes and the version-made-by host byte. Methods
// stored, deflate and zstd; encrypted entries and other methods are refused.
// Content is streamed to a consumer in pieces and never held whole; the extraction
// limits are checked while it is expanded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/extraction_limits.hpp"
#include "bundle/zip_error.hpp"

namespace kyr::bundle {

template <class T>
using ZipResult = std::expected<T, ZipError>;

// Hosts of the version-made-by field's upper byte.
inline constexpr std::uint8_t kZipHostDos = 0;
inline constexpr std::uint8_t kZipHostUnix = 3;
inline constexpr std::uint8_t kZipHostNtfs = 10;
inline constexpr std::uint8_t kZipHostVfat = 14;

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodZstd = 93;

struct ZipEntry {
  std::string name;  // raw bytes of the central directory
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  [[nodiscard]] std::uint8_t host() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  // Names ending in '/' or '\'.
  [[nodiscard]] bool is_directory() const;
  // The Unix mode the archive records: the upper 16 bits of the external attributes
  // for entries made on Unix; for DOS-like hosts 0o775 (directory attribute) or 0o664,
  // AND 0o555 when read-only; none for other hosts or all-zero attributes. Includes
  // the file-type bits when the archive gives them.
  [[nodiscard]] std::optional<std::uint32_t> unix_mode() const;
  [[nodiscard]] bool is_symlink() const;
};

// Random access to the archive's bytes.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`, or fails.
  virtual ZipResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class ZipReader {
 public:
  // Consumer of an entry's content; an error text stops the read as ZipError Sink.
  using Sink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

  // An entry whose method, encryption, declared size and local header were accepted:
  // what is left is reading its content.
  struct OpenedEntry {
    std::size_t index = 0;
    std::uint64_t data_offset = 0;
  };

  static ZipResult<ZipReader> open(const std::filesystem::path& file, const ExtractionLimits& limits = {});
  // Over bytes the caller keeps alive for the reader's lifetime.
  static ZipResult<ZipReader> open_memory(std::span<const std::uint8_t> bytes, const ExtractionLimits& limits = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // In central-directory order.
  [[nodiscard]] const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry named exactly `name`.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;

  // Opening an entry: Encrypted, UnsupportedMethod, LimitExceeded (its declared size),
  // Malformed (its local header) or Io. Reads the local header only.
  ZipResult<OpenedEntry> open_entry(std::size_t index) const;
  // Streams an opened entry's uncompressed content to `sink`, then checks its length
  // and CRC-32: Malformed, CrcMismatch, LimitExceeded, Sink or Io. Counts against this
  // reader's extraction budget.
  ZipResult<void> read(const OpenedEntry& entry, const Sink& sink);
  // open_entry, then read.
  ZipResult<void> read(std::size_t index, const Sink& sink);
  // The whole content of a small entry (at most `max_size` bytes).
  ZipResult<std::string> read_to_string(std::size_t index, std::uint64_t max_size);

 private:
  ZipReader(std::unique_ptr<ZipSource> source, const ExtractionLimits& limits);
  ZipResult<void> read_central_directory();
  ZipResult<std::uint64_t> data_offset(const ZipEntry& entry) const;

  std::unique_ptr<ZipSource> source_;
  ExtractionBudget budget_;
  std::vector<ZipEntry> entries_;
  std::uint64_t central_directory_offset_ = 0;
};

}  // namespace kyr::bundle
