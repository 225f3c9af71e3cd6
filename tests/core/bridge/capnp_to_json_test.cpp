/*
 * Checks the Cap'n Proto to JSON reader two ways: on bytes produced by json_to_capnp, and on
 * messages built word by word with struct_pointer and list_pointer. The fixture merges two type
 * sets into one map, from which both conversions look up their types. Results and errors both
 * become plain strings, so a table row needs a single comparison. The hand-built messages cover
 * damage that fails the whole conversion, damage that turns one field into null, and small inputs
 * that claim huge contents.
 */
#include "core/bridge/capnp_to_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_types.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/bridge/wire.hpp"

namespace kyr::core::bridge {
namespace {

using kyr::test::bridge::bytes_of_words;
using kyr::test::bridge::types_from_json;
using wire::list_pointer;
using wire::struct_pointer;

// The types starting with P hold a single field `p`, so one_pointer can aim one pointer at one way
// of reading. Color, Inner, Shape and E come from kBridgeTypes, so this set works only once merged
// with it. `Nowhere` is defined in neither set, which makes `PAny` the case of a field with an
// undefined type.
const char* const kReadTypes = R"({
  "Wide": {"v": "int32@0", "w": "int64@1", "s": "text@2", "c": "Color@3"},
  "Fan": {"a": "Fan@0", "b": "Fan@1"},
  "Floats": {"f": "float64@0", "c": "Color@1"},
  "PText": {"p": "text@0"},
  "PAny": {"p": "Nowhere@0"},
  "PI16": {"p": "[int16]@0"},
  "PU16": {"p": "[uint16]@0"},
  "PTexts": {"p": "[text]@0"},
  "PDatas": {"p": "[data]@0"},
  "PInners": {"p": "[Inner]@0"},
  "PColors": {"p": "[Color]@0"},
  "PBools": {"p": "[bool]@0"},
  "PInner": {"p": "Inner@0"},
  "PShape": {"p": "Shape@0"},
  "PE": {"p": "[E]@0"}
})";

// A single-segment message of these words after the segment table.
std::vector<std::uint8_t> message(const std::vector<std::uint64_t>& words) {
  // The low half of the table word is the segment count minus one, here 0, and the high half is
  // the segment's length in words. Three words give 0x0000000300000000.
  std::vector<std::uint64_t> all = {static_cast<std::uint64_t>(words.size()) << 32};
  all.insert(all.end(), words.begin(), words.end());
  return bytes_of_words(all);
}

// A root struct with one pointer (word 1 of the segment); its target word 2 on is `tail`.
std::vector<std::uint8_t> one_pointer(std::uint64_t pointer, const std::vector<std::uint64_t>& tail) {
  // Pointer offsets count from the word after the pointer, so offset 0 in `pointer` means the
  // first word of `tail`, and -1 means the pointer itself.
  std::vector<std::uint64_t> words = {struct_pointer(0, 0, 1), pointer};
  words.insert(words.end(), tail.begin(), tail.end());
  return message(words);
}

// Each test gets a fresh fixture, so types a test adds to types_ do not reach the others.
class CapnpToJson : public ::testing::Test {
 protected:
  // emplace keeps an entry that is already there, so on a shared name the definition from
  // kBridgeTypes would win.
  tarn::TypeDefinitions types_ = [] {
    auto all = types_from_json(kyr::test::bridge::kBridgeTypes);
    for (auto& [name, def] : types_from_json(kReadTypes)) all.emplace(name, def);
    return all;
  }();

  // No JSON text starts with "error ", so a failure cannot be mistaken for a value. A type name
  // missing from types_ makes at() throw, which fails the test.
  std::string decode(const std::string& type, const std::vector<std::uint8_t>& bytes) {
    auto r = capnp_to_json(bytes, type, types_.at(type), types_);
    if (!r) return "error " + r.error().to_string();
    return r->dump();
  }

  // The separate "encode error" prefix shows which of the two directions failed.
  std::string round_trip(const std::string& type, const std::string& json_text) {
    auto bytes = json_to_capnp(nlohmann::json::parse(json_text), types_.at(type), types_);
    if (!bytes) return "encode error " + bytes.error().to_string();
    return decode(type, *bytes);
  }
};

