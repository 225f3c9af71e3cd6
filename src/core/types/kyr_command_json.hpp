#pragma once
// JSON form of `KyrCommand`, as the admin server receives proposed commands:
// externally tagged, {"KvDelete": {"module_id": "m", "key": "k"}}. Every variant
// is a record variant; its members are visited in ascending name order, so of
// several faults the one under the smallest name is reported first, and absent
// required fields only after every present member read well.
#include <nlohmann/json.hpp>

#include "core/formats/record/readers.hpp"
#include "core/types/json_form.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core {

// The error's `to_string()` is the one line the caller reports; it has no position.
JsonRead<KyrCommand> deserialize_kyr_command(const nlohmann::ordered_json& value);

// The form the reader accepts: each field present, absent options as null.
JsonWrite<nlohmann::ordered_json> serialize_kyr_command(const KyrCommand& command);

}  // namespace kyr::core

namespace kyr::core::record {

template <>
struct Reader<KyrCommand> {
  static Status read(Deserializer& d, KyrCommand& out);
};
// {"Put": {"key", "value"}} or {"Delete": {"key"}}.
template <>
struct Reader<KvBatchOp> {
  static Status read(Deserializer& d, KvBatchOp& out);
};
// An object, or an array of exactly the four fields.
template <>
struct Reader<BulkModuleEntry> {
  static Status read(Deserializer& d, BulkModuleEntry& out);
};

}  // namespace kyr::core::record
