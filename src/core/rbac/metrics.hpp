#pragma once
// The four access-control metrics. Each is built and registered in the process-wide
// registry the first time it is touched, and from then on exported. A failed creation
// or registration ends the process: these metrics are not optional.
// All four operations are callable from any thread.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kyr::core::rbac {

// kyr_rbac_trust_store_size = count.
void set_trust_store_size(std::size_t count);

// kyr_rbac_permission_checks_total{role, operation, result="allowed"|"denied"} += 1.
void record_permission_check(std::string_view role, std::string_view operation, bool allowed);

// kyr_rbac_audit_log_size_bytes = the file's length; a failed stat changes nothing.
void update_audit_log_size(const std::filesystem::path& path);

// kyr_rbac_authentication_attempts_total{result} += 1.
void record_authentication_attempt(std::string_view result);

}  // namespace kyr::core::rbac