// Parsing and dumping again removes differences in spacing, key order and escapes, so expectations
// can be written freely. The kind of number survives: 0.0 and 0 dump differently, so a float field
// read as an integer would still fail.
std::string dumped(const char* json_text) { return nlohmann::json::parse(json_text).dump(); }

TEST_F(CapnpToJson, RoundTrips) {
  struct Case {
    const char* type;
    const char* input;
    const char* output;
  };
  // What an empty object comes back as: numbers are zero, the enum is its first value, and
  // whatever sits behind a pointer is null.
  const char* defaults =
      R"({"any": null, "b": false, "bl": null, "col": "red", "d": null, "dl": null, "f32": 0.0, "fl": null,
          "i8": 0, "inner": null, "l": null, "sh": null, "sl": null, "t": null, "tl": null, "u16": 0, "u64": 0})";
  // The output often differs from the input on purpose. 200 in an int8 wraps to 200 - 256 = -56,
  // the bytes 0 and 255 come back as the base64 text "AP8=", names of enum values and variants
  // return in their declared case, and the undeclared key "extra" is dropped. An empty list stays
  // [] while an absent one is null, but an empty struct field, as in Pairs, reads as null just
  // like a missing one.
  const std::vector<Case> cases = {
      {"All", "{}", defaults},
      {"All",
       R"({"b": true, "i8": 200, "u16": 65535, "f32": 0.5, "col": "GREEN", "t": "h\u00e9llo", "d": [0, 255],
           "inner": {"v": -3}, "u64": 18446744073709551615, "any": {"k": [1, "x"]}, "extra": 1})",
       R"({"any": {"k": [1, "x"]}, "b": true, "bl": null, "col": "green", "d": "AP8=", "dl": null, "f32": 0.5,
           "fl": null, "i8": -56, "inner": {"v": -3}, "l": null, "sh": null, "sl": null, "t": "h\u00e9llo",
           "tl": null, "u16": 65535, "u64": 18446744073709551615})"},
      {"All",
       R"({"l": [1, -2], "bl": [true, false, true], "fl": [1.5, 2], "tl": ["a", ""], "dl": ["AP8=", [1]],
           "sl": [{"v": 5}, {}], "any": "x"})",
       R"({"any": "x", "b": false, "bl": [true, false, true], "col": "red", "d": null, "dl": ["AP8=", "AQ=="],
           "f32": 0.0, "fl": [1.5, 2.0], "i8": 0, "inner": null, "l": [1, -2], "sh": null,
           "sl": [{"v": 5}, {"v": 0}], "t": null, "tl": ["a", ""], "u16": 0, "u64": 0})"},
      {"All", R"({"sh": {"type": "Square", "side": 4, "label": "z"}, "any": 123, "l": []})",
       R"({"any": 123, "b": false, "bl": null, "col": "red", "d": null, "dl": null, "f32": 0.0, "fl": null,
           "i8": 0, "inner": null, "l": [], "sh": {"label": "z", "side": 4, "type": "square"}, "sl": null,
           "t": null, "tl": null, "u16": 0, "u64": 0})"},
      {"Shape", R"({"type": "circle", "r": 2.5})", R"({"r": 2.5, "type": "circle"})"},
      {"Shape", R"({"type": "DOT"})", R"({"type": "dot"})"},
      {"Lists", R"({"colors": ["red", "green"], "bits": [], "names": ["a"]})",
       R"({"bits": [], "colors": ["red", "green"], "names": ["a"]})"},
      {"Holder", R"({"items": [{"name": "a", "n": 1}, {"name": "bc"}]})",
       R"({"items": [{"n": 1, "name": "a"}, {"n": 0, "name": "bc"}]})"},
      {"Pairs", R"({"items": [{"e": {}}, {}]})", R"({"items": [{"e": null}, {"e": null}]})"},
      {"Kids", R"({"kids": [{"kids": [{}]}, {}]})", R"({"kids": [{"kids": [{"kids": null}]}, {"kids": null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(round_trip(c.type, c.input), dumped(c.output));
  }
  // A variant that declares a field named "type" receives the name as given, and it
  // comes back in place of the declared name.
  types_.emplace("V", types_from_json(R"({"V": {"_type": "union", "variants": {"named": {"ordinal": 0,
                      "type": {"type": "text", "ordinal": 0}, "k": {"type": "int32", "ordinal": 1}}}}})").at("V"));
  // The capitals still select the variant `named`, as "DOT" selects `dot` above, but here they
  // survive because the value read back is the text field.
  EXPECT_EQ(round_trip("V", R"({"type": "NAMED", "k": 1})"), dumped(R"({"k": 1, "type": "NAMED"})"));
}

