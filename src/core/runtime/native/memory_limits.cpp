/*
 * Sets up a memory limit and a key/value store for a module, and checks memory use against the
 * limit. Applying the limit tries to make a cgroup directory and write "memory.max"; every failure
 * still yields a record, but one with an empty path. That path steers the later check: with a path
 * the cgroup's own figure decides and can fail the check, and without one the host's resident
 * memory is only logged. The record also owns the directory and removes it on destruction, so it
 * must live as long as the limit is wanted.
 */
#include "core/runtime/native/memory_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/log/log.hpp"

namespace kyr::core::runtime::native {

namespace {

constexpr std::string_view kTarget = "kyr_core::runtime::native::runtime";

// The whole text must be one decimal number: "+42" gives 42, while "", "-1", "++5", "42 kB" and a
// value above the 64-bit range give nothing. Surrounding whitespace is refused too, so callers
// trim first.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The name becomes part of a single path component, so a slash would point into another directory
// and a NUL would cut the path short at the system call.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The path is empty after a move or when no cgroup was set up, so the directory is removed by one
// owner only. A plain directory removal is enough for a cgroup, whose control files belong to the
// kernel and need no deleting.
ModuleMemoryLimit::~ModuleMemoryLimit() {
  if (cgroup_path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(cgroup_path_, ignored);
}

ModuleMemoryLimit apply_cgroup_memory_limit(std::string_view module_name, std::uint64_t limit_bytes,
                                            const std::filesystem::path& cgroup_root) {
  if (!usable_name(module_name)) {
    KYR_LOG_WARN(kTarget, "Module name cannot name a cgroup directory. Using process-level monitoring.",
                 {{"module", module_name}});
    return ModuleMemoryLimit({}, limit_bytes);
  }
  // Only the module's own directory is made: a missing root is no cgroup hierarchy, and
  // parents made here would be left behind.
  auto path = cgroup_root / fmt::format("kyr-{}-{}", module_name, ::getpid());
  // A module named auth in process 4242 gets kyr-auth-4242 under the root. A directory that
  // already exists is used as it is, and created remembers the difference so that the failure
  // paths below remove only a directory made by this call.
  const bool created = ::mkdir(path.c_str(), 0700) == 0;
  const int mkdir_error = created ? 0 : errno;
  if (!created && mkdir_error != EEXIST) {
    KYR_LOG_WARN(kTarget, fmt::format("Cannot create cgroup at {} (requires privileges): {}. Using process-level "
                                      "monitoring.",
                                      path.string(), std::error_code(mkdir_error, std::generic_category()).message()));
    return ModuleMemoryLimit({}, limit_bytes);
  }
  struct stat st {};
  // EEXIST says only that something has this name. lstat does not follow links, so a symbolic link
  // is turned down here just like a plain file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ModuleMemoryLimit({}, limit_bytes);

  // Never created here: the kernel puts "memory.max" in a cgroup v2 directory whose parent
  // delegates the memory controller. Without it (cgroup v1's plain directories, no
  // controller) there is no cgroup to limit, and the directory made for it goes again.
  // That is how the machine is set up, not a fault of this load: no warning.
  const auto max_path = path / "memory.max";
  const int fd = ::open(max_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    KYR_LOG_INFO(kTarget, fmt::format("No cgroup v2 memory controller at {}. Using process-level monitoring.",
                                      cgroup_root.string()));
    if (created) ::rmdir(path.c_str());
    return ModuleMemoryLimit({}, limit_bytes);
  }
  const auto text = std::to_string(limit_bytes);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close may change errno, so the cause is saved first for the warning below.
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    KYR_LOG_WARN(kTarget, fmt::format("Cannot set memory limit via cgroup: {}. Using monitoring only.",
                                      std::error_code(saved, std::generic_category()).message()));
    if (created) ::rmdir(path.c_str());
    return ModuleMemoryLimit({}, limit_bytes);
  }
  return ModuleMemoryLimit(std::move(path), limit_bytes);
}

// Goes through the text line by line and lets the first line starting with "VmRSS:" decide the
// result. For "VmRSS: 2048 kB" the pieces are "VmRSS:" and "2048", which gives 2048 * 1024 =
// 2097152 bytes. The unit is not read. A matching line without a usable number is a parse error,
// while text without such a line gives the other error.
Result<std::uint64_t> parse_vmrss(std::string_view status) {
  while (!status.empty()) {
    const auto eol = status.find('\n');
    auto line = status.substr(0, eol);
    // A last line without a newline is still handled: line already holds the rest, and the empty
    // status ends the loop.
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("VmRSS:")) continue;
    // The second whitespace-separated piece, in KiB.
    std::string_view rest = line;
    std::string_view pieces[2];
    for (auto& piece : pieces) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_space(rest[n])) ++n;
      piece = rest.substr(0, n);
      rest.remove_prefix(n);
    }
    const auto kib = parse_u64(pieces[1]);
    // Dividing the maximum by 1024 tests for overflow before the multiplication: 18014398509481983
    // KiB still fits, one more does not.
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return fail(CoreError::runtime("Cannot parse VmRSS"));
    }
    return *kib * 1024;
  }
  return fail(CoreError::runtime("Cannot determine memory usage"));
}

