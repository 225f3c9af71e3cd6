#pragma once
// The error of every bundle cache operation.
#include <expected>
#include <string>
#include <variant>

#include "core/sqlite/sqlite.hpp"
#include "host/io_error.hpp"

namespace kyr::host {

class BundleCacheError {
 public:
  enum class Kind { ChecksumMismatch, NotFound, InvalidChecksum, Io, Database, Corrupted };
  struct Mismatch {
    std::string expected;
    std::string actual;
  };

  static BundleCacheError checksum_mismatch(std::string expected, std::string actual) {
    return {Kind::ChecksumMismatch, Mismatch{std::move(expected), std::move(actual)}};
  }
  static BundleCacheError not_found(std::string checksum) { return {Kind::NotFound, std::move(checksum)}; }
  static BundleCacheError invalid_checksum(std::string checksum) {
    return {Kind::InvalidChecksum, std::move(checksum)};
  }
  static BundleCacheError io(IoError error) { return {Kind::Io, std::move(error)}; }
  // An I/O error of the "other" kind carrying a failure's text (a failed task, a digest).
  static BundleCacheError io_other(std::string message);
  static BundleCacheError database(core::sqlite::SqliteError error) { return {Kind::Database, std::move(error)}; }
  static BundleCacheError corrupted(std::string message) { return {Kind::Corrupted, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The checksum, text or message of the text-carrying kinds; empty otherwise.
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const Mismatch* mismatch() const { return std::get_if<Mismatch>(&payload_); }
  [[nodiscard]] std::string to_string() const;

 private:
  BundleCacheError(Kind kind, std::variant<std::string, Mismatch, IoError, core::sqlite::SqliteError> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, Mismatch, IoError, core::sqlite::SqliteError> payload_;
};

template <class T>
using CacheResult = std::expected<T, BundleCacheError>;

}  // namespace kyr::host
