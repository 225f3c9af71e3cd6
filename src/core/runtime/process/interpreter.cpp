/*
 * Finds the interpreter for a script kind by running likely program names and reading the version
 * they print. InterpreterDetector looks in its cache first, then walks the kind's table row. A
 * candidate must start and finish in time, print a parsable version and be found in the path list;
 * failing any of these moves on to the next name. The first one to pass is cached and returned
 * even when its version is below the minimum, so callers must look at `compatible`.
 */
#include "core/runtime/process/interpreter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "core/async/race.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/runtime/process/child_process.hpp"
#include "core/runtime/process/launch.hpp"

extern char** environ;

namespace kyr::core::process {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

// A version line is short; a candidate that floods its output is not an interpreter.
constexpr std::size_t kMaxProbeOutput = 65536;

// `candidates` are tried in order, and `candidate_count` keeps the unused second slot (ruby's "")
// from being run as a program. `minimum` is inclusive: Python 3.9.0 is compatible, 3.8.18 is not.
struct KindRow {
  InterpreterKind kind;
  std::string_view name;
  std::array<std::string_view, 2> candidates;
  std::size_t candidate_count;
  semver::Version minimum;
};

const KindRow& row(InterpreterKind kind) {
  // The enum value is the index into this table, with no bounds check, so rows must stay in the
  // order of the enumerators and a new kind needs its row at the matching place.
  static const std::array<KindRow, 4> kRows{{
      {InterpreterKind::Python, "python", {"python3", "python"}, 2, {3, 9, 0, "", ""}},
      {InterpreterKind::NodeJs, "nodejs", {"node", "nodejs"}, 2, {18, 0, 0, "", ""}},
      {InterpreterKind::Ruby, "ruby", {"ruby", ""}, 1, {3, 0, 0, "", ""}},
      {InterpreterKind::DotNet, "dotnet", {"dotnet", ""}, 1, {8, 0, 0, "", ""}},
  }};
  return kRows[static_cast<std::size_t>(kind)];
}

// Unicode white space as UTF-8, for word splitting and trimming.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
  // numbers.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  const std::size_t len = utf8_sequence_length(s, i);
  if (len < 2) return 0;
  const char32_t cp = utf8_decode(s, i, len);
  const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  // The result is a byte count, not a flag, so the caller can step over the whole character: a
  // no-break space (C2 A0) takes 2 bytes.
  return space ? len : 0;
}

// The returned views point into `s` and are valid only as long as its storage. `start` is npos
// while between words, so runs of spaces yield no empty words: "Python 3.11.4\n" gives "Python"
// and "3.11.4".
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t sp = space_at(s, i);
    if (sp > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  // A word that reaches the end of the text has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Spans from the start of the first word to the end of the last, so inner spacing is kept: " a
// b\n" becomes "a  b".
std::string_view trim(std::string_view s) {
  auto all = words(s);
  if (all.empty()) return {};
  const char* begin = all.front().data();
  const char* end = all.back().data() + all.back().size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

// An empty HOME counts as unset; the password database entry of the real user id is then the
// fallback.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` must be tested too. Its
  // strings live in `buffer`, hence the copy on return.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Existing PATH entries are dropped before the new one is added, since with duplicates the child's
// lookup could pick the old one.
std::vector<std::string> probe_environment(const std::string& path_list) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path_list);
  return env;
}