// Faults in the header, the root struct, a union's ordinal or the text encoding fail the whole
// message, as does nesting too deep.
TEST_F(CapnpToJson, FailuresTable) {
  // Builds a chain of levels + 1 structs, each a data word followed by a pointer. Offset 0 leads
  // straight to the next struct, and the last pointer is null. The root counts as depth 0, so
  // nest(32) reaches exactly the limit and nest(33) is one step beyond it.
  const auto nest = [](int levels) {
    std::vector<std::uint64_t> words = {struct_pointer(0, 1, 1)};
    for (int i = 0; i <= levels; ++i) {
      words.push_back(0);
      words.push_back(i < levels ? struct_pointer(0, 1, 1) : 0);
    }
    return message(words);
  };
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::uint8_t> bytes;
    const char* error;  // nullptr: decodes
  };
  // A text's count includes its closing zero byte: two bytes ff 00 leave the single bad byte ff.
  // The text list's element has count 1 and no closing zero, so its c3 is kept and read as a
  // sequence cut short.
  const std::vector<Case> cases = {
      {"four bytes", "Inner", {0, 0, 0, 0}, "Cap'n Proto message too short"},
      {"two segments", "Inner", bytes_of_words({1, 0, 0}), "Multi-segment messages not supported in bridge"},
      {"eight bytes", "Inner", bytes_of_words({0}), "Message too short for struct pointer"},
      {"list at the root", "Inner", message({list_pointer(0, 2, 0)}), "Root pointer is not a struct pointer"},
      {"root offset 1", "Inner", message({struct_pointer(1, 0, 0), 0}),
       "Non-zero root pointer offset (1) not supported in bridge"},
      {"root offset 1, union", "Shape", message({struct_pointer(1, 1, 1), 0, 0}),
       "Non-zero root pointer offset (1) not supported in bridge"},
      {"struct larger than the message", "Inner", message({struct_pointer(0, 2, 0), 0}),
       "Message too short for declared struct size"},
      {"enum", "Color", message({0}), "Cannot convert Cap'n Proto to JSON for enum types directly"},
      {"root union ordinal", "Shape", message({struct_pointer(0, 1, 1), 7, 0}),
       "Unknown union discriminant 7 for type 'Shape'"},
      {"union field ordinal", "PShape", one_pointer(struct_pointer(0, 1, 1), {7, 0}), "Unknown union discriminant 7"},
      {"text not UTF-8", "PText", one_pointer(list_pointer(0, 2, 2), {0x00ff}),
       "Invalid UTF-8 in text field: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text list not UTF-8", "PTexts", one_pointer(list_pointer(0, 6, 1), {list_pointer(0, 2, 1), 0xc3}),
       "Invalid UTF-8 in text list: incomplete utf-8 byte sequence from index 0"},
      {"depth 32", "Nest", nest(32), nullptr},
      {"depth 33", "Nest", nest(33), "Nested struct decoding exceeded maximum recursion depth of 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = decode(c.type, c.bytes);
    if (c.error == nullptr) {
      EXPECT_NE(got.substr(0, 6), "error ") << got;
    } else {
      // The kind of error is printed before its message, so the table holds only the part that
      // differs.
      EXPECT_EQ(got, std::string("error Configuration error: ") + c.error);
    }
  }
}

