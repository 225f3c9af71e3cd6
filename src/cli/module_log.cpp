#include "cli/module_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/dispatch/dispatch_side.hpp"
#include "core/runtime/process/spawn.hpp"
#include "core/services/log_service.hpp"
#include "core/types/module_version_text.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The host cuts module lines far below this; anything longer is no line of ours.
constexpr std::size_t kMaxLogLine = 4U << 20;
constexpr std::size_t kReadChunk = 64U << 10;
// Rotated files beyond this many are not looked for.
constexpr int kMaxRotatedFiles = 64;

constexpr std::string_view kModuleOutput = "Module output";
constexpr std::string_view kModuleLog = "Module log";

// One event of the log with its fields as texts.
struct LogEvent {
  std::string time;
  std::string level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  [[nodiscard]] const std::string* field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// A text value as the text form writes it: bare (no blank, quote, '=' or backslash) or
// in double quotes with '"' and '\' escaped. Control characters stay in their escaped
// form (\n, \u{1b}): they are shown, never replayed to a terminal.
std::optional<std::string> text_value(std::string_view& rest) {
  std::string out;
  if (!rest.starts_with('"')) {
    const auto end = rest.find(' ');
    out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (out.empty() || out.find_first_of("\"=\\") != std::string::npos) return std::nullopt;
    return out;
  }
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') return out;
    if (c == '\\' && !rest.empty() && (rest.front() == '"' || rest.front() == '\\')) {
      out += rest.front();
      rest.remove_prefix(1);
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// " key=value key=value" to its end, or none.
std::optional<std::vector<std::pair<std::string, std::string>>> text_fields(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(rest.substr(0, eq));
    if (key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    rest.remove_prefix(eq + 1);
    auto value = text_value(rest);
    if (!value) return std::nullopt;
    out.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

// `2024-05-01T12:00:00.123456Z  INFO target: message key=value ...`. The message is
// written unquoted, so where it ends is found from the fields the event must have: the
// first " module_id=" from which the rest reads as fields.
std::optional<LogEvent> text_event(std::string_view line) {
  LogEvent event;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  event.time = line.substr(0, space);
  line.remove_prefix(space);
  while (line.starts_with(' ')) line.remove_prefix(1);
  const auto level_end = line.find(' ');
  if (level_end == std::string_view::npos) return std::nullopt;
  event.level = line.substr(0, level_end);
  line.remove_prefix(level_end + 1);
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  event.target = line.substr(0, colon);
  line.remove_prefix(colon + 2);
  if (event.target == core::services::kServicesLogTarget) {
    event.message = line;
    return event;
  }
  for (auto at = line.find(" module_id="); at != std::string_view::npos; at = line.find(" module_id=", at + 1)) {
    if (auto fields = text_fields(line.substr(at))) {
      event.message = line.substr(0, at);
      event.fields = std::move(*fields);
      return event;
    }
  }
  return std::nullopt;
}

// {"timestamp":..., "level":..., "target":..., "fields":{"message":..., ...}}; a field
// named `message` is written as `message_field`.
std::optional<LogEvent> json_event(std::string_view line) {
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto text = [](const json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  LogEvent event;
  auto time = text(value, "timestamp");
  auto level = text(value, "level");
  auto target = text(value, "target");
  const auto fields = value.find("fields");
  if (!time || !level || !target || fields == value.end() || !fields->is_object()) return std::nullopt;
  event.time = std::move(*time);
  event.level = std::move(*level);
  event.target = std::move(*target);
  for (const auto& [key, member] : fields->items()) {
    std::string shown = member.is_string() ? member.get<std::string>() : member.dump();
    if (key == "message") {
      event.message = std::move(shown);
    } else {
      event.fields.emplace_back(key == "message_field" ? "message" : key, std::move(shown));
    }
  }
  return event;
}

// The module's text as the host escaped it for one line: only its doubled backslashes
// go back, the escaped control characters stay as they are.
std::string module_text(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    out += escaped[i];
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '\\') ++i;
  }
  return out;
}

// Control characters of a text read from JSON, escaped as the host escapes them.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

bool is_module_log_target(std::string_view target) {
  return target == core::dispatch::side_rules(core::dispatch::DispatchSide::Process).log_target ||
         target == core::dispatch::side_rules(core::dispatch::DispatchSide::Native).log_target;
}

std::optional<ModuleLogLine> line_of(const LogEvent& event, std::string_view wanted) {
  if (event.target == core::services::kServicesLogTarget) {
    // "[name@version/instance] text"
    if (!event.message.starts_with('[')) return std::nullopt;
    const auto close = event.message.find("] ");
    if (close == std::string::npos) return std::nullopt;
    if (!log_id_names(std::string_view(event.message).substr(1, close - 1), wanted)) return std::nullopt;
    return ModuleLogLine{event.time, event.level, shown(event.message.substr(close + 2))};
  }
  const bool output = event.target == core::process::kModuleOutputLogTarget;
  if (!output && !is_module_log_target(event.target)) return std::nullopt;
  const std::string* id = event.field("module_id");
  if (id == nullptr || !log_id_names(*id, wanted)) return std::nullopt;
  if (output && event.message == kModuleOutput) {
    const std::string* stream = event.field("stream");
    const std::string* text = event.field("line");
    if (stream == nullptr || text == nullptr) return std::nullopt;
    return ModuleLogLine{event.time, *stream, shown(module_text(*text))};
  }
  if (!output && event.message == kModuleLog) {
    const std::string* level = event.field("level");
    const std::string* text = event.field("message");
    if (level == nullptr || text == nullptr) return std::nullopt;
    return ModuleLogLine{event.time, *level, shown(module_text(*text))};
  }
  // The host's own word on the module's output (lines dropped by the rate limit).
  if (output) return ModuleLogLine{event.time, event.level, shown(event.message)};
  return std::nullopt;
}

// One open log file and the part of a line read so far.
class LogCursor {
 public:
  static TextResult<LogCursor> open(const fs::path& path) {
    auto file = core::open_regular_file(path, core::FollowLinks::No);
    if (!file) {
      const bool missing = file.error().code() == std::errc::no_such_file_or_directory;
      return core::fail(missing ? std::string("no such file (the host writes it once it runs on this data directory)")
                                : file.error().reason());
    }
    struct stat st {};
    if (::fstat(file->fd.get(), &st) != 0) return core::fail(fmt::format("Cannot read {}: {}", path.native(), std::strerror(errno)));
    return LogCursor(std::move(file->fd), st.st_dev, st.st_ino);
  }

  // Reads what the file holds now; each whole line goes to `line`, which returns false
  // to stop. False when stopped or the read failed.
  bool drain(const std::function<bool(std::string_view)>& line) {
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      offset_ += static_cast<std::uint64_t>(n);
      std::string_view data(chunk.data(), static_cast<std::size_t>(n));
      while (!data.empty()) {
        const auto end = data.find('\n');
        const std::string_view piece = data.substr(0, end);
        if (!skipping_) {
          if (partial_.size() + piece.size() > kMaxLogLine) {
            skipping_ = true;
            partial_.clear();
          } else {
            partial_.append(piece);
          }
        }
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        const bool was_skipping = std::exchange(skipping_, false);
        std::string whole = std::exchange(partial_, {});
        if (!was_skipping && !line(whole)) return false;
      }
    }
  }

  // Whether `path` names this very file.
  [[nodiscard]] bool same_as(const fs::path& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  // Whether `path` names another file than this one now (the log was moved aside), or
  // this one was cut shorter than what was read (then reading starts over).
  [[nodiscard]] bool replaced_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;  // not there yet
    if (st.st_dev != dev_ || st.st_ino != ino_) return true;
    if (static_cast<std::uint64_t>(st.st_size) < offset_) {
      (void)::lseek(fd_.get(), 0, SEEK_SET);
      offset_ = 0;
      partial_.clear();
    }
    return false;
  }

 private:
  LogCursor(core::UniqueFd fd, dev_t dev, ino_t ino) : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  core::UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t offset_ = 0;
  std::string partial_;
  bool skipping_ = false;
};

fs::path rotated(const fs::path& path, int n) { return fs::path(path.native() + "." + std::to_string(n)); }

// The file the host wrote after `cursor`'s, which it has moved aside: the one numbered
// just below it, or the log itself. Looked up again when a rotation moved the files
// meanwhile, so that none is passed over.
std::optional<LogCursor> next_file(const fs::path& path, const LogCursor& cursor) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int at = 1;
    while (at <= kMaxRotatedFiles && !cursor.same_as(rotated(path, at))) ++at;
    if (at > kMaxRotatedFiles) break;  // dropped already: on with the newest
    auto next = LogCursor::open(at == 1 ? path : rotated(path, at - 1));
    if (cursor.same_as(rotated(path, at))) {
      if (!next) return std::nullopt;
      return std::move(*next);
    }
  }
  auto fresh = LogCursor::open(path);
  if (!fresh) return std::nullopt;
  return std::move(*fresh);
}

}  // namespace