// Runs `name --version` and returns its standard output, or none when it could not be
// started or did not finish within the limit (it is then killed with its group).
asio::awaitable<std::optional<std::string>> run_probe(std::string name, std::optional<std::string> path_list,
                                                      Steady::duration limit) {
  LaunchSpec spec;
  spec.program = name;
  spec.arguments = {"--version"};
  // Left unset when no path list was given.
  if (path_list) spec.environment = probe_environment(*path_list);
  auto launched = launch_process(spec);
  if (!launched) co_return std::nullopt;
  ::close(launched->stderr_fd);
  const auto executor = co_await asio::this_coro::executor;
  ChildProcess child(executor, launched->pid, launched->pidfd);
  asio::posix::stream_descriptor out(executor, launched->stdout_fd);
  asio::steady_timer timer(executor);
  // One deadline covers reading and the wait for exit, so a child that trickles output cannot
  // extend its time with each chunk.
  const auto deadline = Steady::now() + limit;
  timer.expires_at(deadline);
  std::string output;
  std::array<char, 4096> chunk{};
  bool timed_out = false;
  for (;;) {
    auto read = out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await race(std::move(read), std::move(expire));
    // Index 1 is the timer, the second argument of the race.
    if (first.index() == 1) {
      timed_out = true;
      break;
    }
    auto [ec, n] = std::get<0>(first);
    // Output past the cap is read but dropped, so the child does not block on a full pipe. With
    // 65000 bytes held and 4096 read, 536 are appended; after that the inner subtraction gives 0
    // and cannot wrap.
    output.append(chunk.data(), std::min(n, kMaxProbeOutput - std::min(output.size(), kMaxProbeOutput)));
    // Tested after the append so bytes delivered with an error are kept. End of stream and a read
    // error both end the loop the same way.
    if (ec) break;
  }
  if (!timed_out) {
    // A child may close its output and keep running. If that happens 4.8 s into a 5 s limit, it
    // has 0.2 s left to exit before it counts as timed out.
    const auto left = deadline - Steady::now();
    timed_out = left <= Steady::duration::zero() || !(co_await child.wait_for(left));
  }
  if (timed_out) {
    KYR_LOG_WARN(kLifecycleLogTarget, "Interpreter version probe timed out, killed",
                 {{"executable", name}, {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
    co_await child.kill_group_and_reap();
    co_return std::nullopt;
  }
  co_return output;
}

}  // namespace

std::string_view interpreter_kind_name(InterpreterKind kind) { return row(kind).name; }

// Picks out the text without checking that it is a version; the detector's parse does that. For
// Node.js and .NET an empty output therefore gives an empty string rather than none.
std::optional<std::string> interpreter_version_text(InterpreterKind kind, std::string_view output) {
  switch (kind) {
    case InterpreterKind::Python: {
      auto w = words(output);
      if (w.size() < 2) return std::nullopt;
      return std::string(w[1]);
    }
    case InterpreterKind::Ruby: {
      auto w = words(output);
      if (w.size() < 2) return std::nullopt;
      // Cuts the patch level: "ruby 3.2.2p53 (...)" gives "3.2.2". Without a 'p', find returns
      // npos and the whole word is kept.
      return std::string(w[1].substr(0, w[1].find('p')));
    }
    case InterpreterKind::NodeJs: {
      std::string_view t = trim(output);
      // Node prints "v20.11.1", and the leading letter is not part of a semantic version.
      if (t.starts_with('v')) t.remove_prefix(1);
      return std::string(t);
    }
    case InterpreterKind::DotNet:
      return std::string(trim(output));
  }
  return std::nullopt;
}

std::optional<std::string> locate_in_path(std::string_view name, const std::optional<std::string>& path_list) {
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  for (;;) {
    const auto colon = rest.find(':');
    std::string entry(rest.substr(0, colon));
    // "~/bin" with home "/home/u" becomes "/home/u/bin". Forms such as "~name" are left as they
    // are, and so is "~" when no home directory is known.
    if (entry == "~" || entry.starts_with("~/")) {
      auto home = home_directory();
      if (home) entry = *home + entry.substr(1);
    }
    // An empty entry means the current directory, so the bare name is tested there; "/usr/bin:"
    // has such an entry at its end.
    const std::string candidate = entry.empty() ? std::string(name) : entry + "/" + std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file qualifies. The file type is tested
    // because directories can carry the execute bit as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last entry forever.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The cache sits behind a shared pointer, so copies of a detector share its findings.
InterpreterDetector::InterpreterDetector(std::optional<std::string> path_list, Steady::duration probe_timeout)
    : path_list_(std::move(path_list)),
      probe_timeout_(probe_timeout),
      cache_(std::make_shared<AsyncRwLock<std::map<InterpreterKind, InterpreterInfo>>>()) {}

asio::awaitable<Result<InterpreterInfo>> InterpreterDetector::detect_interpreter(InterpreterKind kind) {
  {
    // The read guard ends with this block, before the slow probing and before the write lock is
    // taken below. Concurrent first calls may therefore both probe; the later one overwrites the
    // entry.
    auto cached = co_await cache_->read();
    auto hit = cached->find(kind);
    if (hit != cached->end()) co_return hit->second;
  }
  const KindRow& r = row(kind);
  // `search` is used for locating only. The probe receives `path_list_` itself, so without an
  // explicit list the child's environment is not rebuilt. If PATH is unset as well, no candidate
  // can be located and detection fails.
  std::optional<std::string> search = path_list_;
  if (!search) {
    if (const char* host = std::getenv("PATH")) search = std::string(host);
  }
  for (std::size_t i = 0; i < r.candidate_count; ++i) {
    const std::string name(r.candidates[i]);
    KYR_LOG_DEBUG(kLifecycleLogTarget,
                  fmt::format("Attempting to detect {} interpreter from executable: {}", r.name, name));
    auto output = co_await run_probe(name, path_list_, probe_timeout_);
    if (!output) continue;
    // A program may print any bytes, so they are made valid UTF-8 before the text is split and
    // logged.
    const std::string decoded = lossy_utf8(*output);
    KYR_LOG_DEBUG(kLifecycleLogTarget, fmt::format("Parsing version from output: {}", decoded));
    auto text = interpreter_version_text(kind, decoded);
    if (!text) continue;
    auto version = semver::Version::parse(*text);
    if (!version) continue;
    auto path = locate_in_path(name, search);
    if (!path) continue;
    // Being too old does not move on to the next candidate: an old python3 is reported even if
    // python would be newer.
    const bool compatible = *version >= r.minimum;
    if (!compatible) {
      KYR_LOG_WARN(kLifecycleLogTarget, fmt::format("{} version {} is below minimum required version {}", r.name,
                                                    version->to_string(), r.minimum.to_string()));
    }
    KYR_LOG_DEBUG(kLifecycleLogTarget, fmt::format("Detected {} {} at {} (compatible: {})", r.name,
                                                   version->to_string(), *path, compatible ? "true" : "false"));
    InterpreterInfo info{kind, *path, *version, compatible};
    {
      auto cache = co_await cache_->write();
      (*cache)[kind] = info;
    }
    co_return info;
  }
  // Failures are not cached, so an interpreter installed later is found by the next call.
  co_return fail(CoreError::runtime(fmt::format("{} interpreter not found on system", r.name)));
}

}  // namespace kyr::core::process
