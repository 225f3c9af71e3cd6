#include "core/types/log_entry_codec.hpp"

#include <algorithm>
#include <concepts>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/types/record_fields.hpp"

namespace kyr::core {

std::string LogEntryStorageError::to_string() const {
  switch (kind_) {
    case Kind::Serialize: return "Failed to serialize entry: " + cause_.to_string();
    case Kind::Deserialize: return "Failed to deserialize entry: " + cause_.to_string();
  }
  return {};
}

namespace {

using Status = ResultOf<void, CodecError>;

#define KYR_TRY(expr)                                         \
  do {                                                        \
    if (auto kyr_try_ = (expr); !kyr_try_) {                  \
      return std::unexpected<CodecError>(kyr_try_.error());   \
    }                                                         \
  } while (0)

// The records of record_fields.hpp are written in the order of their field list.
template <class R>
  requires fields::Described<std::remove_const_t<R>>
auto codec_fields(R& r) {
  return fields::members(r);
}

// Records that have only the binary form, each in declaration order.
#define KYR_FIELDS(Type, ...)                                 \
  template <class R>                                          \
    requires std::same_as<std::remove_const_t<R>, Type>       \
  auto codec_fields(R& r) {                                   \
    return std::tie(__VA_ARGS__);                             \
  }

using PC = PlacementConstraint;

KYR_FIELDS(PC::MinMemory, r.value)
KYR_FIELDS(PC::MinCPU, r.value)
KYR_FIELDS(PC::MaxLatency, r.value)
KYR_FIELDS(PC::NodeLabels, r.value)
KYR_FIELDS(PC::AntiAffinity, r.value)
KYR_FIELDS(PC::PreferredNodes, r.value)
KYR_FIELDS(BasicNode, r.addr)
KYR_FIELDS(Membership, r.configs, r.nodes)
KYR_FIELDS(EntryPayload::Blank)
KYR_FIELDS(EntryPayload::Normal, r.command)

#undef KYR_FIELDS

template <class T>
concept Record = requires(T& t) { codec_fields(t); };

// Records whose whole binary form is their `value` union.
template <class T>
concept UnionRecord = std::same_as<T, PlacementConstraint> || std::same_as<T, KvBatchOp> ||
                      std::same_as<T, KyrCommand> || std::same_as<T, EntryPayload>;

constexpr std::uint32_t enum_count(RuntimeType) { return kRuntimeTypeCount; }
constexpr std::uint32_t enum_count(TrustTier) { return kTrustTierCount; }
constexpr std::uint32_t enum_count(OnRevokePolicy) { return kOnRevokePolicyCount; }

template <class E>
concept CodecEnum = std::is_enum_v<E> && requires(E e) { enum_count(e); };

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// Every overload is declared before the templates that call it.
Status write_value(ByteWriter& w, std::uint32_t v);
Status write_value(ByteWriter& w, std::uint64_t v);
Status write_value(ByteWriter& w, std::int64_t v);
Status write_value(ByteWriter& w, bool v);
Status write_value(ByteWriter& w, const std::string& v);
Status write_value(ByteWriter& w, const Bytes& v);
Status write_value(ByteWriter& w, const std::array<std::uint8_t, 32>& v);
Status write_value(ByteWriter& w, const UuidBytes& v);
Status write_value(ByteWriter& w, const std::filesystem::path& v);
Status write_value(ByteWriter& w, const Duration& v);
Status write_value(ByteWriter& w, const TimePoint& v);
Status write_value(ByteWriter& w, const ConfigValue& v);
template <CodecEnum E>
Status write_value(ByteWriter& w, E v);
template <class T>
Status write_value(ByteWriter& w, const std::vector<T>& v);
template <class T>
Status write_value(ByteWriter& w, const std::optional<T>& v);
template <class T>
Status write_value(ByteWriter& w, const std::set<T>& v);
template <class K, class V>
Status write_value(ByteWriter& w, const std::unordered_map<K, V>& v);
template <class K, class V>
Status write_value(ByteWriter& w, const std::map<K, V>& v);
template <class... Ts>
Status write_value(ByteWriter& w, const std::variant<Ts...>& v);
template <Record T>
Status write_value(ByteWriter& w, const T& v);
template <UnionRecord T>
Status write_value(ByteWriter& w, const T& v);

Status read_value(ByteReader& r, std::uint32_t& v);
Status read_value(ByteReader& r, std::uint64_t& v);
Status read_value(ByteReader& r, std::int64_t& v);
Status read_value(ByteReader& r, bool& v);
Status read_value(ByteReader& r, std::string& v);
Status read_value(ByteReader& r, Bytes& v);
Status read_value(ByteReader& r, std::array<std::uint8_t, 32>& v);
Status read_value(ByteReader& r, UuidBytes& v);
Status read_value(ByteReader& r, std::filesystem::path& v);
Status read_value(ByteReader& r, Duration& v);
Status read_value(ByteReader& r, TimePoint& v);
Status read_value(ByteReader& r, ConfigValue& v);
template <CodecEnum E>
Status read_value(ByteReader& r, E& v);
template <class T>
Status read_value(ByteReader& r, std::vector<T>& v);
template <class T>
Status read_value(ByteReader& r, std::optional<T>& v);
template <class T>
Status read_value(ByteReader& r, std::set<T>& v);
template <class K, class V>
Status read_value(ByteReader& r, std::unordered_map<K, V>& v);
template <class K, class V>
Status read_value(ByteReader& r, std::map<K, V>& v);
template <class... Ts>
Status read_value(ByteReader& r, std::variant<Ts...>& v);
template <Record T>
Status read_value(ByteReader& r, T& v);
template <UnionRecord T>
Status read_value(ByteReader& r, T& v);

// Elements reserved ahead of reading a container of `count` elements.
template <class T>
std::size_t reserve_hint(std::uint64_t count) {
  constexpr std::size_t cap = std::max<std::size_t>(1, kMaxContainerReserveBytes / sizeof(T));
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

// ---- writing ----

Status write_value(ByteWriter& w, std::uint32_t v) {
  w.put_varint(v);
  return {};
}
Status write_value(ByteWriter& w, std::uint64_t v) {
  w.put_varint(v);
  return {};
}
Status write_value(ByteWriter& w, std::int64_t v) {
  w.put_zigzag(v);
  return {};
}
Status write_value(ByteWriter& w, bool v) {
  w.put_bool(v);
  return {};
}
Status write_value(ByteWriter& w, const std::string& v) { return w.put_text(v); }
Status write_value(ByteWriter& w, const Bytes& v) {
  w.put_byte_string(v);
  return {};
}
Status write_value(ByteWriter& w, const std::array<std::uint8_t, 32>& v) {
  w.put_raw(v);
  return {};
}
Status write_value(ByteWriter& w, const UuidBytes& v) {
  w.put_u8(16);
  w.put_raw(v);
  return {};
}
Status write_value(ByteWriter& w, const std::filesystem::path& v) {
  if (!is_valid_utf8(v.native())) return fail(CodecError::of(CodecError::Kind::PathNotUtf8));
  return w.put_text(v.native());
}

// Written normalised, so that what is written reads back as the same value.
Status write_value(ByteWriter& w, const Duration& v) {
  const std::uint64_t carry = v.nanos / kNanosPerSec;
  if (v.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return fail(CodecError::of(CodecError::Kind::DurationWriteOverflow));
  }
  w.put_varint(v.secs + carry);
  w.put_varint(v.nanos % kNanosPerSec);
  return {};
}

Status write_value(ByteWriter& w, const TimePoint& v) {
  const std::int64_t carry = v.nanos / kNanosPerSec;
  if (v.secs > std::numeric_limits<std::int64_t>::max() - carry) {
    return fail(CodecError::of(CodecError::Kind::TimeWriteOverflow));
  }
  const std::int64_t secs = v.secs + carry;
  if (secs < 0) return fail(CodecError::of(CodecError::Kind::TimeBeforeEpoch));
  w.put_varint(static_cast<std::uint64_t>(secs));
  w.put_varint(v.nanos % kNanosPerSec);
  return {};
}

// A configuration value is its kind's index (the order of ConfigValue::Kind)
// followed by its content; a map is its count, then each key and value.
Status write_config_value(ByteWriter& w, const ConfigValue& v, std::size_t depth) {
  if (depth > kMaxConfigValueDepth) return fail(CodecError::nesting_too_deep(kMaxConfigValueDepth));
  w.put_varint(v.value.index());
  switch (v.kind()) {
    case ConfigValue::Kind::U16: w.put_varint(std::get<std::uint16_t>(v.value)); return {};
    case ConfigValue::Kind::U32: w.put_varint(std::get<std::uint32_t>(v.value)); return {};
    case ConfigValue::Kind::String: return w.put_text(std::get<std::string>(v.value));
    case ConfigValue::Kind::Bool: w.put_bool(std::get<bool>(v.value)); return {};
    case ConfigValue::Kind::Map: {
      const auto& map = std::get<ConfigValue::Map>(v.value);
      w.put_varint(map.size());
      for (const auto& [key, inner] : map) {
        KYR_TRY(w.put_text(key));
        KYR_TRY(write_config_value(w, inner, depth + 1));
      }
      return {};
    }
  }
  return {};
}

Status write_value(ByteWriter& w, const ConfigValue& v) { return write_config_value(w, v, 1); }

template <CodecEnum E>
Status write_value(ByteWriter& w, E v) {
  w.put_varint(static_cast<std::uint32_t>(v));
  return {};
}

template <class T>
Status write_value(ByteWriter& w, const std::vector<T>& v) {
  w.put_varint(v.size());
  for (const auto& e : v) KYR_TRY(write_value(w, e));
  return {};
}

template <class T>
Status write_value(ByteWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.put_u8(0);
    return {};
  }
  w.put_u8(1);
  return write_value(w, *v);
}

template <class T>
Status write_value(ByteWriter& w, const std::set<T>& v) {
  w.put_varint(v.size());
  for (const auto& e : v) KYR_TRY(write_value(w, e));
  return {};
}

// Either kind of map: the count, then each key followed by its value.
template <class Map>
Status write_map(ByteWriter& w, const Map& v) {
  w.put_varint(v.size());
  for (const auto& [key, value] : v) {
    KYR_TRY(write_value(w, key));
    KYR_TRY(write_value(w, value));
  }
  return {};
}

template <class K, class V>
Status write_value(ByteWriter& w, const std::unordered_map<K, V>& v) {
  return write_map(w, v);
}

template <class K, class V>
Status write_value(ByteWriter& w, const std::map<K, V>& v) {
  return write_map(w, v);
}

template <class... Ts>
Status write_value(ByteWriter& w, const std::variant<Ts...>& v) {
  w.put_varint(v.index());
  return std::visit([&w](const auto& alternative) { return write_value(w, alternative); }, v);
}

template <Record T>
Status write_value(ByteWriter& w, const T& v) {
  return std::apply(
      [&w](const auto&... field) {
        Status s;
        (void)((s = write_value(w, field)) && ...);
        return s;
      },
      codec_fields(v));
}

template <UnionRecord T>
Status write_value(ByteWriter& w, const T& v) {
  return write_value(w, v.value);
}

// ---- reading ----

Status read_value(ByteReader& r, std::uint32_t& v) {
  auto x = r.get_varint_u32();
  if (!x) return fail(x.error());
  v = *x;
  return {};
}
Status read_value(ByteReader& r, std::uint64_t& v) {
  auto x = r.get_varint_u64();
  if (!x) return fail(x.error());
  v = *x;
  return {};
}
Status read_value(ByteReader& r, std::int64_t& v) {
  auto x = r.get_zigzag();
  if (!x) return fail(x.error());
  v = *x;
  return {};
}
Status read_value(ByteReader& r, bool& v) {
  auto x = r.get_bool();
  if (!x) return fail(x.error());
  v = *x;
  return {};
}
Status read_value(ByteReader& r, std::string& v) {
  auto x = r.get_text();
  if (!x) return fail(x.error());
  v = std::move(*x);
  return {};
}
Status read_value(ByteReader& r, Bytes& v) {
  auto x = r.get_byte_string();
  if (!x) return fail(x.error());
  v = std::move(*x);
  return {};
}
Status read_value(ByteReader& r, std::array<std::uint8_t, 32>& v) {
  auto x = r.get_raw(v.size());
  if (!x) return fail(x.error());
  std::copy(x->begin(), x->end(), v.begin());
  return {};
}
Status read_value(ByteReader& r, UuidBytes& v) {
  auto n = r.get_varint_u64();
  if (!n) return fail(n.error());
  if (*n > r.remaining()) return fail(CodecError::end_of_input(*n - r.remaining()));
  if (*n != v.size()) return fail(CodecError::uuid_length(*n));
  auto x = r.get_raw(v.size());
  if (!x) return fail(x.error());
  std::copy(x->begin(), x->end(), v.begin());
  return {};
}
Status read_value(ByteReader& r, std::filesystem::path& v) {
  auto x = r.get_text();
  if (!x) return fail(x.error());
  v = std::filesystem::path(std::move(*x));
  return {};
}

// Seconds and nanoseconds, normalised: whole seconds in `nanos` carried into `secs`;
// a carry past the u64 range fails with `overflow`.
ResultOf<Duration, CodecError> read_secs_nanos(ByteReader& r, CodecError::Kind overflow) {
  auto secs = r.get_varint_u64();
  if (!secs) return fail(secs.error());
  auto nanos = r.get_varint_u32();
  if (!nanos) return fail(nanos.error());
  const std::uint64_t carry = *nanos / kNanosPerSec;
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry) return fail(CodecError::of(overflow));
  return Duration{*secs + carry, *nanos % kNanosPerSec};
}

Status read_value(ByteReader& r, Duration& v) {
  auto d = read_secs_nanos(r, CodecError::Kind::DurationOverflow);
  if (!d) return fail(d.error());
  v = *d;
  return {};
}

Status read_value(ByteReader& r, TimePoint& v) {
  auto d = read_secs_nanos(r, CodecError::Kind::TimeEpochOffsetOverflow);
  if (!d) return fail(d.error());
  const std::uint64_t total = d->secs;
  const std::uint32_t nanos_in_sec = d->nanos;
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(CodecError::of(CodecError::Kind::TimeOverflow));
  }
  v = TimePoint{static_cast<std::int64_t>(total), nanos_in_sec};
  return {};
}

