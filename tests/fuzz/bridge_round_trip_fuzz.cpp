// libFuzzer target for JSON to Cap'n Proto and back: the payload is JSON text for a
// type chosen from a type set that the input may also give (see bridge_fuzz_input.hpp).
// A value the encoder takes gives a message with a correct segment table; a decoded
// value encodes again, and after one more round the value no longer changes (the first
// round may settle it: defaults appear, an enum ordinal past 16 bits reads as null).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bridge_fuzz_input.hpp"
#include "core/bridge/capnp_to_json.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/formats/json/parse.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = kyr::core::bridge;
  auto in = kyr::fuzz::split_input(data, size);
  if (in.type_name.empty()) return 0;
  auto parsed = kyr::core::json::parse(in.payload);
  if (!parsed) return 0;
  const nlohmann::json value(*parsed);
  const auto& type = in.types.at(in.type_name);
  auto bytes = b::json_to_capnp(value, type, in.types);
  if (!bytes) return 0;
  require(bytes->size() >= 16 && bytes->size() % 8 == 0);
  std::uint32_t segments = 1;
  std::uint32_t words = 0;
  std::memcpy(&segments, bytes->data(), 4);
  std::memcpy(&words, bytes->data() + 4, 4);
  require(segments == 0 && words == bytes->size() / 8 - 1);
  auto first = b::capnp_to_json(*bytes, in.type_name, type, in.types);
  if (!first) return 0;  // a union variant may sit one level deeper on the way back
  auto round = [&](const nlohmann::json& v) {
    auto again = b::json_to_capnp(v, type, in.types);
    require(again.has_value());
    auto decoded = b::capnp_to_json(*again, in.type_name, type, in.types);
    require(decoded.has_value());
    return std::move(*decoded);
  };
  const auto second = round(*first);
  require(round(second).dump() == second.dump());
  return 0;
}
