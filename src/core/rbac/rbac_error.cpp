/*
 * Builds an error's display text from a fixed prefix for its kind followed by the stored detail:
 * OperatorNotFound with detail "ab12" reads "Operator not found: ab12".
 */
#include "core/rbac/rbac_error.hpp"

#include <fmt/format.h>

namespace kyr::core::rbac {

std::string RbacError::to_string() const {
  std::string_view prefix;
  // There is no default case, so a compiler can warn when a new kind has no prefix here.
  switch (kind_) {
    case Kind::CreateTrustStoreDirectory: prefix = "Failed to create trust store directory: "; break;
    case Kind::ReadTrustStore: prefix = "Failed to read trust store file: "; break;
    case Kind::ParseTrustStore: prefix = "Failed to parse trust store TOML: "; break;
    case Kind::SerializeTrustStore: prefix = "Failed to serialize trust store to TOML: "; break;
    case Kind::CreateTempFile: prefix = "Failed to create temp trust store file: "; break;
    case Kind::WriteTempFile: prefix = "Failed to write temp trust store file: "; break;
    case Kind::RenameTempFile: prefix = "Failed to rename temp file: "; break;
    case Kind::SyncTrustStoreDirectory: prefix = "Failed to sync trust store directory: "; break;
    case Kind::LockTrustStore: prefix = "Failed to lock trust store file: "; break;
    case Kind::OperatorExists: prefix = "Operator already exists: "; break;
    case Kind::OperatorNotFound: prefix = "Operator not found: "; break;
    // This prefix has no colon because the trust store passes an empty detail with it; a non-empty
    // detail would run straight on.
    case Kind::LastAdmin: prefix = "last Admin"; break;
    case Kind::CreateAuditDirectory: prefix = "Failed to create audit log directory: "; break;
    case Kind::OpenAuditLog: prefix = "Failed to open audit log file: "; break;
    case Kind::WriteAuditEvent: prefix = "Failed to write audit event: "; break;
  }
  // The detail is an argument and not part of the format string, so braces in it are printed as
  // they are.
  return fmt::format("{}{}", prefix, detail_);
}

}  // namespace kyr::core::rbac