bool log_id_names(std::string_view id, std::string_view wanted) {
  if (id == wanted) return true;
  const auto at = id.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view name = id.substr(0, at);
  std::string_view version = id.substr(at + 1);
  version = version.substr(0, version.rfind('/'));
  return wanted == name || core::names_module_version(wanted, name, version);
}

std::optional<ModuleLogLine> module_log_line(std::string_view log_line, std::string_view wanted) {
  if (!log_line.empty() && log_line.back() == '\r') log_line.remove_suffix(1);
  const auto event = log_line.starts_with('{') ? json_event(log_line) : text_event(log_line);
  if (!event) return std::nullopt;
  return line_of(*event, wanted);
}

std::string format_module_log_line(const ModuleLogLine& line) {
  return fmt::format("{} {} {}", line.time, line.source, line.text);
}

TextResult<std::size_t> read_module_log(const fs::path& path, std::string_view wanted, const ModuleLogReading& reading,
                                        const std::function<bool(const ModuleLogLine&)>& emit) {
  auto current = LogCursor::open(path);
  if (!current) {
    return core::fail(fmt::format("No host log at {}: {}", path.native(), current.error()));
  }
  std::size_t count = 0;
  bool stopped = false;
  const auto each = [&](std::string_view text) {
    auto line = module_log_line(text, wanted);
    if (!line) return true;
    ++count;
    if (emit(*line)) return true;
    stopped = true;
    return false;
  };
  // The older files first, oldest first; one that cannot be opened is passed over.
  int oldest = 0;
  while (oldest < kMaxRotatedFiles && core::path_exists(rotated(path, oldest + 1), core::FollowLinks::No)) ++oldest;
  for (int n = oldest; n >= 1 && !stopped; --n) {
    if (auto older = LogCursor::open(rotated(path, n))) (void)older->drain(each);
  }
  if (stopped) return count;
  LogCursor cursor = std::move(*current);
  if (!cursor.drain(each) || stopped) return count;
  reading.caught_up();
  while (reading.follow && !reading.stop()) {
    std::this_thread::sleep_for(reading.poll);
    if (!cursor.drain(each) || stopped) return count;
    // Each file the host moved aside since is read to its end before the next one.
    while (cursor.replaced_at(path)) {
      if (!cursor.drain(each) || stopped) return count;
      auto next = next_file(path, cursor);
      if (!next) break;  // the fresh log is not there yet
      cursor = std::move(*next);
      if (!cursor.drain(each) || stopped) return count;
    }
    reading.caught_up();
  }
  return count;
}

}  // namespace kyr::cli
