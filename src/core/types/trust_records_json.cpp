#include "core/types/trust_records_json.hpp"

#include <array>
#include <limits>
#include <string>

#include "core/formats/record/standard_readers.hpp"
#include "core/formats/uuid.hpp"
#include "core/types/record_json.hpp"

namespace kyr::core {

namespace {

using record::Deserializer;
using record::Error;
using record::SeqAccess;
using record::Status;
using record::Visitor;

constexpr std::array<std::string_view, kTrustTierCount> kTierNames = {"Core", "Trusted", "Vendor", "Deprecated"};
constexpr std::array<std::string_view, kOnRevokePolicyCount> kOnRevokeNames = {"BlockFuture", "Quarantine",
                                                                               "Terminate"};

class UuidVisitor final : public Visitor {
 public:
  explicit UuidVisitor(UuidBytes& out) : out_(out) {}
  std::string expecting() const override { return "a formatted UUID string"; }
  Status visit_str(std::string_view text) override {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::unexpected(Error::custom(uuid.error().to_string()));
    out_ = uuid->as_bytes();
    return {};
  }

 private:
  UuidBytes& out_;
};

}  // namespace

Status read_uuid_text(Deserializer& d, UuidBytes& out) {
  UuidVisitor v(out);
  return d.deserialize_str(v);
}

namespace {

// Reads an optional enumeration by its name and keeps the name as text.
template <class E, std::string_view (*kName)(E)>
Status read_enum_name(Deserializer& d, std::optional<std::string>& out) {
  return record::read_option(
      d,
      [&]() -> Status {
        out.reset();
        return {};
      },
      [&](Deserializer& inner) -> Status {
        E value{};
        if (auto st = record::read(inner, value); !st) return st;
        out = std::string(kName(value));
        return {};
      });
}

}  // namespace

Status read_trust_tier_name(Deserializer& d, std::optional<std::string>& out) {
  return read_enum_name<TrustTier, &trust_tier_name>(d, out);
}

Status read_on_revoke_name(Deserializer& d, std::optional<std::string>& out) {
  return read_enum_name<OnRevokePolicy, &on_revoke_policy_name>(d, out);
}

namespace {

// Exactly 32 integers 0-255; more are refused by the format after the 32nd.
class PublicKeyVisitor final : public Visitor {
 public:
  explicit PublicKeyVisitor(std::array<std::uint8_t, 32>& out) : out_(out) {}
  std::string expecting() const override { return "an array of length 32"; }
  Status visit_seq(SeqAccess& seq) override {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto got = seq.next_element([&](Deserializer& d) { return record::read(d, bytes[i]); });
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return std::unexpected(Error::invalid_length(i, expecting()));
    }
    out_ = bytes;
    return {};
  }

 private:
  std::array<std::uint8_t, 32>& out_;
};

}  // namespace

Status json_reading::read_public_key(Deserializer& d, std::array<std::uint8_t, 32>& out) {
  PublicKeyVisitor v(out);
  return d.deserialize_seq(v);
}

Status json_reading::read_time_point(Deserializer& d, TimePoint& out) {
  record::SecondsNanos value;
  if (auto st = record::read_system_time(d, value); !st) return st;
  // read_system_time keeps the seconds within the signed range.
  out = TimePoint{static_cast<std::int64_t>(value.secs), value.nanos};
  return {};
}

JsonWrite<nlohmann::ordered_json> serialize_trust_policy(const TrustPolicy& policy) {
  return json_writing::guarded([&] { return json_writing::value_json(policy); });
}

JsonWrite<nlohmann::ordered_json> serialize_operator(const Operator& op) {
  return json_writing::guarded([&] { return json_writing::value_json(op); });
}

JsonWrite<nlohmann::ordered_json> serialize_subscription_metadata(const SubscriptionMetadata& metadata) {
  return json_writing::guarded([&] { return json_writing::value_json(metadata); });
}

JsonWrite<nlohmann::ordered_json> serialize_actor_context(const ActorContext& actor) {
  return json_writing::guarded([&] { return json_writing::value_json(actor); });
}

namespace json_writing {

Json time_point_json(const TimePoint& time) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const __int128 secs = static_cast<__int128>(time.secs) + time.nanos / kNanosPerSecond;
  if (secs < 0) throw Unwritable{RecordWriteError(RecordWriteError::Kind::TimeBeforeEpoch)};
  if (secs > std::numeric_limits<std::int64_t>::max()) {
    throw Unwritable{RecordWriteError(RecordWriteError::Kind::TimeOverflow)};
  }
  return Json{{"secs_since_epoch", static_cast<std::uint64_t>(secs)},
              {"nanos_since_epoch", time.nanos % kNanosPerSecond}};
}

}  // namespace json_writing

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<TrustTier>::read(Deserializer& d, TrustTier& out) {
  auto index = read_unit_enum(d, EnumShape{"TrustTier", kTierNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<TrustTier>(*index);
  return {};
}

Status Reader<OnRevokePolicy>::read(Deserializer& d, OnRevokePolicy& out) {
  auto index = read_unit_enum(d, EnumShape{"OnRevokePolicy", kOnRevokeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<OnRevokePolicy>(*index);
  return {};
}

Status Reader<TrustPolicy>::read(Deserializer& d, TrustPolicy& out) { return json_reading::read_record(d, out); }

Status Reader<Operator>::read(Deserializer& d, Operator& out) { return json_reading::read_record(d, out); }

Status Reader<SubscriptionMetadata>::read(Deserializer& d, SubscriptionMetadata& out) {
  return json_reading::read_record(d, out);
}

Status Reader<ActorContext>::read(Deserializer& d, ActorContext& out) { return json_reading::read_record(d, out); }

}  // namespace kyr::core::record
