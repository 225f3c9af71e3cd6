#pragma once
// The refusals of the command application that every node reaches alike from the
// command alone. A proposer checks them before a command enters the log, so a
// command the apply would only refuse never costs a log entry; the apply keeps
// refusing them for commands that arrive from elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh {

inline constexpr std::uint64_t kMaxBundleSize = 1'073'741'824;  // 1 GiB
// What a registration without a bundle carries as its checksum: valid to the checks,
// never recorded as the module's own checksum.
inline constexpr std::string_view kNoBundleChecksum = "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(kNoBundleChecksum.size() == 64);

// Records the command's bundle figures as the module's own, except the placeholder of a
// registration without a bundle over metadata that names none: that module keeps no
// checksum and no size. The state machine's row and the registry view agree on it.
void record_bundle(ModuleMetadata& metadata, const std::string& checksum, std::uint64_t size);

// 64 hexadecimal digits.
[[nodiscard]] bool valid_bundle_checksum(std::string_view checksum);
// The stored code of a module state text, as written (no case folding); "quarantined" is 5.
[[nodiscard]] std::optional<std::int64_t> module_state_code(std::string_view text);
// The apply's refusal text for a bundle checksum and size, or nothing when both are fine.
[[nodiscard]] std::optional<std::string> bundle_refusal(std::string_view checksum, std::uint64_t size);
// The apply's refusal text for a command refused whatever the database holds, or nothing.
[[nodiscard]] std::optional<std::string> refusal_before_apply(const KyrCommand& command);

}  // namespace kyr::core::mesh