Status read_config_value(ByteReader& r, ConfigValue& v, std::size_t depth) {
  if (depth > kMaxConfigValueDepth) return fail(CodecError::nesting_too_deep(kMaxConfigValueDepth));
  auto kind = r.get_varint_u32();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case static_cast<std::uint32_t>(ConfigValue::Kind::U16): {
      auto x = r.get_varint_u16();
      if (!x) return fail(x.error());
      v.value = *x;
      return {};
    }
    case static_cast<std::uint32_t>(ConfigValue::Kind::U32): {
      auto x = r.get_varint_u32();
      if (!x) return fail(x.error());
      v.value = *x;
      return {};
    }
    case static_cast<std::uint32_t>(ConfigValue::Kind::String): {
      auto x = r.get_text();
      if (!x) return fail(x.error());
      v.value = std::move(*x);
      return {};
    }
    case static_cast<std::uint32_t>(ConfigValue::Kind::Bool): {
      auto x = r.get_bool();
      if (!x) return fail(x.error());
      v.value = *x;
      return {};
    }
    case static_cast<std::uint32_t>(ConfigValue::Kind::Map): {
      auto count = r.get_count();
      if (!count) return fail(count.error());
      auto& map = v.value.emplace<ConfigValue::Map>();
      map.reserve(reserve_hint<ConfigValue::Map::value_type>(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = r.get_text();
        if (!key) return fail(key.error());
        ConfigValue inner;
        KYR_TRY(read_config_value(r, inner, depth + 1));
        map.insert_or_assign(std::move(*key), std::move(inner));
      }
      return {};
    }
    default:
      return fail(CodecError::invalid_variant_index(*kind, kConfigValueKindCount));
  }
}

