#include "core/types/kyr_command_json.hpp"

#include "core/types/record_json.hpp"

namespace kyr::core {

JsonRead<KyrCommand> deserialize_kyr_command(const nlohmann::ordered_json& value) {
  return record::from_json_value<KyrCommand>(value);
}

JsonWrite<nlohmann::ordered_json> serialize_kyr_command(const KyrCommand& command) {
  return json_writing::guarded([&] { return json_writing::value_json(command.value); });
}

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<KyrCommand>::read(Deserializer& d, KyrCommand& out) {
  return json_reading::read_tagged(d, "KyrCommand", out.value);
}

Status Reader<KvBatchOp>::read(Deserializer& d, KvBatchOp& out) {
  return json_reading::read_tagged(d, "KvBatchOp", out.value);
}

Status Reader<BulkModuleEntry>::read(Deserializer& d, BulkModuleEntry& out) {
  return json_reading::read_record(d, out);
}

}  // namespace kyr::core::record
