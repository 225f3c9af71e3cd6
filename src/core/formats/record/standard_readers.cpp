#include "core/formats/record/standard_readers.hpp"

#include <limits>

#include "core/formats/record/readers.hpp"

namespace kyr::core::record {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Reads {secs, nanos} under the given names, carrying whole seconds out of the
// nanoseconds (inside the record's reading, so the error takes its place).
Status read_seconds_nanos(Deserializer& d, SecondsNanos& out, std::string_view record, std::string_view secs_key,
                          std::string_view nanos_key, std::string_view overflow_message) {
  const std::string expecting = "struct " + std::string(record);
  auto carry = [&]() -> Status {
    const std::uint64_t whole = out.nanos / kNanosPerSecond;
    if (out.secs > std::numeric_limits<std::uint64_t>::max() - whole) {
      return std::unexpected(Error::custom(std::string(overflow_message)));
    }
    out.secs += whole;
    out.nanos %= kNanosPerSecond;
    return {};
  };
  return read_struct(d,
                     {.name = record,
                      .expecting = expecting,
                      .length_expecting = expecting,
                      .deny_unknown_fields = true,
                      .finish = carry},
                     field(secs_key, out.secs), field(nanos_key, out.nanos));
}

class PathVisitor final : public Visitor {
 public:
  explicit PathVisitor(std::string& out) : out_(out) {}
  std::string expecting() const override { return "path string"; }
  Status visit_str(std::string_view v) override {
    out_.assign(v);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace

Status read_duration(Deserializer& d, SecondsNanos& out) {
  return read_seconds_nanos(d, out, "Duration", "secs", "nanos", "overflow deserializing Duration");
}

Status read_system_time(Deserializer& d, SecondsNanos& out) {
  if (auto st = read_seconds_nanos(d, out, "SystemTime", "secs_since_epoch", "nanos_since_epoch",
                                   "overflow deserializing SystemTime epoch offset");
      !st) {
    return st;
  }
  // The clock counts seconds in a signed 64-bit integer.
  if (out.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(Error::custom("overflow deserializing SystemTime"));
  }
  return {};
}

Status read_path(Deserializer& d, std::string& out) {
  PathVisitor v(out);
  return d.deserialize_str(v);
}

}  // namespace kyr::core::record
