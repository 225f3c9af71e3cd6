#include "core/bridge/struct_layout.hpp"

#include <algorithm>
#include <optional>

namespace kyr::core::bridge {

SlotWidth slot_width(std::string_view type, const tarn::TypeDefinitions& types) {
  if (type == "bool" || type == "boolean") return SlotWidth::Bit;
  if (type == "int8" || type == "uint8") return SlotWidth::Byte;
  if (type == "int16" || type == "uint16") return SlotWidth::Two;
  if (type == "int32" || type == "uint32" || type == "float32") return SlotWidth::Four;
  if (type == "int64" || type == "uint64" || type == "float64" || type == "timestamp") return SlotWidth::Eight;
  if (auto it = types.find(std::string(type)); it != types.end() && it->second.kind() == tarn::TypeDefinition::Kind::Enum) {
    return SlotWidth::Two;
  }
  return SlotWidth::Pointer;
}

namespace {

// Holes left in the data section, each stack last in, first out. Splitting a larger
// hole happens only when no hole of the wanted size is left, so the byte, two- and
// four-byte stacks hold at most one hole each and the bit stack at most seven.
class HoleAllocator {
 public:
  std::uint64_t data_words = 0;

  std::uint64_t eight() { return open_word(); }

  std::uint64_t four() {
    if (auto h = pop(four_)) return *h;
    const auto at = open_word();
    four_.push_back(at + 4);
    return at;
  }

  std::uint64_t two() {
    if (auto h = pop(two_)) return *h;
    if (auto h = pop(four_)) {
      two_.push_back(*h + 2);
      return *h;
    }
    const auto at = open_word();
    four_.push_back(at + 4);
    two_.push_back(at + 2);
    return at;
  }

  std::uint64_t byte() {
    if (auto h = pop(one_)) return *h;
    if (auto h = pop(two_)) {
      one_.push_back(*h + 1);
      return *h;
    }
    if (auto h = pop(four_)) {
      two_.push_back(*h + 2);
      one_.push_back(*h + 1);
      return *h;
    }
    const auto at = open_word();
    four_.push_back(at + 4);
    two_.push_back(at + 2);
    one_.push_back(at + 1);
    return at;
  }

  // Bit position from the start of the data section.
  std::uint64_t bit() {
    if (auto b = pop(bits_)) return *b;
    const auto at = byte();
    for (std::uint64_t b = 7; b >= 1; --b) bits_.push_back(at * 8 + b);
    return at * 8;
  }

 private:
  static std::optional<std::uint64_t> pop(std::vector<std::uint64_t>& stack) {
    if (stack.empty()) return std::nullopt;
    const auto h = stack.back();
    stack.pop_back();
    return h;
  }
  std::uint64_t open_word() { return 8 * data_words++; }

  std::vector<std::uint64_t> bits_, one_, two_, four_;
};

}  // namespace

PlacedFields place_fields(const tarn::FieldMap& fields, const tarn::TypeDefinitions& types) {
  PlacedFields out;
  out.fields.reserve(fields.size());
  for (const auto& [name, definition] : fields) {
    out.fields.push_back({&name, &definition, slot_width(strip_optional(definition.type), types), {}});
  }
  // Stable: the manifest reader keeps ordinals distinct, but equal ones keep name order.
  std::stable_sort(out.fields.begin(), out.fields.end(), [](const PlacedField& a, const PlacedField& b) {
    return a.definition->ordinal < b.definition->ordinal;
  });
  HoleAllocator holes;
  for (auto& f : out.fields) {
    switch (f.width) {
      case SlotWidth::Pointer:
        f.slot = {Section::Pointer, 0, 0, out.pointer_count++};
        break;
      case SlotWidth::Eight: f.slot.offset = holes.eight(); break;
      case SlotWidth::Four: f.slot.offset = holes.four(); break;
      case SlotWidth::Two: f.slot.offset = holes.two(); break;
      case SlotWidth::Byte: f.slot.offset = holes.byte(); break;
      case SlotWidth::Bit: {
        const auto b = holes.bit();
        f.slot = {Section::Data, 1, static_cast<std::uint8_t>(b % 8), b / 8};
        break;
      }
    }
  }
  out.data_words = holes.data_words;
  return out;
}

StructLayout compute_struct_layout(const tarn::FieldMap& fields, const tarn::TypeDefinitions& types) {
  auto placed = place_fields(fields, types);
  StructLayout layout;
  for (const auto& f : placed.fields) layout.slots.emplace(*f.name, f.slot);
  layout.data_words = placed.data_words;
  layout.pointer_count = placed.pointer_count;
  return layout;
}

}  // namespace kyr::core::bridge
