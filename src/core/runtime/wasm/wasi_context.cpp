/*
 * Implements the WASI functions a guest imports, over a per-instance context holding its
 * descriptors, environment and exit code. build_wasi_p1_context checks the settings, enters the
 * three standard streams and then the preopened directories in the descriptor table. Later
 * call_wasi_function picks the function by its index in kWasiFunctions, checks the guest's
 * pointers through Guest, does the host call and returns a WASI errno. An empty result instead of
 * an errno means the guest must not go on, because it exited or was interrupted. Files are reached
 * by paths resolved beneath a preopened directory, and are opened for reading.
 */
#include "core/runtime/wasm/wasi_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/log/log.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"

// Declared outside the namespace, since inside it the name would mean a different variable from
// the C library's.
extern char** environ;

namespace kyr::core::runtime::wasm {

namespace {

// WASI errno values.
enum : std::int32_t {
  // The guest compares against these numbers, so they follow WASI and not the host: ENOENT is 2 on
  // Linux but 44 here.
  kSuccess = 0,
  kAcces = 2,
  kAgain = 6,
  kBadf = 8,
  kExist = 20,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kNametoolong = 37,
  kNfile = 41,
  kNoent = 44,
  kNomem = 48,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kNotsup = 58,
  kPerm = 63,
  kSpipe = 70,
  kNotcapable = 76,
};

// Host errors must pass through here before they reach the guest. A code without a case of its own
// becomes kIo, so a new one that guests should tell apart needs both an enum value and a case.
std::int32_t from_errno(int e) {
  switch (e) {
    case EACCES: return kAcces;
    case EAGAIN: return kAgain;
    case EBADF: return kBadf;
    case EEXIST: return kExist;
    case EFAULT: return kFault;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case EMFILE: return kMfile;
    case ENAMETOOLONG: return kNametoolong;
    case ENFILE: return kNfile;
    case ENOENT: return kNoent;
    case ENOMEM: return kNomem;
    case ENOSPC: return kNospc;
    case ENOSYS: return kNosys;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case EPERM: return kPerm;
    case ESPIPE: return kSpipe;
    // A path that would leave its directory.
    case EXDEV: return kNotcapable;
    default: return kIo;
  }
}

constexpr std::uint8_t kFiletypeUnknown = 0;
constexpr std::uint8_t kFiletypeCharacterDevice = 2;
constexpr std::uint8_t kFiletypeDirectory = 3;
constexpr std::uint8_t kFiletypeRegularFile = 4;
constexpr std::uint8_t kFiletypeSymlink = 7;

// A bit in the rights mask given to path_open: bit 6, so the value 64. path_open refuses a request
// that carries it.
constexpr std::uint64_t kRightFdWrite = 1ULL << 6;
// Bits that may be combined: 9 asks to create and truncate, which path_open refuses, while 2 asks
// for a directory, which it allows.
constexpr std::uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr std::uint32_t kFdflagAppend = 1;
constexpr std::uint32_t kLookupSymlinkFollow = 1;

// Bytes moved between the host and guest memory per step: a call checks its time
// limit between steps, and never holds more than this outside guest memory.
constexpr std::size_t kChunk = 64 * 1024;
// Byte counts are summed in 64 bits and held to this limit, so that the final cast to 32 bits
// loses nothing.
constexpr std::uint64_t kMaxSize = UINT32_MAX;  // a WASI size is 32 bits

// Sockets, pipes and block devices have no case here and come out as unknown.
std::uint8_t filetype_of(mode_t mode) {
  if (S_ISDIR(mode)) return kFiletypeDirectory;
  if (S_ISREG(mode)) return kFiletypeRegularFile;
  if (S_ISLNK(mode)) return kFiletypeSymlink;
  if (S_ISCHR(mode)) return kFiletypeCharacterDevice;
  return kFiletypeUnknown;
}

// WASI times are one 64-bit count of nanoseconds: 2 s and 5 ns give 2000000005.
std::uint64_t ns_of(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// Opens `path` relative to `dir` and lets the kernel refuse one that leads out of it, through
// "..", an absolute path or a symbolic link; that refusal is EXDEV, which from_errno turns into
// kNotcapable. Checking the text of the path instead would miss links. With `follow` false the
// last component is not followed: O_PATH then opens the link itself, and a plain open fails with
// ELOOP. Returns the descriptor, which the caller must close, or -1 with errno set.
int open_beneath(int dir, const std::string& path, std::uint64_t flags, bool follow) {
  // Zeroed because openat2 refuses a mode without a creating flag.
  open_how how{};
  how.flags = flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // With "..", the kernel answers EAGAIN when a rename anywhere on the system raced
  // the lookup; that says nothing about the path, so it is retried a few times.
  int fd = -1;
  // Other errors leave the loop at once. After sixteen EAGAIN answers the last one stands and the
  // guest gets kAgain.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = static_cast<int>(syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

// Guest memory access with the guest's little-endian layout.
class Guest {
 public:
  // Holds a reference, so the instance must outlive it; call_wasi_function makes one per call.
  explicit Guest(WasmInstance& instance) : instance_(instance) {}

  bool write(std::int64_t ptr, const void* data, std::size_t n) {
    // A negative address is refused before the cast, which would turn it into a huge unsigned one.
    if (ptr < 0) return false;
    return instance_.write_memory(static_cast<std::uint64_t>(ptr), {static_cast<const std::uint8_t*>(data), n});
  }
  template <class T>
  bool put(std::int64_t ptr, T value) {
    return write(ptr, &value, sizeof value);
  }
  std::optional<std::vector<std::uint8_t>> read(std::int64_t ptr, std::int64_t n) {
    if (ptr < 0 || n < 0) return std::nullopt;
    return instance_.read_memory(static_cast<std::uint64_t>(ptr), static_cast<std::uint64_t>(n));
  }
  template <class T>
  std::optional<T> get(std::int64_t ptr) {
    // The value is copied out with memcpy because a guest address need not be aligned for T.
    auto bytes = read(ptr, sizeof(T));
    if (!bytes) return std::nullopt;
    T v;
    std::memcpy(&v, bytes->data(), sizeof v);
    return v;
  }
  // The guest's bytes [ptr, ptr + n) in place, checked against its memory before the
  // host touches or sizes anything by n. Valid until the guest runs again.
  std::optional<std::span<std::uint8_t>> span(std::int64_t ptr, std::int64_t n) {
    if (ptr < 0 || n < 0) return std::nullopt;
    return instance_.memory_span(static_cast<std::uint64_t>(ptr), static_cast<std::uint64_t>(n));
  }
  // A path argument. A NUL inside would cut the path short for the kernel, so it is
  // refused; one longer than the kernel takes is refused before it is copied.
  ResultOf<std::string, std::int32_t> path(std::int64_t ptr, std::int64_t n) {
    auto bytes = span(ptr, n);
    if (!bytes) return fail(std::int32_t{kFault});
    // The NUL test comes before the length test, so a path that fails both gives kInval.
    if (std::find(bytes->begin(), bytes->end(), std::uint8_t{0}) != bytes->end()) return fail(std::int32_t{kInval});
    // PATH_MAX counts the ending NUL, so with the usual 4096 the longest path taken is 4095 bytes.
    if (bytes->size() >= PATH_MAX) return fail(std::int32_t{kNametoolong});
    return std::string(bytes->begin(), bytes->end());
  }
  // The (buf, len) pairs of an iovec array.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> iovecs(std::int64_t ptr, std::int64_t count) {
    // The bound keeps the copy of the array to 1024 * 8 = 8192 bytes, whatever count the guest
    // gives. Past it the callers answer kFault, as for a bad address.
    if (count < 0 || count > 1024) return std::nullopt;
    auto raw = read(ptr, count * 8);
    if (!raw) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
      // An entry is 8 bytes: the address in the first four, the length in the next four. Entry 2
      // is read from offsets 16 and 20.
      std::memcpy(&out[i].first, raw->data() + i * 8, 4);
      std::memcpy(&out[i].second, raw->data() + i * 8 + 4, 4);
    }
    return out;
  }

 private:
  WasmInstance& instance_;
};

// Tells the guest how much room strings_get needs, so both must count alike: one extra byte per
// string for its NUL. {"A=1", "BC=2"} gives a count of 2 and a size of 4 + 5 = 9.
std::int32_t strings_sizes(Guest& g, const std::vector<std::string>& list, std::int64_t count_ptr, std::int64_t size_ptr) {
  std::uint32_t size = 0;
  for (const auto& s : list) size += static_cast<std::uint32_t>(s.size() + 1);
  if (!g.put<std::uint32_t>(count_ptr, static_cast<std::uint32_t>(list.size())) || !g.put<std::uint32_t>(size_ptr, size)) {
    return kFault;
  }
  return kSuccess;
}

// Writes the strings one after another at `buf` and the address of each into the 32-bit array at
// `ptrs`. With {"A=1", "BC=2"} and buf 100, the array gets 100 and 104. A bad address found midway
// returns kFault and leaves the earlier strings written.
std::int32_t strings_get(Guest& g, const std::vector<std::string>& list, std::int64_t ptrs, std::int64_t buf) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!g.put<std::uint32_t>(ptrs + static_cast<std::int64_t>(i) * 4, static_cast<std::uint32_t>(buf))) return kFault;
    if (!g.write(buf, list[i].c_str(), list[i].size() + 1)) return kFault;
    buf += static_cast<std::int64_t>(list[i].size() + 1);
  }
  return kSuccess;
}

