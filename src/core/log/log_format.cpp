/*
 * Turns a log event into one finished line, readable text or a JSON object, appended to a buffer
 * the caller owns. Both forms share the timestamp writer, the UTF-8 decoder and the copying of
 * plain runs; they differ in how they escape and when they quote. Targets, messages, keys and text
 * values go through an escaper first, so a line break inside them cannot split the line. Neither
 * form writes the line end, which is left to the sink. The state kept between calls is a
 * per-thread copy of the last formatted second.
 */
#include "core/log/log_format.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace kyr::core::log {

namespace {

void put(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Decodes one UTF-8 sequence at the front of `s`. Returns its length and code point, or
// length 1 and no code point for a byte that does not start a valid sequence.
struct Utf8Step {
  // Bytes the caller must consume. It is at least 1 even for an invalid byte, or the escaping
  // loops would never advance.
  std::size_t length;
  bool valid;
  char32_t cp;
};

// Needs a non-empty view, since the first byte is read unchecked. The lead byte gives the length,
// the first payload bits and the smallest code point that length may encode. For E2 82 AC the lead
// leaves 2, the next byte makes it 0x82 and the last 0x20AC, which passes the minimum of 0x800.
Utf8Step utf8_step(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {1, false, 0};
  }
  // A sequence cut off by the end of the string is refused one byte at a time, so a trailing E2 82
  // gives two invalid steps and two replacement characters.
  if (s.size() < len) return {1, false, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {1, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, false, 0};
  return {len, true, cp};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Printable ASCII that needs no escape; `quoted` and JSON also escape `"` and `\`.
bool plain_byte(char c, bool escape_quotes) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7F && !(escape_quotes && (c == '"' || c == '\\'));
}

// Appends the longest plain prefix of `s` in one piece and removes it.
void put_plain_run(fmt::memory_buffer& out, std::string_view& s, bool escape_quotes) {
  // Non-ASCII bytes end the run too, which sends multi-byte characters through the decoder. The
  // run may be empty.
  std::size_t n = 0;
  while (n < s.size() && plain_byte(s[n], escape_quotes)) ++n;
  put(out, s.substr(0, n));
  s.remove_prefix(n);
}

// Escapes for one-line text output. `quoted` also escapes the quote and backslash.
void put_text_escaped(fmt::memory_buffer& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    put_plain_run(out, s, quoted);
    // The run may have used up the rest, and utf8_step must not be given an empty view.
    if (s.empty()) break;
    const auto step = utf8_step(s);
    if (!step.valid) {
      put(out, kReplacement);
    } else if (step.cp == '\n') {
      put(out, "\\n");
    } else if (step.cp == '\r') {
      put(out, "\\r");
    } else if (step.cp == '\t') {
      put(out, "\\t");
    } else if (step.cp < 0x20 || step.cp == 0x7F) {
      fmt::format_to(fmt::appender(out), "\\u{{{:x}}}", static_cast<unsigned>(step.cp));
    } else if (quoted && (step.cp == '"' || step.cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(step.cp));
    } else {
      put(out, s.substr(0, step.length));
    }
    s.remove_prefix(step.length);
  }
}

// An empty value needs quotes so that something follows `key=`, and `=` or a blank needs them so
// the value cannot read as a further field. Non-ASCII text does not force quotes.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// Unlike the text form, this passes DEL through raw, because JSON requires escapes only below
// 0x20, for the quote and for the backslash.
void put_json_string(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    put_plain_run(out, s, true);
    if (s.empty()) break;
    const auto step = utf8_step(s);
    if (!step.valid) {
      put(out, kReplacement);
    } else {
      switch (step.cp) {
        case '"':
          put(out, "\\\"");
          break;
        case '\\':
          put(out, "\\\\");
          break;
        case '\n':
          put(out, "\\n");
          break;
        case '\r':
          put(out, "\\r");
          break;
        case '\t':
          put(out, "\\t");
          break;
        default:
          if (step.cp < 0x20) {
            fmt::format_to(fmt::appender(out), "\\u{:04x}", static_cast<unsigned>(step.cp));
          } else {
            put(out, s.substr(0, step.length));
          }
      }
    }
    s.remove_prefix(step.length);
  }
  out.push_back('"');
}

// Spells out the non-finite values itself so both formats use the same names; the JSON caller adds
// quotes around them.
void put_float(fmt::memory_buffer& out, double d) {
  if (std::isnan(d)) {
    put(out, "NaN");
  } else if (std::isinf(d)) {
    put(out, d > 0 ? "inf" : "-inf");
  } else {
    fmt::format_to(fmt::appender(out), "{}", d);
  }
}

void put_text_value(fmt::memory_buffer& out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Text: {
      const auto t = v.text();
      if (needs_quotes(t)) {
        out.push_back('"');
        put_text_escaped(out, t, true);
        out.push_back('"');
      } else {
        put_text_escaped(out, t, false);
      }
      break;
    }
    case FieldValue::Kind::Int:
      // The accessor is dereferenced only under its own kind, here and in the JSON twin. The
      // temporary holding the digits lives until put has copied them.
      put(out, fmt::format_int(*v.as_int()).str());
      break;
    case FieldValue::Kind::Uint:
      put(out, fmt::format_int(*v.as_uint()).str());
      break;
    case FieldValue::Kind::Float:
      put_float(out, *v.as_float());
      break;
    case FieldValue::Kind::Bool:
      put(out, *v.as_bool() ? "true" : "false");
      break;
  }
}

void put_json_value(fmt::memory_buffer& out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::Text:
      put_json_string(out, v.text());
      break;
    case FieldValue::Kind::Int:
      put(out, fmt::format_int(*v.as_int()).str());
      break;
    case FieldValue::Kind::Uint:
      put(out, fmt::format_int(*v.as_uint()).str());
      break;
    case FieldValue::Kind::Float: {
      const double d = *v.as_float();
      if (std::isfinite(d)) {
        put_float(out, d);
      } else {
        // JSON has no literal for these.
        out.push_back('"');
        put_float(out, d);
        out.push_back('"');
      }
      break;
    }
    case FieldValue::Kind::Bool:
      put(out, *v.as_bool() ? "true" : "false");
      break;
  }
}

// Colours stay in force until the reset code that format_text writes after the level name.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

void format_timestamp(std::chrono::system_clock::time_point t, fmt::memory_buffer& out) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // The cast cuts towards zero, so 0.25 s before the epoch gives 0 seconds and -250000 micros.
  // Borrowing a second makes that -1 and 750000, printed as 1969-12-31T23:59:59.750000Z.
  if (micros < 0) {  // times before 1970 round towards the earlier second
    secs -= seconds(1);
    micros += 1'000'000;
  }
  // Events come in bursts within one second; the calendar part is computed once per second.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  // A date such as `2024-05-01T12:00:00` takes 19 bytes; no terminator is written, so the length
  // is fixed where it is appended. Being per thread, the text and its second stay matched without
  // a lock.
  thread_local char cached[20];
  if (secs.count() != cached_second) {
    const auto tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = secs.count();
  }
  put(out, std::string_view(cached, sizeof cached - 1));
  char frac[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // Fills digits from the right and stops once nothing is left, relying on the preset zeros: 1234
  // micros becomes `.001234Z`.
  for (int i = 6; i >= 1 && micros > 0; --i, micros /= 10) frac[i] = static_cast<char>('0' + micros % 10);
  put(out, std::string_view(frac, sizeof frac));
}

void format_text(const Event& event, bool color, fmt::memory_buffer& out) {
  format_timestamp(event.timestamp, out);
  out.push_back(' ');
  const auto name = level_name(event.level);
  if (color) put(out, level_color(event.level));
  // Pads on the left to five columns so targets line up: INFO gets one blank, ERROR none.
  for (auto pad = name.size(); pad < 5; ++pad) out.push_back(' ');
  put(out, name);
  if (color) put(out, "\x1b[0m");
  out.push_back(' ');
  put_text_escaped(out, event.target, false);
  put(out, ": ");
  put_text_escaped(out, event.message, false);
  for (const auto& f : event.fields) {
    out.push_back(' ');
    put_text_escaped(out, f.key, false);
    out.push_back('=');
    put_text_value(out, f.value);
  }
}

void format_json(const Event& event, fmt::memory_buffer& out) {
  put(out, "{\"timestamp\":\"");
  format_timestamp(event.timestamp, out);
  put(out, "\",\"level\":");
  // The level is written unpadded here, so readers can compare it exactly.
  put_json_string(out, level_name(event.level));
  put(out, ",\"target\":");
  put_json_string(out, event.target);
  put(out, ",\"fields\":{\"message\":");
  put_json_string(out, event.message);
  for (const auto& f : event.fields) {
    out.push_back(',');
    // The event's own message holds this key; a field of that name must not shadow it.
    put_json_string(out, f.key == "message" ? std::string_view("message_field") : f.key);
    out.push_back(':');
    put_json_value(out, f.value);
  }
  // Closes the fields object, then the event.
  put(out, "}}");
}

}  // namespace kyr::core::log
