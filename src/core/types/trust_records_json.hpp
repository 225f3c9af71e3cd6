#pragma once
// JSON forms of `TrustPolicy`, `Operator`, `SubscriptionMetadata` and
// `ActorContext`, the records that commands carry under `policy`, `operator`,
// `metadata` and `actor`. Each is an object (unknown keys skipped) or an array
// of exactly one element per field, optional fields included (as null).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/formats/record/readers.hpp"
#include "core/types/actor_context.hpp"
#include "core/types/json_form.hpp"
#include "core/types/operator.hpp"
#include "core/types/subscription_metadata.hpp"
#include "core/types/trust_policy.hpp"
#include "core/types/uuid_bytes.hpp"

namespace kyr::core {

template <ParsedJson J>
JsonRead<TrustPolicy> deserialize_trust_policy(const J& value) {
  return record::from_json_value<TrustPolicy>(value);
}
template <ParsedJson J>
JsonRead<Operator> deserialize_operator(const J& value) {
  return record::from_json_value<Operator>(value);
}
template <ParsedJson J>
JsonRead<SubscriptionMetadata> deserialize_subscription_metadata(const J& value) {
  return record::from_json_value<SubscriptionMetadata>(value);
}
template <ParsedJson J>
JsonRead<ActorContext> deserialize_actor_context(const J& value) {
  return record::from_json_value<ActorContext>(value);
}

JsonWrite<nlohmann::ordered_json> serialize_trust_policy(const TrustPolicy& policy);
JsonWrite<nlohmann::ordered_json> serialize_operator(const Operator& op);
// `id` as the hyphenated lower-case UUID text, `created_at` as
// {"secs_since_epoch", "nanos_since_epoch"}, which cannot hold a time before 1970.
JsonWrite<nlohmann::ordered_json> serialize_subscription_metadata(const SubscriptionMetadata& metadata);
JsonWrite<nlohmann::ordered_json> serialize_actor_context(const ActorContext& actor);

// A UUID in any of its four text forms ("a formatted UUID string"); a text that
// is no UUID fails with "UUID parsing failed: {}".
record::Status read_uuid_text(record::Deserializer& d, UuidBytes& out);

// Optional texts that must name a `TrustTier` or an `OnRevokePolicy` (null: none);
// any other name fails with "unknown variant `{}`, expected one of ...".
record::Status read_trust_tier_name(record::Deserializer& d, std::optional<std::string>& out);
record::Status read_on_revoke_name(record::Deserializer& d, std::optional<std::string>& out);

}  // namespace kyr::core

namespace kyr::core::record {

template <>
struct Reader<TrustTier> {
  static Status read(Deserializer& d, TrustTier& out);
};
template <>
struct Reader<OnRevokePolicy> {
  static Status read(Deserializer& d, OnRevokePolicy& out);
};
template <>
struct Reader<TrustPolicy> {
  static Status read(Deserializer& d, TrustPolicy& out);
};
template <>
struct Reader<Operator> {
  static Status read(Deserializer& d, Operator& out);
};
template <>
struct Reader<SubscriptionMetadata> {
  static Status read(Deserializer& d, SubscriptionMetadata& out);
};
template <>
struct Reader<ActorContext> {
  static Status read(Deserializer& d, ActorContext& out);
};

}  // namespace kyr::core::record
