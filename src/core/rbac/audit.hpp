#pragma once
// The audit log: security-relevant events appended to a file, one compact JSON object
// per line, keys in the order timestamp, session_id, public_key, role, operation,
// result, details. The file is created private to the owner (0600) and only ever
// appended to; lines from one process never interleave.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/formats/rfc3339.hpp"
#include "core/formats/uuid.hpp"
#include "core/rbac/rbac_error.hpp"
#include "core/types/operator_entry.hpp"

namespace kyr::core::rbac {

struct AuditEvent {
  UtcNanos timestamp;  // written as RFC 3339 ending in Z
  Uuid session_id;     // callers without a session use a fresh random one per event
  std::string public_key;
  Role role = Role::Viewer;
  std::string operation;
  std::string result;
  std::string details;
};

// The line of an event, without its line feed. Bytes of a text that are not UTF-8 are
// written as U+FFFD, so no event is lost to its content.
[[nodiscard]] std::string audit_event_json(const AuditEvent& event);

// One instance is shared by every writer; it keeps the file open until destroyed.
class AuditLogger {
 public:
  // Creates the parent directory when missing, opens the file for appending (created
  // with mode 0600, never truncated) and sets the audit-log-size gauge.
  [[nodiscard]] static RbacResult<std::shared_ptr<AuditLogger>> open(std::filesystem::path path);

  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;
  ~AuditLogger();

  // Appends the event's line (handed to the system before returning; no fsync), then
  // refreshes the gauge. On failure (WriteAuditEvent) the event is lost and the logger
  // stays usable; a partial write may leave a line without its end. Blocks only on the
  // logger's lock and the write.
  RbacResult<void> write_audit_event(AuditEvent event);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  AuditLogger(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  std::mutex mutex_;  // one line at a time
  int fd_;
};

}  // namespace kyr::core::rbac
