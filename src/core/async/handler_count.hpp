#pragma once
// Counts the handlers each run-time thread starts, for the run time's watchdog: Asio's
// handler-tracking hooks, given to every unit (cmake/KyrHelpers.cmake), call
// count_handler() as each handler begins and do nothing else. Counting here lets a
// worker stay in one io_context::run() for its life: a loop of run_one() calls made a
// fresh per-thread record for each handler, and with it dropped Asio's cache of freed
// coroutine frames after every handler, so almost every frame came from malloc.
#include <atomic>
#include <cstdint>

namespace kyr::core::detail {

// The calling thread's counter; null on threads that no run time watches.
inline thread_local std::atomic<std::uint64_t>* handler_counter = nullptr;

inline void count_handler() noexcept {
  // One writer per counter: no locked instruction on the hot path.
  if (auto* counter = handler_counter) {
    counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

}  // namespace kyr::core::detail

#define BOOST_ASIO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_HANDLER_TRACKING_INIT (void)0
#define BOOST_ASIO_HANDLER_LOCATION(loc) (void)0
#define BOOST_ASIO_HANDLER_CREATION(args) (void)0
#define BOOST_ASIO_HANDLER_COMPLETION(args) (void)0
#define BOOST_ASIO_HANDLER_INVOCATION_BEGIN(args) ::kyr::core::detail::count_handler()
#define BOOST_ASIO_HANDLER_INVOCATION_END (void)0
#define BOOST_ASIO_HANDLER_OPERATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_READ_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define BOOST_ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
