#pragma once
// Installs a process-wide log output that drops everything, filtered as in production,
// so that lines below the level are never formatted during a measurement.
#include <memory>

#include "core/log/log.hpp"

namespace kyr::bench {

class QuietLog {
 public:
  explicit QuietLog(core::log::LevelFilter level = core::log::LevelFilter::Info) {
    (void)core::log::install(core::log::LogOutput{core::log::Filter(level), std::make_shared<Drop>()},
                             core::log::InstallOptions{.replay_early_events = false});
  }
  ~QuietLog() { core::log::global().uninstall(); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  struct Drop final : core::log::EventSink {
    void consume(const core::log::Event&) override {}
  };
};

}  // namespace kyr::bench
