// Cost of the logging facade and the metrics hot paths, each beside its plain peer:
// spdlog's own logger for log calls, a bare std::atomic for metric updates.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <memory>
#include <ostream>

#include "core/log/log.hpp"
#include "core/metrics/counter.hpp"
#include "core/metrics/histogram.hpp"

namespace {

using namespace kyr::core;

struct NullEventSink final : log::EventSink {
  void consume(const log::Event& e) override { benchmark::DoNotOptimize(e.fields.data()); }
};

// A stream that drops everything: both loggers format their line and hand it to the
// same kind of spdlog sink, which writes nowhere.
std::shared_ptr<spdlog::sinks::sink> discarding_sink() {
  static std::ostream nowhere(nullptr);
  return std::make_shared<spdlog::sinks::ostream_sink_mt>(nowhere);
}

// Installs an output on the process-wide dispatcher for the benchmark's run.
struct GlobalOutput {
  explicit GlobalOutput(std::shared_ptr<log::EventSink> sink) {
    (void)log::install(log::LogOutput{log::Filter(log::LevelFilter::Info), std::move(sink)},
                       log::InstallOptions{.replay_early_events = false});
  }
  ~GlobalOutput() { log::global().uninstall(); }
};

void BM_Log_FilteredOut_Kyr(benchmark::State& state) {
  GlobalOutput output(std::make_shared<NullEventSink>());
  int value = 0;
  for (auto _ : state) {
    KYR_LOG_DEBUG("kyr_core::mesh::raft", "Append entries", {{"index", ++value}, {"term", 3}});
  }
}
BENCHMARK(BM_Log_FilteredOut_Kyr);

void BM_Log_FilteredOut_Spdlog(benchmark::State& state) {
  spdlog::logger logger("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger.set_level(spdlog::level::info);
  int value = 0;
  for (auto _ : state) logger.debug("Append entries index={} term={}", ++value, 3);
}
BENCHMARK(BM_Log_FilteredOut_Spdlog);

void BM_Log_TextLine_Kyr(benchmark::State& state) {
  GlobalOutput output(std::make_shared<log::LineSink>(log::LogFormat::Text, discarding_sink()));
  int value = 0;
  for (auto _ : state) {
    KYR_LOG_INFO("kyr_core::mesh::raft", "Append entries", {{"index", ++value}, {"node", "node-1"}});
  }
}
BENCHMARK(BM_Log_TextLine_Kyr);

void BM_Log_JsonLine_Kyr(benchmark::State& state) {
  GlobalOutput output(std::make_shared<log::LineSink>(log::LogFormat::Json, discarding_sink()));
  int value = 0;
  for (auto _ : state) {
    KYR_LOG_INFO("kyr_core::mesh::raft", "Append entries", {{"index", ++value}, {"node", "node-1"}});
  }
}
BENCHMARK(BM_Log_JsonLine_Kyr);

// spdlog's logger with its default pattern at the same message and fields.
void BM_Log_TextLine_Spdlog(benchmark::State& state) {
  spdlog::logger logger("kyr_core::mesh::raft", discarding_sink());
  logger.set_level(spdlog::level::info);
  int value = 0;
  for (auto _ : state) logger.info("Append entries index={} node={}", ++value, "node-1");
}
BENCHMARK(BM_Log_TextLine_Spdlog);

void BM_Counter_Inc_Kyr(benchmark::State& state) {
  static auto counter = metrics::Counter::create("bench_total", "b").value();
  for (auto _ : state) counter.inc();
}
BENCHMARK(BM_Counter_Inc_Kyr)->Threads(1)->Threads(4);

void BM_Counter_Inc_Atomic(benchmark::State& state) {
  static std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_Counter_Inc_Atomic)->Threads(1)->Threads(4);

void BM_CounterFamily_LookupAndInc_Kyr(benchmark::State& state) {
  static auto family = metrics::CounterFamily::create("bench_family_total", "b", {"result", "peer_id"}).value();
  for (auto _ : state) family.with_labels({"success", "node-1"}).inc();
}
BENCHMARK(BM_CounterFamily_LookupAndInc_Kyr)->Threads(1)->Threads(4);

void BM_Histogram_Observe_Kyr(benchmark::State& state) {
  static auto histogram = metrics::Histogram::create("bench_seconds", "b").value();
  double v = 0;
  for (auto _ : state) histogram.observe(v += 0.001);
}
BENCHMARK(BM_Histogram_Observe_Kyr)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
