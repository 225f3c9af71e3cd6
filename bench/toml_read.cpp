// Reading a ~200 KiB manifest-like TOML document: our reader against toml++.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <toml++/toml.h>

#include "core/formats/toml/parser.hpp"

namespace {

// Services, types, configuration fields and artifacts in the shapes module
// manifests use, repeated until the text reaches `target` bytes.
std::string make_manifest(std::size_t target) {
  std::string text =
      "schema_version = \"3.1\"\n\n"
      "[module]\n"
      "name = \"bench-module\"\nversion = \"1.4.2\"\ndescription = \"A generated module for reading speed\"\n"
      "author = \"Bench\"\nlicense = \"MIT\"\nruntime_targets = [\"wasm\", \"native\"]\n\n"
      "[provides]\nservices = [\"svc_0000\"]\nevents = [\"evt.created\"]\n\n";
  // The size is checked before each block, so the text ends on a whole block and passes `target`
  // by less than one. `i` goes into every table name, because TOML rejects a table defined twice.
  for (int i = 0; text.size() < target; ++i) {
    // Block 3 gets timeout 1021, limit 240, default 39, ratio 0.875, size 5632 and the date
    // 2024-03-04. The ratio always has a fraction, so it prints as a float, and `i % 9 + 1` stays
    // within 1 to 9, so the day is valid after its leading zero. The unsigned product wraps and is
    // padded to 64 hex digits. Doubled braces come out as single ones.
    text += fmt::format(
        "[services.svc_{0:04}]\n"
        "description = \"Service {0} answers requests of kind \\\"item-{0}\\\" \\u00e9\"\n"
        "timeout_ms = {1}\n"
        "permissions = [\"storage.read\", \"storage.write\", 'events.publish']\n"
        "data_classification = \"internal\"\n"
        "rate_limit_per_minute = {2}\n"
        "input = \"Request{0}\"\noutput = \"Response{0}\"\nerrors = [\"NotFound\", \"Timeout\"]\n\n"
        "[services.svc_{0:04}.methods.get]\ninput = \"GetRequest\"\noutput = \"GetResponse\"\n\n"
        "[types.Record{0}]\n"
        "kind = \"struct\"\n"
        "fields = {{ id = \"u64@0\", name = \"string@1\", tags = \"list<string>@2\", score = \"f64@3\" }}\n\n"
        "[config.limit_{0}]\n"
        "type = \"integer\"\ndefault = {3}\nmin = 0\nmax = 1_000_000\nratio = {4}\n"
        "enum = [1, 2, 0x10, 0o17]\n"
        "description = \"\"\"\nLimit number {0},\nwritten over two lines.\"\"\"\n\n"
        "[[artifacts.bin_{0}.platforms]]\n"
        "path = 'bin/module-{0}.wasm'\n"
        "sha256 = \"{5:064x}\"\n"
        "size_bytes = {6}\nbuilt = 2024-03-0{7}T12:30:00Z\n\n",
        i, 1000 + i * 7, 60 * (i % 50 + 1), i * 13, 0.25 * i + 0.125, static_cast<unsigned>(i) * 2654435761u,
        4096 + i * 512, i % 9 + 1);
  }
  return text;
}

// Built on the first call and then shared. Both benchmarks fetch it before their loops, so
// generation is not timed and both readers parse the same bytes, at least 204800.
const std::string& manifest() {
  static const std::string text = make_manifest(200 * 1024);
  return text;
}

void BM_TomlRead_Kyr(benchmark::State& state) {
  const std::string& text = manifest();
  for (auto _ : state) {
    auto document = kyr::core::toml::parse(text);
    // A rejected document marks the run as an error, so it does not pass for a fast read.
    if (!document) state.SkipWithError(document.error().to_string().c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlRead_Kyr)->Unit(benchmark::kMillisecond);

void BM_TomlRead_TomlPlusPlus(benchmark::State& state) {
  const std::string& text = manifest();
  for (auto _ : state) {
    try {
      // `table` is destroyed inside the iteration, as `document` is above, so both timings include
      // freeing the parsed tree.
      toml::table table = toml::parse(text);
      benchmark::DoNotOptimize(table);
    } catch (const toml::parse_error& error) {
      state.SkipWithError(error.what());
    }
  }
  // Total bytes read, from which the library derives a rate: 10 iterations over 204800 bytes would
  // count 2048000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlRead_TomlPlusPlus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