Status read_value(ByteReader& r, ConfigValue& v) { return read_config_value(r, v, 1); }

template <CodecEnum E>
Status read_value(ByteReader& r, E& v) {
  auto x = r.get_varint_u32();
  if (!x) return fail(x.error());
  if (*x >= enum_count(E{})) return fail(CodecError::invalid_variant_index(*x, enum_count(E{})));
  v = static_cast<E>(*x);
  return {};
}

template <class T>
Status read_value(ByteReader& r, std::vector<T>& v) {
  auto count = r.get_count();
  if (!count) return fail(count.error());
  v.clear();
  v.reserve(reserve_hint<T>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) KYR_TRY(read_value(r, v.emplace_back()));
  return {};
}

template <class T>
Status read_value(ByteReader& r, std::optional<T>& v) {
  auto present = r.get_option_tag();
  if (!present) return fail(present.error());
  if (!*present) {
    v.reset();
    return {};
  }
  return read_value(r, v.emplace());
}

// A repeated element is kept once.
template <class T>
Status read_value(ByteReader& r, std::set<T>& v) {
  auto count = r.get_count();
  if (!count) return fail(count.error());
  v.clear();
  for (std::uint64_t i = 0; i < *count; ++i) {
    T e{};
    KYR_TRY(read_value(r, e));
    v.insert(std::move(e));
  }
  return {};
}

