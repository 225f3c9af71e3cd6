#pragma once
// The JSON reader and writer of the records of record_fields.hpp, both walking the
// record's field list. Shared between the sources of the records' JSON forms.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/formats/record/readers.hpp"
#include "core/formats/uuid.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/json_writing.hpp"
#include "core/types/kyr_command_json.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"
#include "core/types/record_fields.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core::json_reading {

// Value kinds whose JSON form is not their type's own reader.
record::Status read_public_key(record::Deserializer& d, std::array<std::uint8_t, 32>& out);
record::Status read_time_point(record::Deserializer& d, TimePoint& out);
record::Status read_optional_path(record::Deserializer& d, std::optional<std::filesystem::path>& out);

template <class V>
struct ValueReader;
template <>
struct ValueReader<UuidBytes> {
  static constexpr auto read = &read_uuid_text;
};
template <>
struct ValueReader<std::array<std::uint8_t, 32>> {
  static constexpr auto read = &read_public_key;
};
template <>
struct ValueReader<TimePoint> {
  static constexpr auto read = &read_time_point;
};
template <>
struct ValueReader<std::optional<std::filesystem::path>> {
  static constexpr auto read = &read_optional_path;
};

template <class V>
concept HasValueReader = requires { ValueReader<V>::read; };

template <class R>
const R& default_record() {
  static const R value{};
  return value;
}

// The record layer's field for one declared field of `out`.
template <class R, class V>
record::Field<V> bound(const fields::Field<R, V>& declared, R& out) {
  // Without the reader's header in view, the field would fail at run time instead.
  static_assert(record::Readable<V> || HasValueReader<V>, "no JSON reader for this value type");
  record::Field<V> f(declared.name, out.*declared.member);
  if constexpr (HasValueReader<V>) std::move(f).read_with(ValueReader<V>::read);
  if (declared.json_reader != nullptr) std::move(f).read_with(declared.json_reader);
  if (declared.defaulted) std::move(f).or_value(default_record<R>().*declared.member);
  return f;
}

template <fields::Described R>
record::Status read_record(record::Deserializer& d, R& out) {
  return std::apply(
      [&](const auto&... declared) {
        return record::read_struct(d, {.name = fields::RecordFields<R>::name}, bound(declared, out)...);
      },
      fields::RecordFields<R>::list);
}

template <std::size_t I, class V>
record::Status read_alternative(record::EnumAccess& access, std::string_view union_name, V& out) {
  using A = std::variant_alternative_t<I, V>;
  constexpr std::string_view name = fields::RecordFields<A>::name;
  A body{};
  const record::StructOptions options{
      .name = name, .expecting = "struct variant " + std::string(union_name) + "::" + std::string(name)};
  auto st = std::apply(
      [&](const auto&... declared) { return record::read_struct_variant(access, options, bound(declared, body)...); },
      fields::RecordFields<A>::list);
  if (st) out.template emplace<I>(std::move(body));
  return st;
}

template <class V, std::size_t... I>
record::Status read_alternative_at(std::size_t index, record::EnumAccess& access, std::string_view union_name,
                                   V& out, std::index_sequence<I...>) {
  using Reader = record::Status (*)(record::EnumAccess&, std::string_view, V&);
  static constexpr Reader kReaders[] = {&read_alternative<I, V>...};
  return kReaders[index](access, union_name, out);
}

// A union of described records, externally tagged: {"Name": {fields}}; `union_name`
// names it in errors ("struct variant {union_name}::{Name}").
template <class V>
record::Status read_tagged(record::Deserializer& d, std::string_view union_name, V& out) {
  return record::read_enum(d, record::EnumShape{union_name, fields::VariantNames<V>::value},
                           [&](std::size_t index, record::EnumAccess& access) {
                             return read_alternative_at(index, access, union_name, out,
                                                        std::make_index_sequence<std::variant_size_v<V>>{});
                           });
}

}  // namespace kyr::core::json_reading

namespace kyr::core::json_writing {

// Every overload is declared before the templates that call it.
inline Json value_json(const std::string& v) { return v; }
inline Json value_json(bool v) { return v; }
inline Json value_json(std::uint32_t v) { return v; }
inline Json value_json(std::uint64_t v) { return v; }
inline Json value_json(std::int64_t v) { return v; }
inline Json value_json(const std::vector<std::uint8_t>& v) { return byte_array(v); }
inline Json value_json(const std::array<std::uint8_t, 32>& v) { return v; }
inline Json value_json(const UuidBytes& v) { return Uuid(v).to_string(); }
inline Json value_json(const std::filesystem::path& v) { return v.string(); }
inline Json value_json(RuntimeType v) { return runtime_type_name(v); }
inline Json value_json(TrustTier v) { return trust_tier_name(v); }
inline Json value_json(OnRevokePolicy v) { return on_revoke_policy_name(v); }
inline Json value_json(const Duration& v) { return duration_json(v); }
inline Json value_json(const TimePoint& v) { return time_point_json(v); }
inline Json value_json(const ConfigValue& v) { return config_value_json(v); }
inline Json value_json(const PlacementConstraint& v) { return placement_constraint_json(v); }
template <class T>
Json value_json(const std::optional<T>& v);
template <class T>
Json value_json(const std::vector<T>& v);
// Members in ascending key order, so that the same record always gives the same text.
template <class T>
Json value_json(const std::unordered_map<std::string, T>& v);
template <fields::Described R>
Json value_json(const R& record);
// {"Name": {fields}}.
template <class... Ts>
  requires(fields::Described<Ts> && ...)
Json value_json(const std::variant<Ts...>& v);
inline Json value_json(const KvBatchOp& op) { return value_json(op.value); }

template <class T>
Json value_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return value_json(*v);
}

template <class T>
Json value_json(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(value_json(e));
  return out;
}

template <class T>
Json value_json(const std::unordered_map<std::string, T>& v) {
  return sorted_object(v, [](const T& value) { return value_json(value); });
}

// An object with the keys in list order.
template <fields::Described R>
Json value_json(const R& record) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... declared) {
        ((out[std::string(declared.name)] = value_json(record.*declared.member)), ...);
      },
      fields::RecordFields<R>::list);
  return out;
}

template <class... Ts>
  requires(fields::Described<Ts> && ...)
Json value_json(const std::variant<Ts...>& v) {
  return std::visit(
      [](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        Json out = Json::object();
        out[std::string(fields::RecordFields<A>::name)] = value_json(alternative);
        return out;
      },
      v);
}

}  // namespace kyr::core::json_writing
