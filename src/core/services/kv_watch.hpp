#pragma once
// Change events of a key/value store and the filtered stream a watch reads them from.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/broadcast_channel.hpp"
#include "core/errors/core_error.hpp"

namespace kyr::core::services {

using KvValue = std::vector<std::uint8_t>;

inline constexpr std::string_view kKvWatchLogTarget = "kyr_core::services::kv_watch";

// One change of a store: Set (the key now holds the value) or Delete (the key, which
// existed, was removed; value is empty).
struct KvChangeEvent {
  enum class Kind : std::uint8_t { Set, Delete };

  Kind kind = Kind::Set;
  std::string key;
  KvValue value;

  static KvChangeEvent set(std::string key, KvValue value) { return {Kind::Set, std::move(key), std::move(value)}; }
  static KvChangeEvent deleted(std::string key) { return {Kind::Delete, std::move(key), {}}; }

  friend bool operator==(const KvChangeEvent&, const KvChangeEvent&) = default;
};

// The filter of a watch. Prefix: keys beginning with `prefix` (the empty prefix matches
// every key). ModuleScoped: keys beginning with `module_name_prefix` whose user part
// (the text after the key's first ':') begins with `user_key_prefix`; a key without ':'
// matches only an empty `user_key_prefix`. Byte-wise, case-sensitive.
struct KvWatchScope {
  enum class Kind : std::uint8_t { Prefix, ModuleScoped };

  Kind kind = Kind::Prefix;
  std::string prefix;  // Prefix only
  std::string module_name_prefix;  // ModuleScoped only
  std::string user_key_prefix;  // ModuleScoped only

  static KvWatchScope for_prefix(std::string prefix) { return {Kind::Prefix, std::move(prefix), {}, {}}; }
  static KvWatchScope module_scoped(std::string module_name_prefix, std::string user_key_prefix) {
    return {Kind::ModuleScoped, {}, std::move(module_name_prefix), std::move(user_key_prefix)};
  }

  [[nodiscard]] bool matches(std::string_view key) const;
  // Prefix("p") or ModuleScoped { module_name_prefix: "m@", user_key_prefix: "x" }.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const KvWatchScope&, const KvWatchScope&) = default;
};

using KvChangeReceiver = BroadcastReceiver<KvChangeEvent>;

// A receiver on a store's change broadcast with its scope. It sees only changes sent
// after it was subscribed. Owned by one reader at a time; move-only.
class KvWatchStream {
 public:
  KvWatchStream(KvWatchScope scope, KvChangeReceiver receiver)
      : scope_(std::move(scope)), receiver_(std::move(receiver)) {}

  [[nodiscard]] const KvWatchScope& scope() const { return scope_; }

  // The next change whose key matches the scope. A lag is logged ("KV watch stream
  // lagged, skipped {} events") and reading goes on; once the store is gone and
  // everything sent has been read: Runtime "KV watch channel closed".
  boost::asio::awaitable<Result<KvChangeEvent>> recv();
  // As recv, without waiting: none when no matching change is ready yet.
  std::optional<Result<KvChangeEvent>> try_recv();

 private:
  // The answer for one item of the receiver: none to go on reading.
  std::optional<Result<KvChangeEvent>> accept(ResultOf<KvChangeEvent, RecvError> got) const;

  KvWatchScope scope_;
  KvChangeReceiver receiver_;
};

}  // namespace kyr::core::services
