#pragma once
// Finding a script module's interpreter: each candidate name is run with "--version"
// (killed after 5 s), its version read from the output and its path looked up in PATH.
// Successful detections are cached per detector.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async_rwlock.hpp"
#include "core/errors/core_error.hpp"
#include "core/formats/semver.hpp"

namespace kyr::core::process {

inline constexpr std::chrono::seconds kVersionProbeTimeout{5};

enum class InterpreterKind : std::uint8_t { Python, NodeJs, Ruby, DotNet };

// "python", "nodejs", "ruby", "dotnet".
[[nodiscard]] std::string_view interpreter_kind_name(InterpreterKind kind);

struct InterpreterInfo {
  InterpreterKind kind = InterpreterKind::Python;
  // As found in PATH, not canonicalised.
  std::string path;
  semver::Version version;
  bool compatible = false;
};

// The version text a candidate's output gives for `kind`, or none.
[[nodiscard]] std::optional<std::string> interpreter_version_text(InterpreterKind kind, std::string_view output);

// The first `PATH` entry (split at ':', "~" expanded) holding an executable regular file
// `name`; none when `path_list` is unset.
[[nodiscard]] std::optional<std::string> locate_in_path(std::string_view name,
                                                        const std::optional<std::string>& path_list);

class InterpreterDetector {
 public:
  // `path_list` stands for the host's PATH (for probing and locating) when given.
  explicit InterpreterDetector(std::optional<std::string> path_list = std::nullopt,
                               std::chrono::steady_clock::duration probe_timeout = kVersionProbeTimeout);

  // CoreError::Runtime "{} interpreter not found on system" when every candidate fails.
  boost::asio::awaitable<Result<InterpreterInfo>> detect_interpreter(InterpreterKind kind);

 private:
  std::optional<std::string> path_list_;
  std::chrono::steady_clock::duration probe_timeout_;
  std::shared_ptr<AsyncRwLock<std::map<InterpreterKind, InterpreterInfo>>> cache_;
};

}  // namespace kyr::core::process
