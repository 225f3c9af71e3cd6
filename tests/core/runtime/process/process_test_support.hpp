#pragma once
// Real module processes for the runtime's tests: an io_context run on the test thread
// with real time, the fixture program's paths, and one start (listener, spawn, accept).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/runtime/process/listener.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/runtime/process/spawn.hpp"
#include "support/reachable_fixtures.hpp"

namespace kyr::core::process::testing {

inline std::filesystem::path fixture_dir() { return kyr::test::reachable_process_fixtures(); }
inline std::string fixture_program() { return (fixture_dir() / "process_fixture").string(); }
inline std::string fixture_script() { return (fixture_dir() / "process_fixture.py").string(); }

// Every spawn runs under Landlock; without it the start fails, so such tests skip and say why.
#define KYR_SKIP_WITHOUT_LANDLOCK()                                                          \
  do {                                                                                       \
    if (auto abi = ::kyr::core::process::landlock_abi_version(); !abi) {                     \
      GTEST_SKIP() << "module processes need Landlock, unavailable here: " << abi.error();   \
    }                                                                                        \
  } while (false)

class ProcessTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io_, wrap(std::move(work)), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return std::move(*done.get());
  }

  void run(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    done.get();
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }

  // Lets background work (drains, reapers) run for a while.
  void run_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
  }

  static SpawnRequest request(std::string mode) {
    SpawnRequest r;
    r.executable = fixture_program();
    r.module_id = ModuleId{std::move(mode), "1.0.0", "t1"};
    return r;
  }

  boost::asio::io_context io_;
};

struct Started {
  std::optional<IpcListener> listener;
  std::optional<ChildProcess> child;
  std::optional<IpcStream> stream;  // none when the module did not connect in time
};

// Listener, spawn, accept; the socket path is set on the request here.
inline boost::asio::awaitable<Result<Started>> start_module(SpawnRequest r, std::chrono::milliseconds connect_within) {
  Started s;
  auto listener = co_await create_ipc_listener(new_ipc_socket_path());
  if (!listener) co_return fail(std::move(listener.error()));
  s.listener.emplace(std::move(*listener));
  r.socket_path = s.listener->socket_path();
  auto child = co_await spawn_module_process(std::move(r));
  if (!child) co_return fail(std::move(child.error()));
  s.child.emplace(std::move(*child));
  auto stream = co_await accept_ipc_connection(*s.listener, s.child->pid(),
                                               std::chrono::steady_clock::now() + connect_within);
  if (!stream) co_return fail(std::move(stream.error()));
  s.stream = std::move(*stream);
  co_return s;
}

// Whether a process is gone (or only a zombie waiting for someone else's wait).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace kyr::core::process::testing
