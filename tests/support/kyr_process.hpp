#pragma once
// The operator client run as its own process, as an operator would run it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_process.hpp"

namespace kyr::test {

struct KyrRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the kyr binary in `dir` with `home` as HOME (and `env` besides) until it ends.
inline KyrRun run_kyr_process(const std::filesystem::path& dir, const std::filesystem::path& home,
                              std::vector<std::string> args, std::vector<std::string> env = {}) {
  env.insert(env.begin(), "HOME=" + home.native());
  HostProcess process(dir, std::move(args), std::move(env), {}, std::string(KYR_BINARY_DIR) + "/src/kyr");
  KyrRun run;
  run.status = process.wait_exit();
  // Standard output ends with the process; this waits for the reader to see its end.
  process.wait_for_output(std::string(1, '\0'), std::chrono::seconds(10));
  run.out = process.out();
  run.err = process.err();
  return run;
}

}  // namespace kyr::test