// Below the root, a pointer that cannot be followed costs only its own field or element, which
// reads as null, and the rest of the message is still converted.
TEST_F(CapnpToJson, LenientReadingTable) {
  // JSON has no NaN, so the field is expected as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::uint8_t> bytes;
    const char* json;
  };
  // Bits are taken lowest first, so 0x0101 sets the first and ninth. List elements follow the
  // width in the pointer, not the declared type: four bytes of ones under an int16 field give
  // 4294967295. In a struct list the tag's offset holds the element count. For the element partly
  // outside, two elements of two words need four words but three follow the tag, so the first is
  // read and the second is null.
  const std::vector<Case> cases = {
      // A writer with fewer fields: the reader's extra fields read as zero and null.
      {"older writer", "Wide", message({struct_pointer(0, 1, 0), 0xfffffffe}),
       R"({"c": "red", "s": null, "v": -2, "w": 0})"},
      {"NaN and an unknown enum ordinal", "Floats", message({struct_pointer(0, 2, 0), std::bit_cast<std::uint64_t>(nan), 9}),
       R"({"c": null, "f": null})"},
      {"negative struct offset", "PInner", one_pointer(struct_pointer(-1, 1, 0), {0}), R"({"p": null})"},
      {"negative text offset", "PText", one_pointer(list_pointer(-2, 2, 1), {0}), R"({"p": null})"},
      {"far pointer", "PInner", one_pointer(2, {0}), R"({"p": null})"},
      {"struct past the end", "PInner", one_pointer(struct_pointer(0, 2, 0), {0}), R"({"p": null})"},
      {"text past the end", "PText", one_pointer(list_pointer(0, 2, 9), {0}), R"({"p": null})"},
      {"bits past the end", "PBools", one_pointer(list_pointer(0, 1, 65), {0}), R"({"p": null})"},
      {"nine bits", "PBools", one_pointer(list_pointer(0, 1, 9), {0x0101}),
       R"({"p": [true, false, false, false, false, false, false, false, true]})"},
      {"int16 list", "PI16", one_pointer(list_pointer(0, 3, 1), {0xffff}), R"({"p": [-1]})"},
      {"uint16 list", "PU16", one_pointer(list_pointer(0, 3, 1), {0xffff}), R"({"p": [65535]})"},
      {"int16 field with four-byte elements", "PI16", one_pointer(list_pointer(0, 4, 1), {0xffffffff}),
       R"({"p": [4294967295]})"},
      {"text list with a null element", "PTexts", one_pointer(list_pointer(0, 6, 2), {0, list_pointer(0, 2, 2), 0x61}),
       R"({"p": [null, "a"]})"},
      {"data list", "PDatas", one_pointer(list_pointer(0, 6, 1), {list_pointer(0, 2, 2), 0xff00}), R"({"p": ["AP8="]})"},
      {"pointer list read as structs", "PInners", one_pointer(list_pointer(0, 6, 1), {list_pointer(0, 2, 2), 0x61}),
       R"({"p": [null]})"},
      {"struct list of an enum", "PColors", one_pointer(list_pointer(0, 7, 0), {struct_pointer(2, 0, 0)}),
       R"({"p": [null, null]})"},
      {"empty struct list", "PInners", one_pointer(list_pointer(0, 7, 0), {struct_pointer(0, 1, 0)}), R"({"p": []})"},
      {"element partly outside", "PInners", one_pointer(list_pointer(0, 7, 3), {struct_pointer(2, 2, 0), 5, 0, 6}),
       R"({"p": [{"v": 5}, null]})"},
      {"undefined type, JSON text", "PAny", one_pointer(list_pointer(0, 2, 4), {0x333231}), R"({"p": 123})"},
      {"undefined type, plain text", "PAny", one_pointer(list_pointer(0, 2, 3), {0x6261}), R"({"p": "ab"})"},
      {"undefined type, not UTF-8", "PAny", one_pointer(list_pointer(0, 2, 1), {0xff}), R"({"p": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.type, c.bytes), dumped(c.json));
  }
}

