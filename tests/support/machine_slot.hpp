#pragma once
// A share of the machine for a test that runs several heavy processes (a cluster of
// sanitized hosts). CTest runs as many tests at once as there are cores; a few clusters
// side by side starve each other's processes of CPU for seconds, long enough to miss
// Raft heartbeats and failure deadlines the tests do not mean to miss. A slot is an
// exclusive lock on one of a few files shared by every test process of the machine; the
// kernel drops it when its holder ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace kyr::test {

class MachineSlot {
 public:
  // Waits for one of `slots` slots of `kind`, at most `limit`; after that the test runs
  // without one rather than not at all.
  explicit MachineSlot(const std::string& kind, unsigned slots = default_slots(),
                       std::chrono::seconds limit = std::chrono::seconds(420)) {
    const auto dir = std::filesystem::temp_directory_path() / "kyr-test-slots";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      for (unsigned i = 0; i < slots && fd_ < 0; ++i) {
        const auto path = dir / (kind + "-" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          fd_ = fd;
        } else {
          ::close(fd);
        }
      }
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ~MachineSlot() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineSlot(const MachineSlot&) = delete;
  MachineSlot& operator=(const MachineSlot&) = delete;

  // One cluster per three cores, at least one.
  static unsigned default_slots() { return std::max(1U, std::thread::hardware_concurrency() / 3); }

 private:
  int fd_ = -1;
};

}  // namespace kyr::test
