#include "core/rbac/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/rbac/metrics.hpp"

namespace kyr::core::rbac {

namespace fs = std::filesystem;

std::string audit_event_json(const AuditEvent& event) {
  nlohmann::ordered_json line;
  line["timestamp"] = format_rfc3339(event.timestamp, UtcOffsetForm::Z);
  line["session_id"] = event.session_id.to_string();
  line["public_key"] = event.public_key;
  line["role"] = role_name(event.role);
  line["operation"] = event.operation;
  line["result"] = event.result;
  line["details"] = event.details;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RbacResult<std::shared_ptr<AuditLogger>> AuditLogger::open(fs::path path) {
  if (auto ec = create_parent_directories(path)) {
    return fail(RbacError(RbacError::Kind::CreateAuditDirectory, ec.message()));
  }
  // No link at the name is followed, and nothing but a regular file is appended to (a
  // FIFO without a reader fails at once with O_NONBLOCK rather than hang the open).
  const auto os_error = [](int code) {
    return fail(RbacError(RbacError::Kind::OpenAuditLog, std::error_code(code, std::generic_category()).message()));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(RbacError(RbacError::Kind::OpenAuditLog, "not a regular file"));
  // The log records who did what: an existing file keeps no wider mode.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return os_error(errno);
  update_audit_log_size(path);
  return std::shared_ptr<AuditLogger>(new AuditLogger(std::move(path), fd.release()));
}

AuditLogger::~AuditLogger() { ::close(fd_); }

RbacResult<void> AuditLogger::write_audit_event(AuditEvent event) {
  std::string line = audit_event_json(event);
  line += '\n';
  std::lock_guard lock(mutex_);
  // O_APPEND puts each write at the end; the loop only finishes a short write.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(
          RbacError(RbacError::Kind::WriteAuditEvent, std::error_code(errno, std::generic_category()).message()));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  update_audit_log_size(path_);
  return {};
}

}  // namespace kyr::core::rbac
