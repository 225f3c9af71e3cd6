#pragma once
// The operator client run in this process with a HOME and a data directory of its own
// (its identity made), and a scripted admin host on that directory's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fake_admin_host.hpp"
#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"

namespace kyr::cli::fakes {

class KyrClientTest : public ::testing::Test {
 protected:
  explicit KyrClientTest(const char* prefix) : dir_(core::TempDir::create(prefix).value()) {}

  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "data");
    env_.home = dir_.path() / "home";
    env_.data_dir = dir_.path() / "data";
    std::ostringstream sink;
    ASSERT_EQ(run_kyr({"identity", "init"}, sink, sink, env_), kExitOk);
  }

  // The host answers each request line with `handle`'s reply.
  void serve(std::function<std::string(const nlohmann::json&)> handle) {
    host_.emplace(dir_.path() / "data" / "kyr.sock", std::move(handle));
  }

  // Runs kyr with `args`; its output lands in out_ and err_.
  int kyr(const std::vector<std::string>& args) {
    std::ostringstream o;
    std::ostringstream e;
    const int status = run_kyr(args, o, e, env_);
    out_ = o.str();
    err_ = e.str();
    return status;
  }

  core::TempDir dir_;
  KyrEnvironment env_;
  std::optional<FakeAdminHost> host_;
  std::string out_;
  std::string err_;
};

}  // namespace kyr::cli::fakes
