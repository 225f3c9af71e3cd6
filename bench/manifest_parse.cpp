// Reading and validating a realistic module manifest (every section, about 200
// lines): the TOML parse alone, the parse plus the record reading, and the whole
// validation, so that the share of each stage shows in one run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/formats/toml/parser.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "core/tarn/manifest_validation.hpp"

namespace {

std::string make_manifest() {
  std::string text =
      "schema_version = \"3.0\"\n\n"
      "[module]\nname = \"order-service\"\nversion = \"3.4.1\"\ndescription = \"Orders, carts and checkout\"\n"
      "author = \"Commerce team\"\nlicense = \"Apache-2.0\"\nruntime_targets = [\"wasm\"]\n\n"
      "[provides]\nservices = [\"orders.place\", \"orders.get\", \"orders.cancel\", \"carts.update\"]\n"
      "events = [\"order.placed\", \"order.cancelled\", \"cart.updated\"]\n\n"
      "[requires]\n"
      "services = [\n  { service = \"pricing\", version = \"^2.1\" },\n"
      "  { service = \"stock\", version = \">=1.0, <2.0\", optional = true, fallback = \"stock-cache\" },\n"
      "  { service = \"payments\", version = \"~4.2\" },\n]\nevents = [\"stock.changed\", \"price.changed\"]\n\n";
  const char* types[] = {"Order", "OrderLine", "Cart", "Receipt"};
  for (const char* t : types) {
    text += fmt::format(
        "[types.{0}]\n_description = \"A {0} as stored and sent\"\nid = \"uuid@0\"\ncreated = \"timestamp@1\"\n"
        "amount = \"int64@2\"\nnote = {{ type = \"optional<text>\", ordinal = 3, description = \"Free text\" }}\n"
        "lines = \"[OrderLine]@4\"\n\n",
        t);
  }
  text += "[types.Status]\n_type = \"enum\"\nvalues = [\"open@0\", \"paid@1\", \"shipped@2\", \"cancelled@3\"]\n\n";
  const char* services[] = {"orders.place", "orders.get", "orders.cancel", "carts.update"};
  for (const char* s : services) {
    text += fmt::format(
        "[services.\"{0}\"]\ndescription = \"Operation {0}\"\ntimeout_ms = 5000\n"
        "permissions = [\"orders:write\", \"orders:read\"]\ndata_classification = \"confidential\"\n"
        "rate_limit_per_minute = 1200\nerrors = [\"NotFound\", \"Conflict\"]\n\n"
        "[services.\"{0}\".methods.call]\ninput = \"Order\"\noutput = \"Receipt\"\ntimeout_ms = 2500\n\n"
        "[services.\"{0}\".methods.preview]\ninput = \"Cart\"\noutput = \"Order\"\n\n",
        s);
  }
  const char* events[] = {"order.placed", "order.cancelled", "cart.updated"};
  for (const char* e : events) {
    text += fmt::format(
        "[events.\"{0}\"]\ndescription = \"Event {0}\"\nschema = \"Order\"\ndata_classification = \"internal\"\n"
        "retention_hours = 72\nimmediate_alert = false\nmax_retry_attempts = 5\n\n",
        e);
  }
  text +=
      "[dependencies]\npricing = \"^2.1\"\nstock = { version = \">=1.0\", critical = true }\n\n"
      "[config.currency]\ntype = \"string\"\ndefault = \"EUR\"\nenum = [\"EUR\", \"USD\", \"GBP\"]\n"
      "description = \"Currency of new orders\"\n\n"
      "[config.max_lines]\ntype = \"u32\"\ndefault = 100\nmin = 1\nmax = 10000\n\n"
      "[config.api_key]\ntype = \"string\"\nsecret = true\nmin_length = 16\nmax_length = 128\n\n"
      "[health]\ncheck_service = \"orders.get\"\ncheck_interval_seconds = 15\nfailure_threshold = 5\n\n"
      "[artifacts.wasm]\npath = \"bin/order_service.wasm\"\n"
      "sha256 = \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\nsize_bytes = 2456789\n\n"
      "[artifacts.wasm.platforms.linux-x86_64]\nfile = \"bin/linux-x86_64/order_service.wasm\"\n"
      "sha256 = \"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\"\nsize = 2456789\n\n"
      "[assets.openapi]\npath = \"assets/openapi.json\"\nmime = \"application/json\"\naccess_level = \"public\"\n"
      "sha256 = \"60303AE22B998861BCE3B28F33EEC1BE758A213C86C93C076DBE9F558C11C752\"\n\n"
      "[assets.templates]\npath = \"assets/templates\"\nmime = \"text/html\"\naccess_level = \"authenticated\"\n"
      "pattern = \"*.html\"\n\n"
      "[metadata]\ntags = [\"orders\", \"checkout\", \"commerce\"]\ncategory = \"commerce\"\nstability = \"stable\"\n"
      "support_level = \"supported\"\nhomepage = \"https://example.org/orders\"\n"
      "repository = \"https://example.org/git/orders\"\n\n"
      "[capabilities]\nstorage.persistent = true\nstorage.blob = false\neventbus.publish = true\n"
      "eventbus.subscribe = true\nmessagebus.request = true\n\n"
      "[watch_grants]\nallowed = [\"reporting\", \"audit\"]\n\n"
      "[placement]\nreplicas = 3\nregion = \"eu-west\"\nzone = \"b\"\n\n"
      "[sandbox]\nfs_read = [\"/etc/orders\"]\nfs_write = [\"/var/lib/orders\"]\nenv_passthrough = [\"TZ\", \"LANG\"]\n\n"
      "[ext.runtime]\nfuel = 10000000\nmemory_pages = 256\nfeatures = [\"simd\", \"bulk-memory\"]\n"
      "limits = { stack = 65536, tables = 4 }\n";
  return text;
}

const std::string& manifest() {
  static const std::string text = make_manifest();
  return text;
}

void set_counters(benchmark::State& state) {
  const std::string& text = manifest();
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Manifest_TomlParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto document = kyr::core::toml::parse(manifest());
    if (!document) state.SkipWithError(document.error().to_string().c_str());
    benchmark::DoNotOptimize(document);
  }
  set_counters(state);
}
BENCHMARK(BM_Manifest_TomlParseOnly);

void BM_Manifest_ParseAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto result = kyr::core::tarn::parse_tarn_manifest_toml(manifest());
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  set_counters(state);
}
BENCHMARK(BM_Manifest_ParseAndRead);

void BM_Manifest_ParseReadAndValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto result = kyr::core::tarn::validate_tarn_manifest(manifest());
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  set_counters(state);
}
BENCHMARK(BM_Manifest_ParseReadAndValidate);

}  // namespace

BENCHMARK_MAIN();
