// Reading a 1 MiB JSON document into nlohmann::ordered_json: our reader against
// nlohmann's own parser, on the same input in the same run. Compare the two
// bytes_per_second figures (a ratio; absolute numbers depend on the machine).
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <random>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "core/formats/json/parse.hpp"
#include "core/formats/record/json_text.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A document shaped like stored records: objects of texts, integers, floats,
// booleans, nulls, nested lists and maps, some strings with escapes and UTF-8.
const std::string& document() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    Json records = Json::array();
    std::string out;
    while (true) {
      Json record = {
          {"name", "module-" + std::to_string(rng() % 100000)},
          {"version", std::to_string(rng() % 10) + "." + std::to_string(rng() % 100) + ".0"},
          {"runtime_type", "Wasm"},
          {"config", {{"settings", {{"url", "https://example.invalid/a?b=c&d=\"e\""}, {"mode", "fast"}}},
                      {"sections", Json::object()}}},
          {"provides_services", {"svc.alpha", "svc.beta", "caf\xc3\xa9\tbar"}},
          {"replication_factor", rng() % 5},
          {"bundle_size", rng()},
          {"offset", -static_cast<std::int64_t>(rng() % 1000000)},
          {"load", static_cast<double>(rng() % 100000) / 1000.0},
          {"enabled", rng() % 2 == 0},
          {"wasm_path", nullptr},
          {"ext", {{"blob", {1, 2, 3, 250, 251, 252}}}},
      };
      records.push_back(std::move(record));
      if (records.size() % 256 == 0) {
        out = records.dump(2);
        if (out.size() >= (1u << 20)) return out;
      }
    }
  }();
  return text;
}

void BM_KyrJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = kyr::core::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannOrderedJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The same document read straight into typed records by the record layer.
struct Record {
  std::string name, version, runtime_type;
  std::vector<std::string> provides_services;
  std::uint32_t replication_factor = 0;
  std::uint64_t bundle_size = 0;
  std::int64_t offset = 0;
  double load = 0;
  bool enabled = false;
  std::optional<std::string> wasm_path;
  std::map<std::string, std::vector<std::uint8_t>> ext;
};

void BM_KyrRecordsFromText(benchmark::State& state) {
  using namespace kyr::core::record;
  const std::string& text = document();
  for (auto _ : state) {
    std::vector<Record> records;
    auto st = read_json_text(text, [&](Deserializer& d) {
      return read_seq(d, [&](Deserializer& element) {
        Record& r = records.emplace_back();
        return read_struct(element, {.name = "Record"}, field("name", r.name), field("version", r.version),
                           field("runtime_type", r.runtime_type), field("provides_services", r.provides_services),
                           field("replication_factor", r.replication_factor), field("bundle_size", r.bundle_size),
                           field("offset", r.offset), field("load", r.load), field("enabled", r.enabled),
                           field("wasm_path", r.wasm_path), field("ext", r.ext));
      });
    });
    if (!st) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_KyrJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannOrderedJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KyrRecordsFromText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
