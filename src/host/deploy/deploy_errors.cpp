/*
 * Builds the display text of both error classes by putting a prefix chosen by kind before the
 * carried text.
 */
#include "host/deploy/deploy_errors.hpp"

#include <fmt/format.h>

namespace kyr::host {

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new Kind without a prefix.
std::string HotReloadError::to_string() const {
  switch (kind_) {
    case Kind::Manifest: return fmt::format("Manifest error: {}", text_);
    case Kind::Watch: return fmt::format("Watch error: {}", text_);
    case Kind::Reload: return fmt::format("Reload failed: {}", text_);
    case Kind::InvalidPath: return fmt::format("Invalid path: {}", text_);
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::Channel: return fmt::format("Channel error: {}", text_);
    case Kind::Parse: return fmt::format("Parse error: {}", text_);
    case Kind::Timeout: return fmt::format("Timeout: {}", text_);
    case Kind::ModuleRestart: return fmt::format("Module restart failed: {}", text_);
  }
  // Reached only for a value outside the enumerators; the text is then shown bare.
  return text_;
}

std::string DeploymentManifestError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Failed to read manifest: {}", text_);
    case Kind::Invalid: return fmt::format("Invalid manifest: {}", text_);
  }
  // The same fallback as above, for a kind that matches no case.
  return text_;
}

}  // namespace kyr::host
