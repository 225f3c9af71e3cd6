/*
 * Pins the exact text and JSON that log events turn into, then the way those lines reach a stream.
 * Most tests build an Event with a fixed time and pass it straight to a formatter, so the output
 * can be compared byte for byte. JSON is parsed back instead, which proves both that it is valid
 * and that values survive. The last two tests go through LineSink into a string stream, the first
 * of them with a Dispatcher and its filter in front.
 */
#include "core/log/log_format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"

namespace kyr::core::log {
namespace {

// 2024-05-01T12:00:00.123456Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::microseconds(1714564800123456LL));

// The formatter adds no line break of its own; the newline seen in the sink test below comes from
// LineSink.
std::string text_line(const Event& e, bool color = false) {
  fmt::memory_buffer out;
  format_text(e, color, out);
  return fmt::to_string(out);
}

std::string json_line(const Event& e) {
  fmt::memory_buffer out;
  format_json(e, out);
  return fmt::to_string(out);
}

TEST(LogTextFormatTest, LineLayout) {
  const Field fields[] = {{"path", "/etc/kyr.toml"}, {"layers", 3}};
  EXPECT_EQ(text_line(Event{Level::Info, "kyr_host::config", "Loaded configuration", fields, kTime}),
            "2024-05-01T12:00:00.123456Z  INFO kyr_host::config: Loaded configuration path=/etc/kyr.toml layers=3");
  EXPECT_EQ(text_line(Event{Level::Error, "kyr_host", "Boom", {}, kTime}),
            "2024-05-01T12:00:00.123456Z ERROR kyr_host: Boom");
  // The colour codes enclose the padding as well: the level is right-aligned to five characters,
  // so WARN carries its leading blank inside the escape sequence.
  EXPECT_EQ(text_line(Event{Level::Warn, "kyr_host", "Careful", {}, kTime}, true),
            "2024-05-01T12:00:00.123456Z \x1b[33m WARN\x1b[0m kyr_host: Careful");
}

TEST(LogTextFormatTest, Timestamps) {
  using std::chrono::microseconds;
  // Fractions are padded to six digits, so 42 microseconds give .000042. Times before the epoch
  // round down to the earlier second: -1 becomes second -1 plus 999999 microseconds, where
  // rounding towards zero would leave a negative fraction.
  const std::pair<long long, const char*> cases[] = {
      {1714564800123456LL, "2024-05-01T12:00:00.123456Z"},
      {1714564800000042LL, "2024-05-01T12:00:00.000042Z"},
      {1714564801000000LL, "2024-05-01T12:00:01.000000Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1714564800999999LL, "2024-05-01T12:00:00.999999Z"},
  };
  for (const auto& [us, expected] : cases) {
    fmt::memory_buffer out;
    format_timestamp(std::chrono::system_clock::time_point(microseconds(us)), out);
    EXPECT_EQ(fmt::to_string(out), expected);
  }
}

struct TextValueCase {
  FieldValue value;
  const char* expected;
};

TEST(LogTextFormatTest, FieldValuesAreQuotedAndEscapedWhenNeeded) {
  // Quotes appear for an empty value, blanks, equals signs, quotes, backslashes, control
  // characters and invalid UTF-8, since a bare value would then be ambiguous to read back. Valid
  // non-ASCII text stays bare. The largest 64-bit unsigned number shows that such values do not
  // pass through a signed type.
  const TextValueCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"bad\xff byte", "\"bad\xEF\xBF\xBD byte\""},
      {"grüße", "grüße"},
      {-12, "-12"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1.5, "1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {true, "true"},
  };
  for (const auto& c : cases) {
    const Field fields[] = {{"k", c.value}};
    const auto line = text_line(Event{Level::Info, "t", "m", fields, kTime});
    // Skips the three characters of " k=" and compares everything up to the end of the line, so
    // stray text after the value fails too.
    EXPECT_EQ(line.substr(line.find(" k=") + 3), c.expected) << c.value.to_string();
  }
}

TEST(LogTextFormatTest, MessageWithLineBreaksStaysOneLine) {
  const auto line = text_line(Event{Level::Warn, "kyr_host", "forged\n2024-01-01T00:00:00Z ERROR x: y", {}, kTime});
  // A raw line break would let a message pass off its second half as a separate log entry.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("forged\\n2024"), std::string::npos);
}

TEST(LogJsonFormatTest, ShapeParsesBack) {
  // Two fields need special care: JSON has no number for infinity, so it becomes the string "inf",
  // and a field called "message" would clash with the event's own message, so it is renamed to
  // message_field.
  const Field fields[] = {{"module", "billing"},    {"attempt", 2},  {"max_attempts", std::uint64_t{5}},
                          {"ratio", 0.5},           {"ok", true},    {"inf", std::numeric_limits<double>::infinity()},
                          {"message", "shadowing"}};
  const auto line = json_line(Event{Level::Warn, "kyr_core::message_bus", "Retrying", fields, kTime});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The ordered variant keeps keys as they stand in the line; plain nlohmann::json sorts them by
  // name and would hide a change of order.
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "target", "fields"}));
  EXPECT_EQ(json["timestamp"], "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["target"], "kyr_core::message_bus");
  const auto& f = json["fields"];
  EXPECT_EQ(f["message"], "Retrying");
  EXPECT_EQ(f["module"], "billing");
  EXPECT_TRUE(f["attempt"].is_number_integer());
  EXPECT_EQ(f["attempt"], 2);
  EXPECT_EQ(f["max_attempts"], 5);
  EXPECT_EQ(f["ratio"], 0.5);
  EXPECT_EQ(f["ok"], true);
  EXPECT_EQ(f["inf"], "inf");
  EXPECT_EQ(f["message_field"], "shadowing");
}

