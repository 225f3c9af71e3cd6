#include "core/errors/storage_error.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core {

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Database:
      return fmt::format("Database error: {}", database_->to_string());
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", io_.message());
    case Kind::Migration:
      return fmt::format("Migration error: {}", text_);
    case Kind::LockPoisoned:
      return fmt::format("Lock poisoned: {}", text_);
    case Kind::Custom:
      return fmt::format("Custom error: {}", text_);
    case Kind::NotFound:
      return "Not found";
    case Kind::Conflict:
      return "Conflict";
  }
  return {};
}

std::string StorageError::debug_string() const {
  switch (kind_) {
    case Kind::Database:
      return fmt::format("Database({})", database_->debug_string());
    case Kind::Serialization:
      return fmt::format("Serialization({})", debug_quote(text_));
    case Kind::Io:
      return fmt::format("Io({})", debug_quote(io_.message()));
    case Kind::Migration:
      return fmt::format("Migration({})", debug_quote(text_));
    case Kind::LockPoisoned:
      return fmt::format("LockPoisoned({})", debug_quote(text_));
    case Kind::Custom:
      return fmt::format("Custom({})", debug_quote(text_));
    case Kind::NotFound:
      return "NotFound";
    case Kind::Conflict:
      return "Conflict";
  }
  return {};
}

}  // namespace kyr::core
