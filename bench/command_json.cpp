// JSON form of commands, as the admin server reads a proposed command: the text
// parsed into a value and the command read from it, for a small key/value write
// and a module registration with full metadata. Peer in the same run: parsing
// the same text with nlohmann's own parser (the value only, no command), and
// writing the command back to text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/formats/json/parse.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/command_samples.hpp"

namespace {

using kyr::bench::kv_put;
using kyr::bench::register_module;
using kyr::core::KyrCommand;

std::string text_of(const KyrCommand& command) {
  auto written = kyr::core::serialize_kyr_command(command);
  if (!written) std::abort();
  return written->dump();
}

void read_bench(benchmark::State& state, const KyrCommand& command) {
  const std::string text = text_of(command);
  for (auto _ : state) {
    auto value = kyr::core::json::parse(text);
    if (!value) std::abort();
    auto c = kyr::core::deserialize_kyr_command(*value);
    if (!c) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void peer_parse_bench(benchmark::State& state, const KyrCommand& command) {
  const std::string text = text_of(command);
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void write_bench(benchmark::State& state, const KyrCommand& command) {
  for (auto _ : state) {
    auto text = text_of(command);
    benchmark::DoNotOptimize(text);
  }
}

const KyrCommand kKvPut = kv_put();
const KyrCommand kRegisterModule = register_module();

BENCHMARK_CAPTURE(read_bench, KvPut, kKvPut);
BENCHMARK_CAPTURE(peer_parse_bench, KvPut, kKvPut);
BENCHMARK_CAPTURE(write_bench, KvPut, kKvPut);
BENCHMARK_CAPTURE(read_bench, RegisterModule, kRegisterModule);
BENCHMARK_CAPTURE(peer_parse_bench, RegisterModule, kRegisterModule);
BENCHMARK_CAPTURE(write_bench, RegisterModule, kRegisterModule);

}  // namespace

BENCHMARK_MAIN();
