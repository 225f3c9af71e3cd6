// libFuzzer target for the TOML reader. Besides "no crash, no sanitizer report" it
// checks what readers downstream rely on: every span lies inside the text, table
// keys are unique and ascending, errors point into the text and render, and 1.1
// (a superset of 1.0) reads every 1.0 document to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/formats/toml/json_conversion.hpp"
#include "core/formats/toml/number_check.hpp"
#include "core/formats/toml/parser.hpp"

namespace {

namespace toml = kyr::core::toml;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_span(toml::Span span, std::size_t size) { require(span.begin <= span.end && span.end <= size); }

void check_value(const toml::Value& value, std::size_t size) {
  check_span(value.span(), size);
  if (const auto* array = value.as_array()) {
    for (const auto& item : array->items) check_value(item, size);
  } else if (const auto* table = value.as_table()) {
    const toml::TableEntry* previous = nullptr;
    for (const auto& entry : *table) {
      if (previous) require(previous->key < entry.key);
      check_span(entry.key_span, size);
      check_value(entry.value, size);
      previous = &entry;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v1_0 = toml::parse(text);
  auto v1_1 = toml::parse(text, {.version = toml::TomlVersion::V1_1});
  for (auto* document : {&v1_0, &v1_1}) {
    if (!*document) {
      const toml::TomlError& error = document->error();
      require(error.span().has_value());
      check_span(*error.span(), size);
      require(!error.to_string().empty());
      continue;
    }
    check_value(**document, size);
    (void)toml::check_number_ranges(**document);
    auto json = toml::to_json(**document);
    if (!json) require(!json.error().to_string().empty());
  }
  if (v1_0) {
    require(v1_1.has_value());
    auto a = toml::to_json(*v1_0);
    auto b = toml::to_json(*v1_1);
    require(a.has_value() == b.has_value());
    // NaN never equals itself; compare the dumped texts instead.
    if (a) require(a->dump() == b->dump());
  }
  return 0;
}