// Either kind of map; a repeated key keeps the value read last.
template <class Map>
Status read_map(ByteReader& r, Map& v) {
  auto count = r.get_count();
  if (!count) return fail(count.error());
  v.clear();
  if constexpr (requires { v.reserve(std::size_t{}); }) {
    v.reserve(reserve_hint<typename Map::value_type>(*count));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    typename Map::key_type key{};
    KYR_TRY(read_value(r, key));
    typename Map::mapped_type value{};
    KYR_TRY(read_value(r, value));
    v.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
}

template <class K, class V>
Status read_value(ByteReader& r, std::unordered_map<K, V>& v) {
  return read_map(r, v);
}

template <class K, class V>
Status read_value(ByteReader& r, std::map<K, V>& v) {
  return read_map(r, v);
}

template <class V, std::size_t... I>
Status read_alternative(ByteReader& r, V& v, std::size_t index, std::index_sequence<I...>) {
  using Reader = Status (*)(ByteReader&, V&);
  static constexpr Reader readers[] = {
      +[](ByteReader& rr, V& vv) -> Status { return read_value(rr, vv.template emplace<I>()); }...};
  return readers[index](r, v);
}

template <class... Ts>
Status read_value(ByteReader& r, std::variant<Ts...>& v) {
  auto index = r.get_varint_u32();
  if (!index) return fail(index.error());
  if (*index >= sizeof...(Ts)) return fail(CodecError::invalid_variant_index(*index, sizeof...(Ts)));
  return read_alternative(r, v, *index, std::index_sequence_for<Ts...>{});
}

template <Record T>
Status read_value(ByteReader& r, T& v) {
  return std::apply(
      [&r](auto&... field) {
        Status s;
        (void)((s = read_value(r, field)) && ...);
        return s;
      },
      codec_fields(v));
}

template <UnionRecord T>
Status read_value(ByteReader& r, T& v) {
  return read_value(r, v.value);
}

// Appends `value`; a failed write leaves `out` as it was.
template <class T>
Status encode_into(const T& value, ByteWriter& out) {
  const std::size_t start = out.size();
  auto s = write_value(out, value);
  if (!s) out.truncate(start);
  return s;
}

template <class T>
ResultOf<T, CodecError> decode_from(ByteReader& in) {
  T value{};
  KYR_TRY(read_value(in, value));
  return value;
}

// Typical commands fit without regrowing the buffer.
constexpr std::size_t kInitialEntryCapacity = 256;

}  // namespace

