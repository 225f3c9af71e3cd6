#pragma once
// Semantic versions (Semantic Versioning 2.0.0) and version requirements in the
// comparator syntax (`^1.2`, `>=1.0, <2.0`, `1.*`, ...).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::semver {

// The part of a version text an error concerns.
enum class Position { Major, Minor, Patch, Pre, Build };

// A comparator's operator. `Wildcard` is `M.*` or `M.m.*`.
enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// A version or requirement text that does not parse. Messages carry no byte offsets.
class SemverError {
 public:
  enum class Kind {
    EmptyVersion,           // ""
    EmptyRequirement,       // "" or blanks only
    UnexpectedEnd,          // "1.2"
    LeadingZero,            // "01.2.3", "1.2.3-01"
    Overflow,               // a number above 2^64 - 1
    EmptySegment,           // "1.2.3-", "1.2.3-a..b"
    UnexpectedChar,         // "a.2.3", "1..3"
    UnexpectedCharAfter,    // "1.2.3x", "1.2-beta" in a requirement
    ExpectedComma,          // ">=1.0 <2.0"
    UnexpectedAfterWildcard,  // "1.*.3"
    WildcardAfterOperator,  // ">=1.*"
    LoneWildcardNotAlone,   // "*, <2"
  };

  Kind kind;
  Position position = Position::Major;
  // The offending character as written (UTF-8), for the kinds that name one.
  std::string character;
  // The operator in front of a wildcard, for `WildcardAfterOperator`.
  Op op = Op::Exact;

  [[nodiscard]] std::string to_string() const;
  // SemverError { kind: K, message: "..." }, the form nested in other errors' debug texts.
  [[nodiscard]] std::string debug_string() const;
};

// A version: MAJOR.MINOR.PATCH[-PRE][+BUILD]. `pre` and `build` hold the dot-separated
// identifiers as written, empty when absent.
//
// Order (`<=>`): major, minor, patch, then pre-release by precedence (a release ranks
// above its pre-releases), then build metadata as the last tie-breaker so that the order
// is total and agrees with `==`. Requirement matching ignores build metadata.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  [[nodiscard]] static ResultOf<Version, SemverError> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// One comparator of a requirement. `minor` and `patch` are absent where the text left them
// out (`^1`, `~1.2`, `1.*`); `pre` is only ever set together with `patch`.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;

  // The comparator's own test, without the pre-release rule of `VersionReq::matches`.
  [[nodiscard]] bool matches(const Version& v) const;
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Comparator&, const Comparator&) = default;
};

// Comparators separated by commas; a version matches when it satisfies all of them.
// A bare version means `^`; a lone `*` is the requirement with no comparators.
class VersionReq {
 public:
  std::vector<Comparator> comparators;

  [[nodiscard]] static ResultOf<VersionReq, SemverError> parse(std::string_view text);
  // A version with a pre-release matches only when some comparator names the same
  // major.minor.patch with a pre-release: `>=1.0.0-rc.1` admits 1.0.0-rc.2, not 1.1.0-rc.1.
  [[nodiscard]] bool matches(const Version& v) const;
  // The normalised form: comparators joined by ", ", "*" when there are none.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const VersionReq&, const VersionReq&) = default;
};

}  // namespace kyr::core::semver
