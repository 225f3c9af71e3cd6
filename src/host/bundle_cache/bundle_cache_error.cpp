/*
 * Builds the cache's generic I/O error and turns errors into log text: the kind picks the wording,
 * the payload supplies the detail.
 */
#include "host/bundle_cache/bundle_cache_error.hpp"

#include <fmt/format.h>

namespace kyr::host {

BundleCacheError BundleCacheError::io_other(std::string message) {
  return io(IoError(std::make_error_code(std::errc::io_error), std::move(message)));
}

const std::string& BundleCacheError::text() const {
  // Static, so that the returned reference stays valid after the call when the payload holds no
  // string.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : empty;
}

std::string BundleCacheError::to_string() const {
  switch (kind_) {
    case Kind::ChecksumMismatch: {
      // std::get throws on another alternative; the factories are what keep kind and payload type
      // paired.
      const auto& m = std::get<Mismatch>(payload_);
      return fmt::format("Checksum mismatch: expected {}, got {}", m.expected, m.actual);
    }
    case Kind::NotFound:
      return fmt::format("Bundle not found: {}", text());
    case Kind::InvalidChecksum:
      return fmt::format("Invalid checksum format: {}", text());
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<IoError>(payload_).to_string());
    case Kind::Database:
      return fmt::format("Database error: {}", std::get<core::sqlite::SqliteError>(payload_).to_string());
    case Kind::Corrupted:
      return fmt::format("Corrupted bundle: {}", text());
  }
  return {};
}

}  // namespace kyr::host
