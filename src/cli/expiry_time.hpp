#pragma once
// When something the client asks for expires, as an operator writes it.
#include <cstdint>
#include <string_view>

#include "cli/identity.hpp"

namespace kyr::cli {

// Unix seconds of `text`: a time from `now` ("3600", "30s", "15m", "1h", as the host
// reads its durations) or an RFC 3339 time with its offset ("2030-01-02T03:04:05Z",
// "2030-01-02T04:04:05+01:00"). Refused, naming both forms, for anything else or a time
// beyond the signed 64-bit range.
[[nodiscard]] TextResult<std::int64_t> parse_expiry(std::string_view text, std::int64_t now);

}  // namespace kyr::cli
