// Prints the BLAKE3 digest of each file named on the command line in b3sum's format
// ("<hex>  <path>"), so the two programs can be timed against each other.
//
// By default a file is read in 64 KiB pieces into one buffer, as the host hashes files.
// With --mmap it is mapped and hashed in one call, as b3sum does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/formats/encoding.hpp"
#include "core/security/blake3.hpp"

namespace {

using kyr::core::security::Blake3Hasher;

bool hash_mapped(int fd, Blake3Hasher& hasher, bool& mapped) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  mapped = false;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
  const auto len = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return true;
  hasher.update(std::span(static_cast<const std::uint8_t*>(map), len));
  ::munmap(map, len);
  mapped = true;
  return true;
}

bool hash_read(int fd, Blake3Hasher& hasher) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    hasher.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool use_mmap = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--mmap") {
      use_mmap = true;
      continue;
    }
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    Blake3Hasher hasher;
    bool mapped = false;
    // Pipes and empty files cannot be mapped: those are read.
    bool ok = fd >= 0 && (!use_mmap || hash_mapped(fd, hasher, mapped)) && (mapped || hash_read(fd, hasher));
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "b3hash: %s: %s\n", argv[i], std::strerror(err));
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", kyr::core::hex_encode(hasher.finalize()).c_str(), argv[i]);
  }
  return status;
}
