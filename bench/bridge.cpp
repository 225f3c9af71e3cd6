// The JSON/Cap'n Proto bridge against libcapnp's JsonCodec over the same schema, loaded
// at run time with SchemaParser (the codec's dynamic path, as a host without generated
// code would use it). One nested struct with lists, as 1 KiB and 64 KiB of JSON.
//
// Pairs to compare (same input, same run; report the ratio of their times):
//   value -> message:  BM_Bridge_ValueToCapnp   vs BM_JsonCodec_ValueToCapnp (pre-parsed JsonValue)
//   text  -> message:  BM_Bridge_TextToCapnp    vs BM_JsonCodec_TextToCapnp
//   message -> value:  BM_Bridge_CapnpToValue   vs BM_JsonCodec_CapnpToValue (into a JsonValue)
//   message -> text:   BM_Bridge_CapnpToText    vs BM_JsonCodec_CapnpToText
#include <benchmark/benchmark.h>

#include <capnp/compat/json.h>
#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <capnp/serialize.h>
#include <kj/filesystem.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge/capnp_to_json.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/tarn/type_reader.hpp"

namespace {

using kyr::core::bridge::capnp_to_json;
using kyr::core::bridge::json_to_capnp;
namespace tarn = kyr::core::tarn;

constexpr const char* kSchema = R"(@0xe3c1b0a9d8f7e6c5;
enum Status { pending @0; shipped @1; returned @2; }
struct Address { street @0 :Text; city @1 :Text; zip @2 :UInt32; }
struct Line {
  sku @0 :Text; quantity @1 :UInt32; price @2 :Float64; gift @3 :Bool; weights @4 :List(Int32);
}
struct Order {
  id @0 :UInt32; customer @1 :Text; priority @2 :Int32; express @3 :Bool; total @4 :Float64;
  tags @5 :List(Text); lines @6 :List(Line); address @7 :Address; status @8 :Status;
}
)";

constexpr const char* kTypes = R"({
  "Status": {"_type": "enum", "values": ["pending", "shipped", "returned"]},
  "Address": {"street": "text@0", "city": "text@1", "zip": "uint32@2"},
  "Line": {"sku": "text@0", "quantity": "uint32@1", "price": "float64@2", "gift": "bool@3", "weights": "[int32]@4"},
  "Order": {"id": "uint32@0", "customer": "text@1", "priority": "int32@2", "express": "bool@3", "total": "float64@4",
            "tags": "[text]@5", "lines": "[Line]@6", "address": "Address@7", "status": "Status@8"}
})";

// An order whose JSON text is about `bytes` long.
nlohmann::json make_order(std::size_t bytes) {
  std::mt19937 rng(7);
  nlohmann::json order = {
      {"id", 4242},
      {"customer", "Jane Q. Customer"},
      {"priority", -3},
      {"express", true},
      {"total", 1234.5},
      {"tags", {"fragile", "gift", "weekend"}},
      {"address", {{"street", "12 Long Road"}, {"city", "Springfield"}, {"zip", 90210}}},
      {"status", "shipped"},
      {"lines", nlohmann::json::array()},
  };
  while (order.dump().size() < bytes) {
    const auto n = static_cast<int>(rng() % 1000);
    order["lines"].push_back({{"sku", "SKU-" + std::to_string(rng() % 100000)},
                              {"quantity", rng() % 10 + 1},
                              {"price", static_cast<double>(rng() % 100000) / 100.0},
                              {"gift", rng() % 2 == 0},
                              {"weights", {n, n + 1, -n}}});
  }
  return order;
}

