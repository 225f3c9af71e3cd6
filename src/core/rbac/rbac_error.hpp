#pragma once
// The errors of the operator trust store and the audit log. Callers show only the
// display text (the admin server answers with it, start-up wraps it).
#include <string>

#include "core/common/result.hpp"

namespace kyr::core::rbac {

class RbacError {
 public:
  enum class Kind {
    // trust store
    CreateTrustStoreDirectory,  // "Failed to create trust store directory: {}"
    ReadTrustStore,             // "Failed to read trust store file: {}"
    ParseTrustStore,            // "Failed to parse trust store TOML: {}"
    SerializeTrustStore,        // "Failed to serialize trust store to TOML: {}"
    CreateTempFile,             // "Failed to create temp trust store file: {}"
    WriteTempFile,              // "Failed to write temp trust store file: {}" (writing or syncing)
    RenameTempFile,             // "Failed to rename temp file: {}"
    SyncTrustStoreDirectory,    // "Failed to sync trust store directory: {}"
    LockTrustStore,             // "Failed to lock trust store file: {}"
    OperatorExists,             // "Operator already exists: {}" (the key)
    OperatorNotFound,           // "Operator not found: {}" (the key)
    LastAdmin,                  // "last Admin": the change would leave no Admin
    // audit log
    CreateAuditDirectory,  // "Failed to create audit log directory: {}"
    OpenAuditLog,          // "Failed to open audit log file: {}"
    WriteAuditEvent,       // "Failed to write audit event: {}"
  };

  RbacError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;

  bool operator==(const RbacError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using RbacResult = ResultOf<T, RbacError>;

}  // namespace kyr::core::rbac
