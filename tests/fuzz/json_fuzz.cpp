// libFuzzer target for the JSON reader and the record layer over JSON. Besides "no
// crash, no sanitizer report" it checks that:
//   - an error points inside the text (line and column exist);
//   - what the reader accepts, written out and read again, gives the same value;
//   - reading free JSON through the record layer accepts exactly the texts the
//     value parser accepts, with the same error text;
//   - a record with every kind of field reads from text and from the parsed value
//     without faults (its errors are whatever the input deserves).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/json/parse.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/json_value.hpp"

namespace {

namespace json = kyr::core::json;
namespace record = kyr::core::record;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_position(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t current = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size() && current < line; ++i) {
    if (text[i] == '\n') {
      ++current;
      start = i + 1;
    }
  }
  require(current == line);
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  require(column <= end - start + 1);
}

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<std::string> tags;
  std::map<std::string, std::vector<std::uint8_t>> blobs;
  std::string kind;
  nlohmann::ordered_json extra;
};

constexpr std::string_view kKinds[] = {"Native", "Wasm", "Process"};

record::Status read_sample(record::Deserializer& d, Sample& out) {
  auto kind = [](record::Deserializer& k, std::string& text) -> record::Status {
    auto index = record::read_unit_enum(k, {"Kind", kKinds});
    if (!index) return std::unexpected(std::move(index.error()));
    text = std::string(kKinds[*index]);
    return {};
  };
  auto choice = [](record::Deserializer& c, nlohmann::ordered_json& value) -> record::Status {
    return record::read_untagged(c, "Extra",
                                 {[&](record::Deserializer& a) {
                                    std::uint16_t v = 0;
                                    auto st = record::read(a, v);
                                    if (st) value = v;
                                    return st;
                                  },
                                  [&](record::Deserializer& a) { return record::read_json(a, value); }});
  };
  return record::read_struct(d, {.name = "Sample"}, record::field("name", out.name),
                             record::field("count", out.count).or_default(), record::field("tags", out.tags).or_default(),
                             record::field("blobs", out.blobs).or_default(),
                             record::field("kind", out.kind).read_with(kind).or_value("Wasm"),
                             record::field("extra", out.extra).read_with(choice).or_default());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    const std::string written = value->dump();
    auto again = json::parse(written);
    require(again.has_value() && *again == *value);
  } else {
    check_position(text, value.error().position.line, value.error().position.column);
  }

  nlohmann::ordered_json free;
  auto through_records = record::read_json_text(text, [&](record::Deserializer& d) { return record::read_json(d, free); });
  require(through_records.has_value() == value.has_value());
  if (!value) require(through_records.error().to_string() == value.error().to_string());

  Sample sample;
  auto st = record::read_json_text(text, [&](record::Deserializer& d) { return read_sample(d, sample); });
  if (!st) {
    if (const auto* at = st.error().line_column()) check_position(text, at->line, at->column);
    (void)st.error().to_string();
  }
  if (value) {
    Sample from_value;
    auto sv = record::read_json_value(*value, [&](record::Deserializer& d) { return read_sample(d, from_value); });
    if (!sv) (void)sv.error().to_string();
  }
  return 0;
}