Result<std::uint64_t> resident_memory(const std::filesystem::path& status_path) {
  std::ifstream in(status_path);
  if (!in) {
    return fail(CoreError::runtime(fmt::format("Cannot read /proc/self/status: {}",
                                               std::error_code(errno, std::generic_category()).message())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_vmrss(text.str());
}

Result<void> check_memory_limit(const ModuleMemoryLimit& limit, std::string_view module,
                                const std::filesystem::path& status_path) {
  if (!limit.cgroup_path().empty()) {
    const auto text = read_kernel_file(limit.cgroup_path() / "memory.current");
    // The kernel ends the number with a newline, which parse_u64 would refuse without the trim. An
    // unreadable or unparsable file falls through to the host-wide report instead of failing the
    // check.
    if (const auto current = text ? parse_u64(trim(*text)) : std::nullopt) {
      // Use exactly at the limit passes; one byte more fails.
      if (*current > limit.limit_bytes()) return fail(CoreError::memory_limit(limit.limit_bytes(), *current));
      return {};
    }
  }
  // The whole host's resident memory says nothing about one module: it is only reported,
  // and not as a fault of the module (a large host, or one built with sanitizers, is
  // over every limit).
  auto rss = resident_memory(status_path);
  if (!rss) {
    KYR_LOG_WARN(kTarget, fmt::format("Cannot check the memory of module {}: {}", module, rss.error().to_string()));
  } else if (*rss > limit.limit_bytes()) {
    KYR_LOG_INFO(kTarget, fmt::format("Host resident memory of {} bytes is above the {} byte memory limit of module "
                                      "{}; without a cgroup of its own the limit is not enforced",
                                      *rss, limit.limit_bytes(), module));
  }
  return {};
}

bool is_system_module_name(std::string_view name) {
  return name == "admin" || name == "health" || name == "registry" || name == "admin-interface";
}

std::shared_ptr<services::ScopedKv> new_scoped_kv(ModuleId module_id, std::shared_ptr<services::KvStore> store,
                                                  std::uint64_t write_rate, RateLimiter::Clock clock) {
  return std::make_shared<services::ScopedKv>(std::move(module_id), std::move(store), write_rate, std::move(clock));
}

std::shared_ptr<services::ScopedKv> module_scoped_kv(ModuleId module_id, std::shared_ptr<services::KvStore> store,
                                                     std::uint32_t write_rate, std::uint32_t max_key_size,
                                                     std::uint32_t max_value_size, RateLimiter::Clock clock) {
  // The name is read before module_id is moved into the store. The largest 64-bit value serves as
  // the unlimited rate, and max_key_size and max_value_size are left unused for these modules.
  if (is_system_module_name(module_id.name)) {
    return new_scoped_kv(std::move(module_id), std::move(store), std::numeric_limits<std::uint64_t>::max(),
                         std::move(clock));
  }
  // The sizes are set before the store is returned, so no caller sees it with the default sizes.
  auto kv = new_scoped_kv(std::move(module_id), std::move(store), write_rate, std::move(clock));
  kv->set_max_key_size(max_key_size);
  kv->set_max_value_size(max_value_size);
  return kv;
}

}  // namespace kyr::core::runtime::native
