// Request/reply through the bus to an echo module running as a child process, beside
//  - the physical limit: a raw length-prefixed echo over a Unix socket between two
//    processes (a forked child answering with plain read/write), and
//  - nats-server request/reply on loopback with the bus benchmark's client.
// Latency runs keep one request in flight (p50/p99 of the round trip); throughput runs
// keep 64 in flight: the host writes a module's messages without waiting for earlier
// replies and matches each reply by its request id, as the raw echo keeps its lane full.
//
// Run on the measurement cores: taskset -c 0-1 build/rel/bench/bench_process_echo; the
// ratios against both peers follow the benchmark output.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/manifest.hpp"
#include "support/nats_peer.hpp"
#include "support/bus_echo.hpp"
#include "support/open_loop.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"

// Runs the same echo load against four answering ends and compares them. Each rig sets up its end
// in the constructor, and its run method turns a Load into an Outcome. The bench template builds
// one rig, runs it and passes the Outcome to report, which fills the benchmark counters and the
// g_figures entry "name/payload". print_ratios reads those entries after all runs, so latency and
// throughput benchmarks of a peer must use the same name. Where the echoing process can be found,
// its sleep count is read before and after the load, to show how many wake-ups a request costs.
extern const char* const kyr_bench_process_echo_module;

namespace {

namespace asio = boost::asio;
using namespace kyr::core;
using namespace kyr::core::message_bus;
using Clock = std::chrono::steady_clock;

enum class Mode { Latency, Throughput };

// One closed-loop load: count requests of payload bytes, with at most window of them unanswered at
// a time.
struct Load {
  std::size_t payload = 0;
  std::size_t count = 0;
  std::size_t window = 1;
};

// A window of 1 makes each latency sample a lone round trip with no queueing behind other
// requests. The throughput load keeps 64 under way and sends more requests, 30000 against 5000.
Load load_for(std::size_t payload, Mode mode) {
  if (mode == Mode::Latency) return Load{payload, 5000, 1};
  return Load{payload, 30000, 64};
}

// One entry collects both modes: the latency run and the throughput run each write their own
// fields and leave the others at their defaults.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
  double one_in_flight_msgs_per_s = 0;  // from the latency run
  double far_sleeps_per_request = -1;   // from the latency run; -1: not known
};