std::int32_t write_filestat(Guest& g, std::int64_t ptr, const struct stat& st) {
  // The record is 64 bytes with fields at fixed offsets. The type takes one byte at 16, and bytes
  // 17 to 23 are padding that stays zero, so no host stack content reaches the guest.
  std::uint8_t out[64] = {};
  const std::uint64_t dev = st.st_dev, ino = st.st_ino, nlink = st.st_nlink, size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t atim = ns_of(st.st_atim), mtim = ns_of(st.st_mtim), ctim = ns_of(st.st_ctim);
  std::memcpy(out, &dev, 8);
  std::memcpy(out + 8, &ino, 8);
  out[16] = filetype_of(st.st_mode);
  std::memcpy(out + 24, &nlink, 8);
  std::memcpy(out + 32, &size, 8);
  std::memcpy(out + 40, &atim, 8);
  std::memcpy(out + 48, &mtim, 8);
  std::memcpy(out + 56, &ctim, 8);
  return g.write(ptr, out, sizeof out) ? kSuccess : kFault;
}

// Maps a WASI clock number to the host's. For an unknown number `ok` is false and the returned
// clock is just a filler.
clockid_t host_clock(std::int64_t id, bool& ok) {
  ok = true;
  switch (id) {
    case 0: return CLOCK_REALTIME;
    case 1: return CLOCK_MONOTONIC;
    case 2: return CLOCK_PROCESS_CPUTIME_ID;
    case 3: return CLOCK_THREAD_CPUTIME_ID;
    default: ok = false; return CLOCK_REALTIME;
  }
}

}  // namespace