ResultOf<void, CodecError> encode_command(const KyrCommand& command, ByteWriter& out) {
  return encode_into(command, out);
}

ResultOf<KyrCommand, CodecError> decode_command(ByteReader& in) { return decode_from<KyrCommand>(in); }

ResultOf<void, CodecError> encode_membership(const Membership& membership, ByteWriter& out) {
  return encode_into(membership, out);
}

ResultOf<Membership, CodecError> decode_membership(ByteReader& in) { return decode_from<Membership>(in); }

ResultOf<Operator, CodecError> deserialize_operator(ByteReader& in) { return decode_from<Operator>(in); }

ResultOf<void, CodecError> encode_entry_payload(const EntryPayload& payload, ByteWriter& out) {
  return encode_into(payload, out);
}

ResultOf<EntryPayload, CodecError> decode_entry_payload(ByteReader& in) {
  return decode_from<EntryPayload>(in);
}

ResultOf<std::vector<std::uint8_t>, LogEntryStorageError> encode_log_entry(const Entry& entry) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kInitialEntryCapacity);
  ByteWriter w(std::move(buffer));
  w.put_varint(entry.log_id.leader_id.term);
  w.put_varint(entry.log_id.leader_id.node_id);
  w.put_varint(entry.log_id.index);
  if (auto s = encode_entry_payload(entry.payload, w); !s) {
    return fail(LogEntryStorageError(LogEntryStorageError::Kind::Serialize, s.error()));
  }
  return std::move(w).take();
}

ResultOf<Entry, LogEntryStorageError> decode_log_entry(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  auto failed = [](const CodecError& e) {
    return fail(LogEntryStorageError(LogEntryStorageError::Kind::Deserialize, e));
  };
  Entry entry;
  for (std::uint64_t* field : {&entry.log_id.leader_id.term, &entry.log_id.leader_id.node_id, &entry.log_id.index}) {
    auto x = r.get_varint_u64();
    if (!x) return failed(x.error());
    *field = *x;
  }
  auto payload = decode_entry_payload(r);
  if (!payload) return failed(payload.error());
  entry.payload = std::move(*payload);
  return entry;
}

}  // namespace kyr::core