// Messages built to make the reader allocate or work far beyond their size.
TEST_F(CapnpToJson, HostileMessagesStayBounded) {
  // The largest count that the 30 bits of a struct list's tag can hold.
  constexpr std::uint64_t kMaxElements = (1ULL << 30) - 1;
  // Message words in one_pointer(..., {tag}): segment table, root, pointer, tag.
  constexpr std::uint64_t kWords = 4;
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::uint8_t> bytes;
    const char* json;
  };
  // Zero-sized elements take no space, so comparing their size with the message cannot limit them;
  // their count is held to the message's length in words instead. With four words, a count of 4 is
  // read and 5 gives null. The other rows claim elements or words that the message does not
  // contain, and the whole list becomes null.
  const std::vector<Case> cases = {
      {"2^30 zero-sized structs", "PE", one_pointer(list_pointer(0, 7, 0), {struct_pointer(kMaxElements, 0, 0)}),
       R"({"p": null})"},
      {"2^30 zero-sized enum elements", "PColors",
       one_pointer(list_pointer(0, 7, 0), {struct_pointer(kMaxElements, 0, 0)}), R"({"p": null})"},
      {"one more zero-sized struct than words", "PE",
       one_pointer(list_pointer(0, 7, 0), {struct_pointer(kWords + 1, 0, 0)}), R"({"p": null})"},
      {"as many zero-sized structs as words", "PE", one_pointer(list_pointer(0, 7, 0), {struct_pointer(kWords, 0, 0)}),
       R"({"p": [{}, {}, {}, {}]})"},
      {"struct elements starting past the end", "PInners",
       one_pointer(list_pointer(0, 7, 0), {struct_pointer(kMaxElements, 1, 0)}), R"({"p": null})"},
      {"text list pointers past the end", "PTexts", one_pointer(list_pointer(0, 6, (1ULL << 29) - 1), {0}),
       R"({"p": null})"},
      {"struct list words past the end", "PInners", one_pointer(list_pointer(0, 7, 5), {struct_pointer(1, 1, 0), 0}),
       R"({"p": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.type, c.bytes), dumped(c.json));
  }

  // 32 levels whose two pointers both lead to the next level: 2^32 visits of a
  // 66-word message unless the words read are bounded.
  std::vector<std::uint64_t> fan = {struct_pointer(0, 0, 2)};
  // The first pointer of a pair skips its sibling with offset 1 and the second uses offset 0, so
  // both land on the next pair.
  for (int level = 0; level < 32; ++level) {
    fan.push_back(struct_pointer(1, 0, 2));
    fan.push_back(struct_pointer(0, 0, 2));
  }
  // Two null pointers end the fan at depth 32, which the nesting limit still allows, so only the
  // bound on words read can stop this message.
  fan.push_back(0);
  fan.push_back(0);
  EXPECT_EQ(decode("Fan", message(fan)), "error Configuration error: Cap'n Proto message traversal limit exceeded");

  // A declared type of 19,200 fields read from a few zero-sized structs: each element
  // would become 19,200 members.
  nlohmann::json wide = nlohmann::json::object();
  for (int i = 0; i < 19200; ++i) wide["f" + std::to_string(i)] = "uint8@" + std::to_string(i);
  // at() refers into a temporary map, which lives until the end of the statement, long enough for
  // emplace to copy the definition.
  types_.emplace("Broad", types_from_json(nlohmann::json{{"Broad", wide}}.dump()).at("Broad"));
  types_.emplace("PWides", types_from_json(R"({"PWides": {"p": "[Broad]@0"}})").at("PWides"));
  // Four elements pass the limit on zero-sized counts, yet would produce 4 * 19,200 = 76,800
  // members, so the work has to be charged by declared fields as well.
  EXPECT_EQ(decode("PWides", one_pointer(list_pointer(0, 7, 0), {struct_pointer(kWords, 0, 0)})),
            "error Configuration error: Cap'n Proto message traversal limit exceeded");
  // One such struct on its own reads.
  EXPECT_EQ(decode("PWides", one_pointer(list_pointer(0, 7, 0), {struct_pointer(1, 0, 0)})).substr(0, 14),
            R"({"p":[{"f0":0,)");
}

}  // namespace
}  // namespace kyr::core::bridge
