#pragma once
// A handle whose stream is one end of a socket pair; the test plays the module on the
// other end, on the same manually run io_context.
#include <boost/asio/local/connect_pair.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "core/runtime/process/handle.hpp"
#include "support/manual_io.hpp"

namespace kyr::core::process::testing {

class HandleOverSocketPair : public core::testing::ManualIo {
 protected:
  void SetUp() override {
    if (module_end.is_open()) module_end.close();
    IpcStream host_end(io_);
    boost::asio::local::connect_pair(host_end, module_end);
    handle = std::make_unique<ProcessModuleHandle>(ModuleId{"m", "1.0.0", "a"}, std::move(host_end), std::nullopt,
                                                   nullptr);
  }

  // Runs the io_context until `done` is ready. Real time passes.
  template <class T>
  T run_until(std::future<T>& done) {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done.get();
  }

  IpcStream module_end{io_};
  std::unique_ptr<ProcessModuleHandle> handle;
};

}  // namespace kyr::core::process::testing