// Empty unless the settings ask for the host's environment. `envp` must end with a null pointer,
// as environ does.
std::vector<std::pair<std::string, std::string>> inherited_environment(const WasiConfig& wasi, const char* const* envp) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!wasi.inherit_env || envp == nullptr) return out;
  for (; *envp != nullptr; ++envp) {
    const std::string_view entry = *envp;
    const auto eq = entry.find('=');
    // Entries whose names start with KYR_ are held back from the guest, so a variable it needs
    // must not carry that prefix.
    if (eq == std::string_view::npos || entry.starts_with("KYR_")) continue;
    // Split at the first '=', so "OPTS=a=b" keeps "a=b" as its value.
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Returns a context ready for an instance, or the first error found. Settings are tested before a
// descriptor is opened where that is possible, and directories are handled in the order listed, so
// an error in the second one comes after the first was opened.
Result<std::unique_ptr<WasiContext>> build_wasi_p1_context(const WasiConfig& config) {
  if (config.preview != 2) {
    return fail(CoreError::runtime(
        fmt::format("Unsupported WASI preview version: {}. Only WASI Preview 2 is supported", config.preview)));
  }
  auto debug_list = [](const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", list[i]);
    return out + "]";
  };
  KYR_LOG_DEBUG(kWasiLogTarget, fmt::format("Creating WASI context for module at {}: stdio={}, env={}, dirs={}, hosts={}",
                                            config.base_dir.string(), config.inherit_stdio, config.inherit_env,
                                            debug_list(config.preopened_dirs), debug_list(config.allowed_hosts)));
  // The three streams take entries too: four directories need a table of at least 7. The inserts
  // below ignore their results, so without this check a directory that did not fit would be
  // dropped silently.
  if (config.max_open_fds < 3 + config.preopened_dirs.size()) {
    return fail(CoreError::runtime(fmt::format("WASI descriptor table of {} entries cannot hold {} preopened directories",
                                               config.max_open_fds, config.preopened_dirs.size())));
  }
  // The streams go in before the directories because guests expect stdin, stdout and stderr as
  // descriptors 0, 1 and 2. Their host descriptor is -1: the calls use the process's own 0, 1 and
  // 2 when streams are inherited.
  auto context = std::make_unique<WasiContext>(config.max_open_fds);
  (void)context->fds.insert({WasiFd::Kind::Stdin, -1, {}});
  (void)context->fds.insert({WasiFd::Kind::Stdout, -1, {}});
  (void)context->fds.insert({WasiFd::Kind::Stderr, -1, {}});
  if (config.inherit_stdio) {
    KYR_LOG_DEBUG(kWasiLogTarget, "WASI: Inheriting stdio from parent process");
    context->inherit_stdio = true;
  } else {
    KYR_LOG_DEBUG(kWasiLogTarget, "WASI: Using null stdio (no inheritance)");
  }
  if (config.inherit_env) {
    KYR_LOG_DEBUG(kWasiLogTarget, "WASI: Inheriting environment variables from parent process");
    for (const auto& [name, value] : inherited_environment(config, environ)) {
      // Joined again as name=value, the form strings_get hands to the guest.
      context->environment.push_back(name + "=" + value);
    }
  } else {
    KYR_LOG_DEBUG(kWasiLogTarget, "WASI: Using empty environment (no inheritance)");
  }
  std::error_code ec;
  // A failure here is not reported at once. It leaves the path empty, which the bundle check in
  // the loop refuses; absolute directories of other settings do not need the base.
  const auto canonical_base = std::filesystem::canonical(config.base_dir, ec);
  for (const auto& entry : config.preopened_dirs) {
    // This looks for the two dots anywhere in the text, so a name such as "a..b" is refused as
    // well.
    if (entry.find("..") != std::string::npos) {
      return fail(CoreError::runtime(fmt::format("WASI directory path contains '..' (path traversal not allowed): {}", entry)));
    }
    if (config.from_bundle && entry.starts_with("/")) {
      return fail(CoreError::runtime(fmt::format("WASI directory of a bundle must be relative: {}", entry)));
    }
    const std::filesystem::path path = entry.starts_with("/") ? std::filesystem::path(entry) : config.base_dir / entry;
    // Resolves symbolic links and fails if something on the path does not exist. The checks and
    // the open below use this resolved path, not the text from the settings.
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
      return fail(CoreError::runtime(
          fmt::format("Failed to canonicalize WASI directory path '{}': {}", path.string(), ec.message())));
    }
    KYR_LOG_DEBUG(kWasiLogTarget, fmt::format("Resolved WASI directory: {} -> {}", entry, canonical.string()));
    if (config.from_bundle) {
      // A symbolic link inside the bundle must not lead out of it.
      const auto rel = canonical.lexically_relative(canonical_base);
      // For a base of /m/app, /m/app/data is "data" relative to it and passes, while /m/other is
      // "../other", starts with ".." and is refused. Comparing components rather than text also
      // keeps out /m/app2. The base itself gives "." and is allowed.
      if (canonical_base.empty() || rel.empty() || *rel.begin() == "..") {
        return fail(CoreError::runtime(
            fmt::format("WASI directory of a bundle leaves the module directory: {}", canonical.string())));
      }
    }
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) {
      return fail(CoreError::runtime(fmt::format("WASI preopened directory does not exist: {}", canonical.string())));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(CoreError::runtime(fmt::format("WASI preopened path is not a directory: {}", canonical.string())));
    }
    KYR_LOG_DEBUG(kWasiLogTarget, fmt::format("WASI: Preopening directory (read-only): {}", canonical.string()));
    // The guest learns this last component and not the host path: /srv/app/assets is shown as
    // "assets".
    std::string name = canonical.filename().string();
    // The root directory has no last component. The name must not stay empty, since fd_prestat_get
    // takes an empty name to mean that an entry is not a preopen.
    if (name.empty()) name = "data";
    // The descriptor stays open for the guest's lookups, which resolve relative to it and not to
    // the path again. O_DIRECTORY makes the open fail if the path has stopped being a directory
    // since the check.
    const int dir = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      return fail(CoreError::runtime(
          fmt::format("Failed to preopen WASI directory '{}': {}", canonical.string(), std::strerror(errno))));
    }
    (void)context->fds.insert({WasiFd::Kind::Directory, dir, std::move(name)});
  }
  // Logged and otherwise without effect: the socket functions answer kNotsup whatever hosts are
  // listed.
  if (!config.allowed_hosts.empty()) {
    KYR_LOG_WARN(kWasiLogTarget, fmt::format("WASI network access requested but not yet implemented: hosts={}",
                                             debug_list(config.allowed_hosts)));
  }
  KYR_LOG_INFO(kWasiLogTarget,
               fmt::format("WASI Preview 1 context created successfully for module at {}", config.base_dir.string()));
  return context;
}