struct Fixture {
  explicit Fixture(std::size_t bytes) : value(make_order(bytes)), text(value.dump()) {
    auto st = kyr::core::record::read_json_text(
        kTypes, [&](kyr::core::record::Deserializer& d) { return tarn::read_type_definitions_json(d, types); });
    if (!st) throw std::runtime_error(st.error().to_string());
    auto encoded = json_to_capnp(value, types.at("Order"), types);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    message = std::move(*encoded);
    words = kj::heapArray<capnp::word>(message.size() / 8);
    std::memcpy(words.begin(), message.data(), message.size());

    auto dir = kj::newInMemoryDirectory(kj::nullClock());
    auto path = kj::Path::parse("order.capnp");
    dir->openFile(path, kj::WriteMode::CREATE)->writeAll(kSchema);
    order_schema = parser.parseFromDirectory(*dir, kj::mv(path), nullptr).getNested("Order").asStruct();
    codec.decodeRaw(kj::arrayPtr(text.data(), text.size()), parsed.initRoot<capnp::JsonValue>());
  }

  nlohmann::json value;
  std::string text;
  tarn::TypeDefinitions types;
  std::vector<std::uint8_t> message;
  kj::Array<capnp::word> words;
  capnp::SchemaParser parser;
  capnp::StructSchema order_schema;
  capnp::JsonCodec codec;
  capnp::MallocMessageBuilder parsed;
};

Fixture& fixture(std::size_t bytes) {
  static Fixture small(1024);
  static Fixture large(64 * 1024);
  return bytes <= 1024 ? small : large;
}

void set_bytes(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
  state.counters["json_bytes"] = static_cast<double>(f.text.size());
  state.counters["message_bytes"] = static_cast<double>(f.message.size());
}

void BM_Bridge_ValueToCapnp(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    auto bytes = json_to_capnp(f.value, f.types.at("Order"), f.types);
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, f);
}

void BM_JsonCodec_ValueToCapnp(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  auto input = f.parsed.getRoot<capnp::JsonValue>().asReader();
  for (auto _ : state) {
    capnp::MallocMessageBuilder builder;
    f.codec.decode(input, builder.initRoot<capnp::DynamicStruct>(f.order_schema));
    auto flat = capnp::messageToFlatArray(builder);
    benchmark::DoNotOptimize(flat);
  }
  set_bytes(state, f);
}

void BM_Bridge_TextToCapnp(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(f.text);
    auto bytes = json_to_capnp(value, f.types.at("Order"), f.types);
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, f);
}

void BM_JsonCodec_TextToCapnp(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    capnp::MallocMessageBuilder builder;
    f.codec.decode(kj::arrayPtr(f.text.data(), f.text.size()), builder.initRoot<capnp::DynamicStruct>(f.order_schema));
    auto flat = capnp::messageToFlatArray(builder);
    benchmark::DoNotOptimize(flat);
  }
  set_bytes(state, f);
}

void BM_Bridge_CapnpToValue(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    auto value = capnp_to_json(f.message, "Order", f.types.at("Order"), f.types);
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, f);
}

void BM_JsonCodec_CapnpToValue(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    capnp::FlatArrayMessageReader reader(f.words);
    capnp::MallocMessageBuilder out;
    f.codec.encode(reader.getRoot<capnp::DynamicStruct>(f.order_schema), f.order_schema,
                   out.initRoot<capnp::JsonValue>());
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, f);
}

void BM_Bridge_CapnpToText(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    auto value = capnp_to_json(f.message, "Order", f.types.at("Order"), f.types);
    auto text = value->dump();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, f);
}

void BM_JsonCodec_CapnpToText(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) {
    capnp::FlatArrayMessageReader reader(f.words);
    auto text = f.codec.encode(reader.getRoot<capnp::DynamicStruct>(f.order_schema));
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, f);
}

#define KYR_BRIDGE_SIZES Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_Bridge_ValueToCapnp)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_JsonCodec_ValueToCapnp)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_Bridge_TextToCapnp)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_JsonCodec_TextToCapnp)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_Bridge_CapnpToValue)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_JsonCodec_CapnpToValue)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_Bridge_CapnpToText)->KYR_BRIDGE_SIZES;
BENCHMARK(BM_JsonCodec_CapnpToText)->KYR_BRIDGE_SIZES;

}  // namespace

BENCHMARK_MAIN();
