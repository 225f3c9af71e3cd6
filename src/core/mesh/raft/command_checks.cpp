/*
 * Decides from a command's own fields whether it must be refused, and records a module's bundle
 * figures. refusal_before_apply picks the check by the command's kind: registrations and updates
 * go through bundle_refusal, a state change through module_state_code, and every other kind
 * passes. Nothing here reads stored state, so the same command gets the same answer on each node.
 */
#include "core/mesh/raft/command_checks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace kyr::core::mesh {

void record_bundle(ModuleMetadata& metadata, const std::string& checksum, std::uint64_t size) {
  if (checksum == kNoBundleChecksum && !metadata.bundle_checksum) return;
  metadata.bundle_checksum = checksum;
  metadata.bundle_size = size;
}

bool valid_bundle_checksum(std::string_view checksum) {
  // isxdigit is undefined for negative values, which a plain char may hold, hence the cast.
  return checksum.size() == 64 && std::all_of(checksum.begin(), checksum.end(), [](char ch) {
           return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
         });
}

std::optional<std::int64_t> module_state_code(std::string_view text) {
  // Two texts share code 1, so a code cannot be turned back into one certain text.
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kCodes{{
      {"loading", 0}, {"active", 1}, {"running", 1}, {"failed", 2}, {"stopping", 3}, {"stopped", 4}, {"quarantined", 5},
  }};
  for (const auto& [name, code] : kCodes) {
    if (name == text) return code;
  }
  return std::nullopt;
}

std::optional<std::string> bundle_refusal(std::string_view checksum, std::uint64_t size) {
  if (!valid_bundle_checksum(checksum)) return fmt::format("Invalid BLAKE3 checksum: {}", checksum);
  // The limit itself passes: 1073741824 is accepted, 1073741825 refused.
  if (size > kMaxBundleSize) return fmt::format("Bundle size {} exceeds 1GB limit", size);
  return std::nullopt;
}

std::optional<std::string> refusal_before_apply(const KyrCommand& command) {
  if (const auto* c = std::get_if<KyrCommand::RegisterModule>(&command.value)) {
    return bundle_refusal(c->bundle_checksum, c->bundle_size);
  }
  if (const auto* c = std::get_if<KyrCommand::UpdateModule>(&command.value)) {
    return bundle_refusal(c->new_checksum, c->new_size);
  }
  if (const auto* c = std::get_if<KyrCommand::UpdateModuleState>(&command.value)) {
    if (!module_state_code(c->state)) return fmt::format("Invalid module state: {}", c->state);
  }
  return std::nullopt;
}

}  // namespace kyr::core::mesh