// An entry's position is the index call_wasi_function takes, so the order must match what imports
// were bound with. In the second field 'i' is a 32-bit parameter and 'I' a 64-bit one, in the
// order of the argument span: in "iiiIi" of fd_pread, a[3] is the 64-bit file offset. proc_exit
// does not return, so it has no errno result.
const std::array<WasiFunctionSignature, 46> kWasiFunctions = {{
    {"args_get", "ii"},
    {"args_sizes_get", "ii"},
    {"environ_get", "ii"},
    {"environ_sizes_get", "ii"},
    {"clock_res_get", "ii"},
    {"clock_time_get", "iIi"},
    {"fd_advise", "iIIi"},
    {"fd_allocate", "iII"},
    {"fd_close", "i"},
    {"fd_datasync", "i"},
    {"fd_fdstat_get", "ii"},
    {"fd_fdstat_set_flags", "ii"},
    {"fd_fdstat_set_rights", "iII"},
    {"fd_filestat_get", "ii"},
    {"fd_filestat_set_size", "iI"},
    {"fd_filestat_set_times", "iIIi"},
    {"fd_pread", "iiiIi"},
    {"fd_prestat_get", "ii"},
    {"fd_prestat_dir_name", "iii"},
    {"fd_pwrite", "iiiIi"},
    {"fd_read", "iiii"},
    {"fd_readdir", "iiiIi"},
    {"fd_renumber", "ii"},
    {"fd_seek", "iIii"},
    {"fd_sync", "i"},
    {"fd_tell", "ii"},
    {"fd_write", "iiii"},
    {"path_create_directory", "iii"},
    {"path_filestat_get", "iiiii"},
    {"path_filestat_set_times", "iiiiIIi"},
    {"path_link", "iiiiiii"},
    {"path_open", "iiiiiIIii"},
    {"path_readlink", "iiiiii"},
    {"path_remove_directory", "iii"},
    {"path_rename", "iiiiii"},
    {"path_symlink", "iiiii"},
    {"path_unlink_file", "iii"},
    {"poll_oneoff", "iiii"},
    {"proc_exit", "i", false},
    {"proc_raise", "i"},
    {"sched_yield", ""},
    {"random_get", "ii"},
    {"sock_accept", "iii"},
    {"sock_recv", "iiiiii"},
    {"sock_send", "iiiii"},
    {"sock_shutdown", "ii"},
}};

// The type a guest's import is described by. path_open, "iiiiiIIii", gives nine parameters with
// the sixth and seventh 64 bits wide, and one 32-bit result.
FuncType WasiFunctionSignature::type() const {
  FuncType t;
  for (char c : params) t.params.push_back(c == 'I' ? ValType::I64 : ValType::I32);
  if (returns_errno) t.results.push_back(ValType::I32);
  return t;
}