// Times a process went to sleep (its voluntary context switches): each is one more wake-up.
std::optional<std::uint64_t> sleeps_of(pid_t pid) {
  // Accepts the -1 that descendant_named returns when it finds nothing, so callers can pass its
  // result on unchecked.
  if (pid <= 0) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // Matching at the start of the line keeps out "nonvoluntary_ctxt_switches:". The number
    // follows a tab, which stoull skips.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// The process below this one (child or grandchild) whose name starts with `name`.
pid_t descendant_named(std::string_view name) {
  // Returns the parent's pid from /proc/<pid>/stat and, if asked, the process name. A process that
  // ended since the directory was listed gives empty text and so -1, with comm left untouched.
  auto parent_of = [](pid_t pid, std::string* comm) -> pid_t {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    // The name may itself contain parentheses, so the last closing one marks its end.
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return -1;
    if (comm != nullptr) *comm = text.substr(open + 1, close - open - 1);
    // After the name come a space, the one-letter state and another space: in "12 (sh) S 7" the
    // parent's pid 7 starts four characters past the parenthesis.
    return static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    // Only entries made up wholly of digits are processes; /proc holds other files too.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    const pid_t pid = std::atoi(id.c_str());
    pid_t up = parent_of(pid, &comm);
    if (!comm.starts_with(name)) continue;
    // Climbs through at most three ancestors, so a module started through an intermediate process
    // is still found. Reaching pid 1 or a failed lookup (-1) ends the climb.
    for (int level = 0; level < 3 && up > 1; ++level, up = parent_of(up, nullptr)) {
      if (up == ::getpid()) return pid;
    }
  }
  return -1;
}
std::map<std::string, Figures> g_figures;

using kyr::bench::percentile_us;

// What a rig's run hands to report, in the same shape for every peer.
struct Outcome {
  double seconds = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::vector<std::int64_t> latencies_ns;
  // Empty when the echoing process is unknown or its status could not be read.
  std::optional<std::uint64_t> far_sleeps;  // how often the echoing end slept meanwhile
};

// Must be called once per iteration, since the benchmarks use manual time and take their duration
// from here.
void report(benchmark::State& state, const std::string& key, Mode mode, const Outcome& out) {
  state.SetIterationTime(out.seconds);
  const double rate = out.seconds > 0 ? static_cast<double>(out.completed) / out.seconds : 0;
  auto& f = g_figures[key];
  if (mode == Mode::Latency) {
    // Without a completed request there is nothing to divide by, and the field keeps its -1 for
    // "not known".
    if (out.far_sleeps && out.completed > 0) {
      f.far_sleeps_per_request = static_cast<double>(*out.far_sleeps) / static_cast<double>(out.completed);
    }
    f.p50_us = percentile_us(out.latencies_ns, 50);
    f.p99_us = percentile_us(out.latencies_ns, 99);
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
    // With one request under way this rate is about the inverse of the round trip: 5000 requests
    // in 0.25 s give 20000 msgs/s, or 50 us each.
    f.one_in_flight_msgs_per_s = rate;
  } else {
    f.msgs_per_s = rate;
  }
  state.counters["msgs_per_s"] = rate;
  state.counters["failed"] = static_cast<double>(out.failed);
  if (out.failed > 0) state.SkipWithError("requests failed");
}

// ---- the process module through the bus ----

class ProcessRig {
 public:
  // With in_process set, the echo is a coroutine in this process behind the same bus, which leaves
  // the cost of the bus without the child process.
  explicit ProcessRig(bool in_process = false) {
    (void)runtime_.start();
    registry_ = registry::InMemoryRegistry::create();
    bus_ = block_on(runtime_, AsyncMessageBus::create(registry_));
    // The one service it calls, as a module declares it: the "*" of system modules logs a
    // warning at every request by design.
    kyr::bench::register_module(runtime_, *registry_, client_, {}, {"echo"});
    kyr::bench::register_module(runtime_, *registry_, echo_, {"echo"}, {});
    if (in_process) {
      auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
      (void)block_on(runtime_, bus_->register_handler(echo_, std::move(tx)));
      asio::co_spawn(runtime_.executor(), kyr::bench::in_process_echo(std::move(rx)), asio::detached);
      // Leaves provider_ null; the destructor and run test for that to tell the two set-ups apart.
      return;
    }
    provider_ = std::make_shared<process::ProcessRuntimeProvider>(bus_, services::InMemoryKvStore::create(), registry_,
                                                                  std::make_shared<NoopEventBus>(), runtime_.executor());
    auto manifest = std::make_shared<tarn::TarnManifest>();
    manifest->module.name = echo_.name;
    manifest->module.version = echo_.version;
    auto loaded = block_on(runtime_, provider_->load_module(echo_, kyr_bench_process_echo_module, manifest));
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
  }
  // The provider shuts down while bus and runtime still work, then the bus workers get up to five
  // seconds. The runtime stops last because the calls above it block on its threads.
  ~ProcessRig() {
    if (provider_) (void)block_on(runtime_, provider_->shutdown());
    provider_.reset();
    block_on(runtime_, bus_->join_workers(std::chrono::seconds(5)));
    bus_.reset();
    runtime_.stop();
    runtime_.join();
  }

  Outcome run(const Load& load) {
    // The kernel cuts a process name to 15 characters, so the search uses the first 15 of the
    // module's name; a longer string would never match.
    const pid_t module = provider_ ? descendant_named("process_echo_mo") : -1;
    const auto before = sleeps_of(module);
    auto [seconds, run] = kyr::bench::run_echo_load(runtime_.executor(), bus_, client_, echo_,
                                                    kyr::bench::EchoLoad{load.payload, load.count, 0, load.window});
    const auto after = sleeps_of(module);
    Outcome out;
    // The counter runs from the start of the process, so only the difference belongs to this load.
    if (before && after) out.far_sleeps = *after - *before;
    out.seconds = seconds;
    out.completed = run->completed.load();
    out.failed = run->failed.load();
    out.latencies_ns = std::move(run->latencies);
    return out;
  }

 private:
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<registry::InMemoryRegistry> registry_;
  std::shared_ptr<AsyncMessageBus> bus_;
  std::shared_ptr<process::ProcessRuntimeProvider> provider_;
  ModuleId client_{"bench-client", "1.0.0", "a"};
  ModuleId echo_{"bench-echo", "1.0.0", "a"};
};

// Gives the in-process set-up a default constructor, which the bench template needs to build its
// rig.
struct BusOnlyRig : ProcessRig {
  BusOnlyRig() : ProcessRig(true) {}
};

// ---- the raw echo: two processes, one Unix socket, length-prefixed frames ----

bool read_full(int fd, void* buffer, std::size_t size) {
  // Collects exactly size bytes, since a stream socket may deliver them in pieces. End of stream
  // and errors return false; an interrupted call is repeated.
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A frame goes out in one write and a read takes whatever has come, as the process module
// and the host do, so the floor pays one wake-up per frame too.
bool send_frame(int fd, const std::vector<char>& body) {
  // The prefix travels in the machine's own byte order, which suffices because both ends run on
  // the same host.
  const auto length = static_cast<std::uint32_t>(body.size());
  iovec parts[2] = {{const_cast<std::uint32_t*>(&length), 4}, {const_cast<char*>(body.data()), body.size()}};
  std::size_t left = 4 + body.size();
  int first = 0;
  while (left > 0) {
    const ssize_t n = ::writev(fd, parts + first, 2 - first);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    left -= static_cast<std::size_t>(n);
    // Moves the parts past what was written. If 10 of 68 bytes went out, the 4-byte prefix is used
    // up and first becomes 1; the body then starts 6 bytes further on with 58 left, and the next
    // writev sends only that.
    for (auto done = static_cast<std::size_t>(n); done > 0 && first < 2;) {
      const std::size_t step = std::min(done, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      done -= step;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// Buffers bytes read beyond the current frame. The unread ones lie in [begin, end), and equal
// values mean empty. With 64-byte payloads a full window is 64 * 68 = 4352 bytes, so one system
// call can fetch many frames.
struct ReadAhead {
  char bytes[64 * 1024];
  std::size_t begin = 0;
  std::size_t end = 0;

  bool read(int fd, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
      if (begin == end) {
        // A request at least as large as the buffer is read straight into the caller's memory,
        // saving a copy. This is only correct while nothing is buffered, or bytes would arrive out
        // of order.
        if (size >= sizeof bytes) return read_full(fd, p, size);
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return false;
        }
        begin = 0;
        end = static_cast<std::size_t>(n);
      }
      // Takes what is there and loops for the rest, so a frame cut off at the end of the buffer is
      // joined from two reads.
      const std::size_t take = std::min(size, end - begin);
      std::memcpy(p, bytes + begin, take);
      begin += take;
      p += take;
      size -= take;
    }
    return true;
  }
};

bool receive_frame(int fd, ReadAhead& ahead, std::vector<char>& body) {
  // False means that the stream ended or failed; the child's echo loop takes that as its signal to
  // stop. The body is resized to the announced length, so a reused vector keeps its capacity
  // between frames.
  std::uint32_t length = 0;
  if (!ahead.read(fd, &length, 4)) return false;
  body.resize(length);
  return ahead.read(fd, body.data(), length);
}

class RawRig {
 public:
  RawRig() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    child_ = ::fork();
    // The child closes its copy of the parent's end; otherwise it would hold the stream open
    // itself and never see its end. It leaves through _exit, which skips the exit handlers and
    // buffered output inherited from the parent.
    if (child_ == 0) {
      ::close(fds[0]);
      std::vector<char> body;
      auto ahead = std::make_unique<ReadAhead>();
      while (receive_frame(fds[1], *ahead, body) && send_frame(fds[1], body)) {
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // Closing the socket ends the child's read loop, so it must come before waitpid, which would
  // otherwise wait forever.
  ~RawRig() {
    ::close(fd_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  // Fills the window first, then sends one new request for each reply. Both ends handle frames
  // strictly in order, so no request id is needed.
  Outcome run(const Load& load) {
    const std::vector<char> payload(load.payload, 'Z');
    std::vector<char> reply;
    std::vector<Clock::time_point> sent(load.count);
    Outcome out;
    out.latencies_ns.assign(load.count, 0);
    const auto before = sleeps_of(child_);
    const auto start = Clock::now();
    std::size_t issued = 0;
    // The smaller of the two bounds keeps a load shorter than its window from sending too many
    // requests.
    for (; issued < std::min(load.window, load.count); ++issued) {
      sent[issued] = Clock::now();
      if (!send_frame(fd_, payload)) break;
    }
    for (std::size_t got = 0; got < load.count; ++got) {
      if (!receive_frame(fd_, *ahead_, reply)) break;
      // Reply number got answers request number got, because the stream keeps the order and the
      // child echoes one frame at a time.
      out.latencies_ns[got] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent[got]).count();
      if (reply.size() == payload.size()) ++out.completed;
      // Each reply frees one place, so the window stays full until the last request has been
      // issued; after that the loop only drains.
      if (issued < load.count) {
        sent[issued] = Clock::now();
        if (!send_frame(fd_, payload)) break;
        ++issued;
      }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Replies of the wrong size and those that never came after an early break both count as
    // failed.
    out.failed = load.count - out.completed;
    const auto after = sleeps_of(child_);
    if (before && after) out.far_sleeps = *after - *before;
    return out;
  }

 private:
  pid_t child_ = -1;
  int fd_ = -1;
  // Allocated separately because the object carries a 64 KiB buffer, which would otherwise sit
  // inside the rig on the stack.
  std::unique_ptr<ReadAhead> ahead_ = std::make_unique<ReadAhead>();
};

// ---- nats-server request/reply ----

class NatsRig {
 public:
  NatsRig() : pair_("echo") {}

  Outcome run(const Load& load) {
    const std::string payload(load.payload, 'Z');
    std::vector<Clock::time_point> sent(load.count);
    Outcome out;
    out.latencies_ns.assign(load.count, 0);
    const auto start = Clock::now();
    std::size_t issued = 0;
    // Stamps the time before publishing and puts the request's index into the reply subject, so
    // the answer names the request it belongs to.
    auto issue = [&] {
      sent[issued] = Clock::now();
      pair_.requester().publish("echo", fmt::format("_INBOX.bench.{}", issued), payload);
      ++issued;
    };
    while (issued < std::min(load.window, load.count)) issue();
    for (std::size_t got = 0; got < load.count; ++got) {
      auto m = pair_.requester().next_message();
      if (!m) break;
      // The index is the part after the last dot: "_INBOX.bench.17" gives 17. The latency then
      // goes to that request's slot, whatever order the replies arrive in.
      const auto i = std::stoul(m->subject.substr(m->subject.rfind('.') + 1));
      out.latencies_ns[got] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent[i]).count();
      if (m->payload.size() == payload.size()) ++out.completed;
      if (issued < load.count) issue();
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.failed = load.count - out.completed;
    return out;
  }

 private:
  kyr::bench::NatsEchoPair pair_;
};

// Rig needs a default constructor and a run(const Load&) that returns an Outcome. It is built
// once, before the loop, so starting processes or connections is not measured.
template <class Rig>
void bench(benchmark::State& state, const char* name, Mode mode) {
  kyr::bench::QuietLog quiet;
  const auto load = load_for(static_cast<std::size_t>(state.range(0)), mode);
  Rig rig;
  for (auto _ : state) report(state, fmt::format("{}/{}", name, load.payload), mode, rig.run(load));
}

void BM_Latency_Process(benchmark::State& s) { bench<ProcessRig>(s, "process", Mode::Latency); }
void BM_Latency_BusOnly(benchmark::State& s) { bench<BusOnlyRig>(s, "bus", Mode::Latency); }
void BM_Latency_RawSocket(benchmark::State& s) { bench<RawRig>(s, "raw", Mode::Latency); }
void BM_Latency_Nats(benchmark::State& s) { bench<NatsRig>(s, "nats", Mode::Latency); }
void BM_Throughput_Process(benchmark::State& s) { bench<ProcessRig>(s, "process", Mode::Throughput); }
void BM_Throughput_RawSocket(benchmark::State& s) { bench<RawRig>(s, "raw", Mode::Throughput); }
void BM_Throughput_Nats(benchmark::State& s) { bench<NatsRig>(s, "nats", Mode::Throughput); }

// Shared by sizes and print_ratios, so each size that is run also gets its rows in the closing
// report.
constexpr std::int64_t kPayloads[] = {64, 4096};

void sizes(benchmark::internal::Benchmark* b) {
  for (auto p : kPayloads) b->Arg(p);
  // A run already covers thousands of requests, so it is made once, and its length comes from
  // SetIterationTime in report.
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Latency_Process)->Apply(sizes);
BENCHMARK(BM_Latency_BusOnly)->Apply(sizes);
BENCHMARK(BM_Latency_RawSocket)->Apply(sizes);
BENCHMARK(BM_Latency_Nats)->Apply(sizes);
BENCHMARK(BM_Throughput_Process)->Apply(sizes);
BENCHMARK(BM_Throughput_RawSocket)->Apply(sizes);
BENCHMARK(BM_Throughput_Nats)->Apply(sizes);

void print_ratios() {
  // A peer that was filtered out has zeros in its entry, and the ratio then prints as 0.00.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nProcess echo through the bus against its peers (x = process / peer for latency, peer / process "
              "for msgs/s;\ntargets: within 2x of the raw Unix-socket echo, faster than nats-server)\n");
  std::printf("%-8s %-6s %10s %10s %10s %10s %10s %12s %12s %10s\n", "payload", "peer", "p50 us", "peer p50", "p50 x",
              "p99 us", "peer p99", "msgs/s", "peer msgs/s", "msgs x");
  for (auto p : kPayloads) {
    // References are enough here: a std::map keeps them valid even when a later lookup inserts a
    // missing entry.
    const auto& o = g_figures[fmt::format("process/{}", p)];
    for (const char* peer : {"raw", "nats"}) {
      const auto& n = g_figures[fmt::format("{}/{}", peer, p)];
      std::printf("%-8lld %-6s %10.1f %10.1f %10.2f %10.1f %10.1f %12.0f %12.0f %10.2f\n", static_cast<long long>(p),
                  peer, o.p50_us, n.p50_us, ratio(o.p50_us, n.p50_us), o.p99_us, n.p99_us, o.msgs_per_s,
                  n.msgs_per_s, ratio(n.msgs_per_s, o.msgs_per_s));
    }
    const auto& raw_peer = g_figures[fmt::format("raw/{}", p)];
    const auto& nats_peer = g_figures[fmt::format("nats/{}", p)];
    std::printf("ROW process_echo/%lld p50_us ours=%.1f peer=%.1f ratio=%.2f\n", static_cast<long long>(p), o.p50_us,
                raw_peer.p50_us, ratio(o.p50_us, raw_peer.p50_us));
    // This row divides ours by the peer's, the inverse of the "msgs x" column above: 80000 against
    // 40000 msgs/s is 2.00 here and 0.50 there.
    std::printf("ROW process_echo/%lld msgs_per_s_64 ours=%.0f peer=%.0f ratio=%.2f\n", static_cast<long long>(p),
                o.msgs_per_s, nats_peer.msgs_per_s, ratio(o.msgs_per_s, nats_peer.msgs_per_s));
    const auto& bus = g_figures[fmt::format("bus/{}", p)];
    std::printf("%-8lld the bus alone (in-process echo): p50 %.1f us, p99 %.1f us\n", static_cast<long long>(p),
                bus.p50_us, bus.p99_us);
    // One request in flight: the round trip alone.
    const auto& raw = g_figures[fmt::format("raw/{}", p)];
    std::printf("%-8lld one in flight: process %.0f msgs/s, raw %.0f msgs/s, raw/process %.2f\n",
                static_cast<long long>(p), o.one_in_flight_msgs_per_s, raw.one_in_flight_msgs_per_s,
                ratio(raw.one_in_flight_msgs_per_s, o.one_in_flight_msgs_per_s));
    // Each sleep of the echoing end is one wake-up to pay; the floor's child sleeps once
    // per request.
    std::printf("%-8lld sleeps of the echoing end per request: module %.2f, raw echo's child %.2f\n",
                static_cast<long long>(p), o.far_sleeps_per_request, raw.far_sleeps_per_request);
  }
}

}  // namespace

// With SIGPIPE ignored, writing to a closed socket returns an error, which send_frame reports as
// false. The forked child of the raw echo inherits the setting.
int main(int argc, char** argv) {
  // A peer that went away must not end the run through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
