#include "core/async/runtime.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/async/async_log.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace {

// The CPUs this process may run on (a taskset, a container's cpuset), not every CPU of
// the machine: more workers than that only contend for the same cores.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t resolve_worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  return usable_cpus();
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : worker_count_(resolve_worker_count(options.worker_threads)),
      blocking_shutdown_timeout_(options.blocking_shutdown_timeout),
      io_(static_cast<int>(worker_count_)),
      blocking_(options.max_blocking_threads) {}

Runtime::~Runtime() {
  stop();
  join();
}

ResultOf<void, RuntimeError> Runtime::start() {
  assert(workers_.empty());
  work_.emplace(io_.get_executor());
  try {
    workers_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { run_worker(); });
  } catch (const std::system_error& e) {
    stop();
    join();
    return fail(RuntimeError::thread_spawn(e.what()));
  }
  return {};
}

void Runtime::run_worker() {
  try {
    io_.run();
  } catch (...) {
    // A handler threw past every error road: the state it shares with the rest of the
    // process may be half changed, so the process ends here rather than run on with it.
    const auto text =
        fmt::format("Uncaught exception in a run-time worker: {}", describe_exception(std::current_exception()));
    async_log(AsyncLogLevel::Error, kRuntimeLogTarget, text);
    log::global().flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
}

void Runtime::stop() {
  // Only the io_context is touched here, so stop() is safe from any thread.
  io_.stop();
}

void Runtime::join() {
  assert(!running_in_this_thread());
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  work_.reset();
  if (const auto left = blocking_.shutdown(blocking_shutdown_timeout_); left > 0) {
    async_log(AsyncLogLevel::Warn, kRuntimeLogTarget,
              fmt::format("{} blocking job(s) still running after {} ms; not waiting for them", left,
                          blocking_shutdown_timeout_.count()));
  }
}

void spawn_detached(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> work,
                    SpawnErrorHook on_error) {
  boost::asio::co_spawn(ex, std::move(work),
                        [name = std::move(name), on_error = std::move(on_error)](std::exception_ptr error) {
                          if (!error) return;
                          const std::string what = describe_exception(error);
                          if (on_error) {
                            on_error(name, what);
                          } else {
                            async_log(AsyncLogLevel::Error, kTaskLogTarget,
                                      fmt::format("Detached task failed: {}", what), name);
                          }
                        });
}

}  // namespace kyr::core