// Runs one WASI function for the guest. `index` must be inside kWasiFunctions and `a` must hold as
// many values as that entry has letters, since neither is checked here. The branches are tried
// from the top, so exact names must stand above a prefix that also matches them. Returns the
// errno, or nothing when the guest has to stop.
std::optional<std::int32_t> call_wasi_function(WasmInstance& instance, std::size_t index,
                                               std::span<const std::int64_t> a) {
  WasiContext* ctx = instance.state().wasi.get();
  if (ctx == nullptr) return kNosys;
  Guest g(instance);
  const std::string_view name = kWasiFunctions[index].name;
  using Kind = WasiFd::Kind;
  auto find = [&](std::int64_t fd) { return ctx->fds.find(fd); };
  // Null both for an unknown descriptor and for one that is no directory. Callers ask `find` again
  // to tell the two apart: kNotdir for the second, kBadf for the first.
  auto dir_of = [&](std::int64_t fd) -> WasiFd* {
    auto* f = find(fd);
    return f != nullptr && f->kind == Kind::Directory ? f : nullptr;
  };
  auto interrupted = [&] { return instance.thread().interrupt_requested(); };
  // Every buffer of an iovec array, checked against guest memory before any is used.
  using Buffers = std::vector<std::span<std::uint8_t>>;
  // A single bad entry fails the whole array, so a call does not fill some buffers before it finds
  // a bad one. The spans point into guest memory and must not be kept past the call.
  auto buffers = [&](std::int64_t ptr, std::int64_t count) -> std::optional<Buffers> {
    auto iovs = g.iovecs(ptr, count);
    if (!iovs) return std::nullopt;
    Buffers out;
    out.reserve(iovs->size());
    for (auto [buf, len] : *iovs) {
      auto bytes = g.span(buf, len);
      if (!bytes) return std::nullopt;
      out.push_back(*bytes);
    }
    return out;
  };

  // The guest gets no arguments: the count and size written are both 0, which leaves args_get
  // nothing to write.
  if (name == "args_sizes_get") return strings_sizes(g, {}, a[0], a[1]);
  if (name == "args_get") return kSuccess;
  if (name == "environ_sizes_get") return strings_sizes(g, ctx->environment, a[0], a[1]);
  if (name == "environ_get") return strings_get(g, ctx->environment, a[0], a[1]);
  if (name == "clock_res_get" || name == "clock_time_get") {
    bool ok = false;
    const clockid_t id = host_clock(a[0], ok);
    if (!ok) return kInval;
    timespec t{};
    if ((name == "clock_res_get" ? clock_getres(id, &t) : clock_gettime(id, &t)) != 0) return from_errno(errno);
    // The result address differs because clock_time_get has a 64-bit precision in a[1], which is
    // not used.
    return g.put<std::uint64_t>(name == "clock_res_get" ? a[1] : a[2], ns_of(t)) ? kSuccess : kFault;
  }
  if (name == "random_get") {
    auto out = g.span(a[0], a[1]);
    if (!out) return kFault;
    // Filled in steps, with a look at the time limit before each: 150000 bytes take requests of
    // 65536, 65536 and 18928 when none comes back short. A short answer just moves `filled` on by
    // what arrived.
    for (std::size_t filled = 0; filled < out->size();) {
      if (interrupted()) return std::nullopt;
      const ssize_t n = getrandom(out->data() + filled, std::min(out->size() - filled, kChunk), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return from_errno(errno);
      }
      filled += static_cast<std::size_t>(n);
    }
    return kSuccess;
  }
  if (name == "sched_yield") {
    std::this_thread::yield();
    return kSuccess;
  }
  if (name == "proc_exit") {
    // The code is stored before the empty return, because that return alone looks the same as an
    // interrupted call.
    ctx->exit_code = static_cast<std::int32_t>(a[0]);
    return std::nullopt;
  }
  if (name == "proc_raise") return kNosys;
  if (name.starts_with("sock_")) return kNotsup;

  if (name == "fd_write" || name == "fd_pwrite") {
    auto* f = find(a[0]);
    if (f == nullptr) return kBadf;
    auto bufs = buffers(a[1], a[2]);
    if (!bufs) return kFault;
    // The positioned form has the file offset in a[3], which moves the result address to a[4].
    const std::int64_t result_ptr = name == "fd_write" ? a[3] : a[4];
    if (f->kind == Kind::Stdout || f->kind == Kind::Stderr) {
      const int host = f->kind == Kind::Stdout ? 1 : 2;
      std::uint64_t total = 0;
      for (auto buf : *bufs) {
        // A buffer that would take the count past 32 bits is left out whole, and the guest sees a
        // smaller count than it asked for.
        if (buf.size() > kMaxSize - total) break;
        // Without inherited streams the output is discarded but counted as written.
        for (std::size_t done = 0; ctx->inherit_stdio && done < buf.size();) {
          if (interrupted()) return std::nullopt;
          const ssize_t n = ::write(host, buf.data() + done, std::min(buf.size() - done, kChunk));
          if (n < 0) {
            // A signal before anything was written is not an error for the guest. The step is
            // tried again after another look at the time limit.
            if (errno == EINTR) continue;
            return from_errno(errno);
          }
          done += static_cast<std::size_t>(n);
        }
        total += buf.size();
      }
      return g.put<std::uint32_t>(result_ptr, static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
    }
    // Files come only from read-only preopens.
    return f->kind == Kind::Stdin ? kBadf : kNotcapable;
  }
  if (name == "fd_read" || name == "fd_pread") {
    const bool positioned = name == "fd_pread";
    auto* f = find(a[0]);
    if (f == nullptr) return kBadf;
    auto bufs = buffers(a[1], a[2]);
    if (!bufs) return kFault;
    const std::int64_t result_ptr = positioned ? a[4] : a[3];
    // Checked before reading because a read moves the file position or consumes input. Finding a
    // bad address afterwards would lose those bytes.
    if (!g.span(result_ptr, 4)) return kFault;
    std::uint64_t total = 0;
    if (f->kind == Kind::Stdin) {
      // One read into the first buffer: a terminal or pipe gives what it has.
      auto first = std::find_if(bufs->begin(), bufs->end(), [](auto b) { return !b.empty(); });
      // Without inherited streams the count stays 0, which a guest takes as the end of input.
      if (ctx->inherit_stdio && first != bufs->end()) {
        const ssize_t n = ::read(0, first->data(), std::min(first->size(), kChunk));
        if (n < 0) return from_errno(errno);
        total = static_cast<std::uint64_t>(n);
      }
      return g.put<std::uint32_t>(result_ptr, static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
    }
    if (f->kind != Kind::File) return f->kind == Kind::Directory ? kIsdir : kBadf;
    // fd_read uses the position kept by the host descriptor and leaves this at -1. fd_pread uses
    // its own offset, moves it along with the bytes read and leaves the shared position alone.
    std::int64_t offset = positioned ? a[3] : -1;
    if (positioned && offset < 0) return kInval;
    bool ended = false;
    for (auto buf : *bufs) {
      for (std::size_t done = 0; !ended && done < buf.size();) {
        if (interrupted()) return std::nullopt;
        // A step is held to what the buffer still takes, to 64 KiB, and to what the 32-bit count
        // can still hold. As the loop runs only while the buffer has room, a step of 0 means the
        // count is at its limit.
        const std::size_t step = std::min({buf.size() - done, kChunk, static_cast<std::size_t>(kMaxSize - total)});
        if (step == 0) {
          ended = true;
          break;
        }
        std::uint8_t* at = buf.data() + done;
        const ssize_t n = positioned ? ::pread(f->host, at, step, offset) : ::read(f->host, at, step);
        if (n < 0) {
          if (errno == EINTR) continue;
          // What was read stays read: report it, the error comes with the next call.
          if (total > 0) break;
          return from_errno(errno);
        }
        total += static_cast<std::uint64_t>(n);
        done += static_cast<std::size_t>(n);
        if (positioned) offset += n;
        // A short read ends the whole call and not just this buffer. For a 100-byte file and two
        // buffers of 64, the reads give 64 and 36; 36 is less than 64, so the call reports 100.
        if (static_cast<std::size_t>(n) < step) ended = true;
      }
      if (ended) break;
    }
    return g.put<std::uint32_t>(result_ptr, static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
  }
  if (name == "fd_close") return ctx->fds.close(a[0]) ? kSuccess : kBadf;
  if (name == "fd_seek" || name == "fd_tell") {
    auto* f = find(a[0]);
    if (f == nullptr) return kBadf;
    // Streams answer kSpipe, the usual sign that a descriptor cannot seek, so guests can treat
    // them as terminals or pipes.
    if (f->kind != Kind::File) return f->kind == Kind::Directory ? kBadf : kSpipe;
    // These starting values are what fd_tell needs: a move by 0 from the current position returns
    // it unchanged.
    int whence = SEEK_CUR;
    std::int64_t offset = 0;
    if (name == "fd_seek") {
      offset = a[1];
      // The guest's numbers are translated by case, and another value is refused before the host
      // sees it.
      switch (a[2]) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return kInval;
      }
    }
    const off_t pos = ::lseek(f->host, offset, whence);
    if (pos < 0) return from_errno(errno);
    return g.put<std::uint64_t>(name == "fd_seek" ? a[3] : a[1], static_cast<std::uint64_t>(pos)) ? kSuccess : kFault;
  }
  if (name == "fd_fdstat_get") {
    auto* f = find(a[0]);
    if (f == nullptr) return kBadf;
    // The record has the type at byte 0, the flags at 2 and the two rights masks at 8 and 16. The
    // flags and the padding stay zero.
    std::uint8_t out[24] = {};
    out[0] = f->kind == Kind::Directory ? kFiletypeDirectory
             : f->kind == Kind::File    ? kFiletypeRegularFile
                                        : kFiletypeCharacterDevice;
    // Rights are reported as fully granted. What a descriptor cannot do is refused by the call
    // itself, as fd_write does with kNotcapable for files.
    const std::uint64_t rights = ~0ULL;
    std::memcpy(out + 8, &rights, 8);
    std::memcpy(out + 16, &rights, 8);
    return g.write(a[1], out, sizeof out) ? kSuccess : kFault;
  }
  // Accepted without storing anything, so fd_fdstat_get goes on reporting the full masks.
  if (name == "fd_fdstat_set_rights") return find(a[0]) ? kSuccess : kBadf;
  if (name == "fd_fdstat_set_flags") return find(a[0]) ? kNotsup : kBadf;
  if (name == "fd_filestat_get") {
    auto* f = find(a[0]);
    if (f == nullptr) return kBadf;
    struct stat st {};
    // The streams hold -1 and have nothing to ask about here. They are described as a character
    // device with zero in the other fields, whatever the host's stream really is.
    if (f->host >= 0) {
      if (::fstat(f->host, &st) != 0) return from_errno(errno);
    } else {
      st.st_mode = S_IFCHR;
    }
    return write_filestat(g, a[1], st);
  }
  // Nothing is written through these descriptors, so there is nothing to flush, and advice may be
  // ignored. Only the descriptor's existence is checked.
  if (name == "fd_advise" || name == "fd_datasync" || name == "fd_sync") return find(a[0]) ? kSuccess : kBadf;
  if (name == "fd_allocate" || name == "fd_filestat_set_size" || name == "fd_filestat_set_times") {
    return find(a[0]) ? kNotcapable : kBadf;
  }
  if (name == "fd_prestat_get") {
    auto* f = find(a[0]);
    // Directories opened by path_open have an empty name and are no preopens. Guests commonly find
    // their preopens by asking for descriptors from 3 upwards until kBadf, so this answer also
    // ends that search.
    if (f == nullptr || f->preopen_name.empty()) return kBadf;
    // Byte 0 stays 0, the tag for a directory, and the length of the name goes to offset 4.
    std::uint8_t out[8] = {};
    const auto len = static_cast<std::uint32_t>(f->preopen_name.size());
    std::memcpy(out + 4, &len, 4);
    return g.write(a[1], out, sizeof out) ? kSuccess : kFault;
  }
  if (name == "fd_prestat_dir_name") {
    auto* f = find(a[0]);
    if (f == nullptr || f->preopen_name.empty()) return kBadf;
    // The name is written without an ending NUL, so a buffer of exactly the length from
    // fd_prestat_get is enough. A longer one is fine too; its rest is left alone.
    if (a[2] < static_cast<std::int64_t>(f->preopen_name.size())) return kInval;
    return g.write(a[1], f->preopen_name.data(), f->preopen_name.size()) ? kSuccess : kFault;
  }
  if (name == "fd_renumber") return ctx->fds.renumber(a[0], a[1]) ? kSuccess : kBadf;
  if (name == "fd_readdir") {
    auto* f = dir_of(a[0]);
    if (f == nullptr) return find(a[0]) ? kNotdir : kBadf;
    auto out = g.span(a[1], a[2]);
    if (!out || !g.span(a[4], 4)) return kFault;
    // Opening "." gives a fresh position at the start of the directory, where a duplicate would
    // share the position of the table's descriptor. closedir closes this copy and leaves the
    // original open.
    const int copy = ::openat(f->host, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return from_errno(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return from_errno(errno);
    }
    // Entries go straight into the guest's buffer; a full buffer tells the guest to
    // call again from the last complete entry.
    std::size_t used = 0;
    // Copies what still fits and drops the rest. With 10 bytes left a 24-byte header loses its
    // last 14, `used` reaches the buffer's size and the loop ends.
    auto append = [&](const void* bytes, std::size_t n) {
      const std::size_t k = std::min(n, out->size() - used);
      if (k > 0) std::memcpy(out->data() + used, bytes, k);
      used += k;
    };
    // Counts entries from 1 and is stored in the entry as the place to go on from. A guest that
    // passes back 3 has the first three skipped; this relies on the host listing an unchanged
    // directory in the same order.
    std::uint64_t cookie = 0;
    while (used < out->size()) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      ++cookie;
      if (cookie <= static_cast<std::uint64_t>(a[3])) continue;
      // The header is 24 bytes: cookie at 0, inode at 8, name length at 16, type at 20. The name
      // follows without a NUL.
      std::uint8_t header[24] = {};
      const std::uint64_t ino = e->d_ino;
      const auto namlen = static_cast<std::uint32_t>(std::strlen(e->d_name));
      std::memcpy(header, &cookie, 8);
      std::memcpy(header + 8, &ino, 8);
      std::memcpy(header + 16, &namlen, 4);
      header[20] = e->d_type == DT_DIR ? kFiletypeDirectory : e->d_type == DT_REG ? kFiletypeRegularFile
                   : e->d_type == DT_LNK ? kFiletypeSymlink : kFiletypeUnknown;
      append(header, sizeof header);
      append(e->d_name, namlen);
    }
    ::closedir(dir);
    // A count below the buffer's size tells the guest the listing is complete. With 100 bytes and
    // names of 1, 2 and 8 letters, 25 + 26 + 32 = 83 are used; a fourth entry gets the last 17,
    // and the count of 100 asks for another call.
    return g.put<std::uint32_t>(a[4], static_cast<std::uint32_t>(used)) ? kSuccess : kFault;
  }
  if (name == "path_open") {
    auto* d = dir_of(a[0]);
    if (d == nullptr) return find(a[0]) ? kNotdir : kBadf;
    auto path = g.path(a[2], a[3]);
    if (!path) return path.error();
    // The number must reach the guest, or the entry could never be closed.
    if (!g.span(a[8], 4)) return kFault;
    const auto oflags = static_cast<std::uint32_t>(a[4]);
    // These are the rights wanted for the new descriptor itself. Apart from the write bit they are
    // not looked at, nor is the second mask in a[6].
    const auto rights = static_cast<std::uint64_t>(a[5]);
    const auto fdflags = static_cast<std::uint32_t>(a[7]);
    // Preopened directories are read-only.
    if ((oflags & (kOflagCreat | kOflagExcl | kOflagTrunc)) != 0 || (fdflags & kFdflagAppend) != 0 ||
        (rights & kRightFdWrite) != 0) {
      return kNotcapable;
    }
    // Tested before the host opens anything, so a full table costs no lookup. The insert below is
    // still checked, because the host descriptor would leak if it failed.
    if (ctx->fds.full()) return kMfile;
    std::uint64_t flags = O_RDONLY;
    if (oflags & kOflagDirectory) flags |= O_DIRECTORY;
    const int host = open_beneath(d->host, *path, flags, (a[1] & kLookupSymlinkFollow) != 0);
    if (host < 0) return from_errno(errno);
    struct stat st {};
    ::fstat(host, &st);
    // The kind comes from what was really opened, since a guest may open a directory without
    // asking for one. The empty name keeps the entry from being reported as a preopen.
    auto fd = ctx->fds.insert({S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File, host, {}});
    if (!fd) {
      ::close(host);
      return kMfile;
    }
    return g.put<std::uint32_t>(a[8], static_cast<std::uint32_t>(*fd)) ? kSuccess : kFault;
  }
  if (name == "path_filestat_get") {
    auto* d = dir_of(a[0]);
    if (d == nullptr) return find(a[0]) ? kNotdir : kBadf;
    auto path = g.path(a[2], a[3]);
    if (!path) return path.error();
    // O_PATH locates the file without opening it for reading, so a file the host may not read can
    // still be described. When links are not followed, the link itself is described.
    const int host = open_beneath(d->host, *path, O_PATH, (a[1] & kLookupSymlinkFollow) != 0);
    if (host < 0) return from_errno(errno);
    struct stat st {};
    const int r = ::fstat(host, &st);
    ::close(host);
    if (r != 0) return from_errno(errno);
    return write_filestat(g, a[4], st);
  }
  if (name == "path_readlink") {
    auto* d = dir_of(a[0]);
    if (d == nullptr) return find(a[0]) ? kNotdir : kBadf;
    auto path = g.path(a[1], a[2]);
    if (!path) return path.error();
    auto out = g.span(a[3], a[4]);
    if (!out || !g.span(a[5], 4)) return kFault;
    const int host = open_beneath(d->host, *path, O_PATH, false);
    if (host < 0) return from_errno(errno);
    // The kernel writes at most the link's length, straight into the guest's buffer.
    const ssize_t n = ::readlinkat(host, "", reinterpret_cast<char*>(out->data()), out->size());
    // Saved because close may change errno before it is translated.
    const int err = errno;
    ::close(host);
    if (n < 0) return from_errno(err);
    // The target is not ended by a NUL, and one longer than the buffer is cut to fit, so the guest
    // has to use this count.
    return g.put<std::uint32_t>(a[5], static_cast<std::uint32_t>(n)) ? kSuccess : kFault;
  }
  // Must stay below path_open, path_filestat_get and path_readlink, whose names match this prefix
  // too.
  if (name.starts_with("path_")) {
    // Creating, linking, renaming, removing and retiming all write to a directory.
    return dir_of(a[0]) ? kNotcapable : (find(a[0]) ? kNotdir : kBadf);
  }
  if (name == "poll_oneoff") {
    const std::int64_t count = a[2];
    if (count <= 0) return kInval;
    // Both arrays are checked before the host does anything by the count; events go
    // straight into the guest's array.
    auto subs = g.span(a[0], count * 48);
    auto events = g.span(a[1], count * 32);
    if (!subs || !events || !g.span(a[3], 4)) return kFault;
    // Stands for no clock seen so far; the test after the loop uses it to tell whether there is
    // something to wait for.
    std::uint64_t wait_ns = UINT64_MAX;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      // The count comes from the guest and can be large, so the time limit is looked at on entry
      // 4095, 8191 and so on, without paying for it on each one.
      if (i % 4096 == 4095 && interrupted()) return std::nullopt;
      std::uint8_t sub[48];
      std::memcpy(sub, subs->data() + i * 48, sizeof sub);
      std::uint64_t userdata = 0, timeout = 0;
      std::memcpy(&userdata, sub, 8);
      const std::uint8_t tag = sub[8];
      std::uint8_t event[32] = {};
      // The guest's own value goes back at offset 0 so it can match event to subscription. The
      // error at offset 8 stays 0 for success, and the tag goes to 10.
      std::memcpy(event, &userdata, 8);
      event[10] = tag;
      if (tag == 0) {
        std::uint32_t clock_id = 0;
        std::uint16_t flags = 0;
        std::memcpy(&clock_id, sub + 16, 4);
        std::memcpy(&timeout, sub + 24, 8);
        std::memcpy(&flags, sub + 40, 2);
        // The bit marks the timeout as a point in time on that clock. It becomes a duration: a
        // deadline of 5 s with the clock at 3 s leaves 2 s, and one already past gives 0 rather
        // than wrapping around.
        if (flags & 1) {
          bool ok = false;
          timespec now{};
          clock_gettime(host_clock(clock_id, ok), &now);
          timeout = timeout > ns_of(now) ? timeout - ns_of(now) : 0;
        }
        wait_ns = std::min(wait_ns, timeout);
      }
      std::memcpy(events->data() + i * 32, event, sizeof event);
    }
    // Descriptors are always ready; only a lone clock waits.
    if (wait_ns != UINT64_MAX && count == 1) {
      // Sleep in short steps so that the call's time limit still ends it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min<std::uint64_t>(wait_ns, INT64_MAX / 2));
      // The deadline is on the steady clock, so a change of the system time does not stretch or
      // cut the wait. The duration was capped first so that it fits the signed nanosecond count.
      while (std::chrono::steady_clock::now() < until) {
        if (interrupted()) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                                  std::chrono::milliseconds(10)));
      }
    }
    // An event was written for each subscription, so the number of events equals the count.
    return g.put<std::uint32_t>(a[3], static_cast<std::uint32_t>(count)) ? kSuccess : kFault;
  }
  // Reached when no branch took the name, so an entry added to the table without a branch here
  // answers kNosys.
  return kNosys;
}

}  // namespace kyr::core::runtime::wasm