TEST(LogJsonFormatTest, TextIsEscapedAndRoundTrips) {
  // The explicit length of 8 keeps the text after the NUL, where a plain C string would end at
  // "nul".
  const std::string nasty[] = {"quote \" and backslash \\", "line\nfeed\rreturn\ttab", std::string("nul\0byte", 8),
                               "\x01\x1f control", "unicode ✓ €", "</script>"};
  for (const auto& s : nasty) {
    // Each text serves as target, message, field value and field name, because each of those
    // places has to be escaped.
    const Field fields[] = {{"value", std::string_view(s)}, {s, 1}};
    const auto line = json_line(Event{Level::Info, s, s, fields, kTime});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["target"], s);
    EXPECT_EQ(json["fields"]["message"], s);
    EXPECT_EQ(json["fields"]["value"], s);
    EXPECT_EQ(json["fields"][s], 1);
  }
  // Invalid UTF-8 would make the line unreadable; it is replaced.
  const Field fields[] = {{"value", "a\xff\xc3"}};
  // The message is a surrogate encoded as three bytes, which UTF-8 forbids. Each offending byte
  // gets its own U+FFFD, hence three of them here and two for the value.
  const auto json = nlohmann::json::parse(json_line(Event{Level::Info, "t", "\xed\xa0\x80", fields, kTime}));
  EXPECT_EQ(json["fields"]["value"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(json["fields"]["message"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The whole road: dispatcher, filter, line sink, spdlog sink; one JSON object per line.
TEST(LogLineSinkTest, WritesOneJsonObjectPerLine) {
  std::ostringstream stream;
  auto out = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  Dispatcher d;
  // Dispatched before an output is installed, yet expected as the first event below: the
  // dispatcher has to hold early events until it has somewhere to send them.
  d.dispatch(Level::Info, "kyr_host", "Starting");
  ASSERT_TRUE(d.install(LogOutput{Filter(LevelFilter::Info), std::make_shared<LineSink>(LogFormat::Json, out)})
                  .has_value());
  d.dispatch(Level::Debug, "kyr_host", "hidden");
  d.dispatch(Level::Warn, "kyr_host", "two\nlines", {{"n", 1}});
  d.flush();

  std::istringstream lines(stream.str());
  std::vector<nlohmann::json> events;
  // Splitting at raw newlines doubles as a check: if the break in "two\nlines" were not escaped,
  // half an object would reach the parser and it would throw.
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["fields"]["message"], "Starting");
  EXPECT_EQ(events[1]["fields"]["message"], "two\nlines");
  EXPECT_EQ(events[1]["fields"]["n"], 1);
}

TEST(LogLineSinkTest, WritesTextLines) {
  std::ostringstream stream;
  LineSink sink(LogFormat::Text, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream));
  const Field fields[] = {{"module", "billing"}};
  sink.consume(Event{Level::Info, "kyr_host", "Loaded", fields, kTime});
  // Exact equality also shows that spdlog's own pattern adds no prefix; only the newline follows
  // the formatted event.
  EXPECT_EQ(stream.str(), "2024-05-01T12:00:00.123456Z  INFO kyr_host: Loaded module=billing\n");
}

}  // namespace
}  // namespace kyr::core::log
