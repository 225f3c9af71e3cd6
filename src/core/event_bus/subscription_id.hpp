#pragma once
// SubscriptionId: the random id of one subscription, shown as its hyphenated UUID text.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "core/formats/uuid.hpp"

namespace kyr::core {

struct SubscriptionId {
  Uuid value;

  // A fresh version 4 id from the secure random source.
  [[nodiscard]] static SubscriptionId new_v4() { return SubscriptionId{Uuid::new_v4()}; }
  // 36 characters, hyphenated lower case.
  [[nodiscard]] std::string to_string() const { return value.to_string(); }
  // SubscriptionId(<text>)
  [[nodiscard]] std::string debug_string() const { return "SubscriptionId(" + value.to_string() + ")"; }

  friend auto operator<=>(const SubscriptionId&, const SubscriptionId&) = default;
};

struct SubscriptionIdHash {
  // The ids are random, so their leading bytes already spread well.
  std::size_t operator()(const SubscriptionId& id) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, id.value.as_bytes().data(), sizeof h);
    return h;
  }
};

}  // namespace kyr::core

template <>
struct std::hash<kyr::core::SubscriptionId> : kyr::core::SubscriptionIdHash {};
