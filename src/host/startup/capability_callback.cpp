/*
 * Builds a callback that captures nothing and turns one capability change into one structured info
 * line, so whoever stores it has no lifetime to watch beyond the arguments of each call.
 */
#include "host/startup/capability_callback.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.hpp"

namespace kyr::host {

core::mesh::CapabilityEventCallback capability_change_callback() {
  return [](std::string module_name, std::optional<std::string> module_version, std::string change_type,
            std::vector<std::string> capabilities, std::string actor) {
    // fmt's range formatting puts the whole list into one field, bracketed and quoted: read and
    // write become ["read", "write"], and an empty list becomes [].
    const std::string listed = fmt::format("{}", capabilities);
    // An absent version leaves the field out of the line.
    if (module_version) {
      KYR_LOG_INFO("kyr::sys::capability", "Capability change event",
                   {{"module_name", module_name},
                    {"module_version", *module_version},
                    {"change_type", change_type},
                    {"capabilities", listed},
                    {"actor", actor},
                    {"event", "sys.capability.changed"}});
    } else {
      KYR_LOG_INFO("kyr::sys::capability", "Capability change event",
                   {{"module_name", module_name},
                    {"change_type", change_type},
                    {"capabilities", listed},
                    {"actor", actor},
                    {"event", "sys.capability.changed"}});
    }
  };
}

}  // namespace kyr::host
