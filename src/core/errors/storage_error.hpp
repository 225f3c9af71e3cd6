#pragma once
// StorageError: the error of the node's SQLite-backed storage and of the value
// encryption it shares with the module stores. The display texts are seen by callers
// that wrap them into their own messages, so they must not change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/common/result.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core {

class StorageError {
 public:
  // Declaration order is the documented variant order.
  enum class Kind : std::uint8_t { Database, Serialization, Io, Migration, LockPoisoned, Custom, NotFound, Conflict };

  static StorageError database(sqlite::SqliteError error) { return StorageError(Kind::Database, std::move(error)); }
  static StorageError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static StorageError io(std::error_code code) { return StorageError(code); }
  static StorageError migration(std::string message) { return {Kind::Migration, std::move(message)}; }
  static StorageError lock_poisoned(std::string message) { return {Kind::LockPoisoned, std::move(message)}; }
  static StorageError custom(std::string message) { return {Kind::Custom, std::move(message)}; }
  static StorageError not_found() { return {Kind::NotFound, {}}; }
  static StorageError conflict() { return {Kind::Conflict, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of Serialization, Migration, LockPoisoned and Custom; empty otherwise.
  [[nodiscard]] std::string_view text() const { return text_; }
  // The SQLite error of Database, or null.
  [[nodiscard]] const sqlite::SqliteError* database_error() const { return database_ ? &*database_ : nullptr; }
  [[nodiscard]] std::error_code io_code() const { return io_; }

  // "Custom error: Encrypted data too short", "Not found", ...
  [[nodiscard]] std::string to_string() const;
  // The variant's name with its payload in parentheses: Custom("text"), NotFound.
  [[nodiscard]] std::string debug_string() const;

 private:
  StorageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  StorageError(Kind kind, sqlite::SqliteError error) : kind_(kind), database_(std::move(error)) {}
  explicit StorageError(std::error_code code) : kind_(Kind::Io), io_(code) {}

  Kind kind_;
  std::string text_;
  std::optional<sqlite::SqliteError> database_;
  std::error_code io_;
};

template <class T>
using StorageResult = ResultOf<T, StorageError>;

}  // namespace kyr::core
