#pragma once
// Readers of the standard value kinds that records embed: a span of time, a point
// in time since the Unix epoch, and a file-system path.
#include <cstdint>
#include <string>

#include "core/formats/record/deserializer.hpp"

namespace kyr::core::record {

// Whole seconds and the nanoseconds below one second.
struct SecondsNanos {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const SecondsNanos&, const SecondsNanos&) = default;
};

// A duration: the object {"secs": u64, "nanos": u32} (other keys fail with "unknown
// field `{}`, expected `secs` or `nanos`") or the array [secs, nanos] ("invalid
// length {}, expected struct Duration" when short). Nanoseconds of a second or more
// are carried into the seconds; when the seconds cannot hold them: "overflow
// deserializing Duration".
Status read_duration(Deserializer& d, SecondsNanos& out);

// A point in time as seconds and nanoseconds since the Unix epoch: keys
// `secs_since_epoch` and `nanos_since_epoch`, or a two-element array, otherwise as
// read_duration with "struct SystemTime" and "overflow deserializing SystemTime
// epoch offset"; a time beyond what a clock can hold fails with "overflow
// deserializing SystemTime".
Status read_system_time(Deserializer& d, SecondsNanos& out);

// A file-system path: a string ("invalid type: {}, expected path string").
Status read_path(Deserializer& d, std::string& out);

}  // namespace kyr::core::record
