// The bridge against the reference Cap'n Proto library: what the bridge writes reads
// field for field through generated code of a schema with the same ordinals, and what
// the library writes reads back through the bridge.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_types.hpp"
#include "core/bridge/capnp_to_json.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/bridge/struct_layout.hpp"
#include "schema/bridge_test.capnp.h"

namespace kyr::core::bridge {
namespace {

namespace schema = kyr::test::bridge_schema;
using kyr::test::bridge::types_from_json;

const char* const kLayoutTypes = R"({
  "Refill": {"a": "uint8@0", "b": "float64@1", "c": "uint16@2", "d": "uint32@3", "e": "bool@4", "f": "uint8@5"},
  "Widths": {"a": "float32@0", "b": "timestamp@1", "c": "uint64@2", "d": "int32@3", "e": "uint16@4"},
  "NineBools": {"b0": "bool@0", "b1": "bool@1", "b2": "bool@2", "b3": "bool@3", "b4": "bool@4",
                "b5": "bool@5", "b6": "bool@6", "b7": "bool@7", "b8": "bool@8"}
})";

class LibcapnpInterop : public ::testing::Test {
 protected:
  tarn::TypeDefinitions types_ = [] {
    auto all = types_from_json(kyr::test::bridge::kBridgeTypes);
    for (auto& [name, def] : types_from_json(kLayoutTypes)) all.emplace(name, def);
    return all;
  }();

  std::vector<std::uint8_t> encode(const std::string& type, const char* json_text) {
    auto r = json_to_capnp(nlohmann::json::parse(json_text), types_.at(type), types_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(std::vector<std::uint8_t>{});
  }

  std::string decode(const std::string& type, capnp::MessageBuilder& builder) {
    auto words = capnp::messageToFlatArray(builder);
    auto bytes = words.asBytes();
    auto r = capnp_to_json({bytes.begin(), bytes.size()}, type, types_.at(type), types_);
    if (!r) return "error " + r.error().to_string();
    return r->dump();
  }
};

// The message's words, aligned for the reader.
kj::Array<capnp::word> aligned(const std::vector<std::uint8_t>& bytes) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / 8);
  std::memcpy(words.begin(), bytes.data(), words.size() * 8);
  return words;
}

TEST_F(LibcapnpInterop, LayoutsMatchTheSchemaCompiler) {
  auto check = [&](const char* name, std::uint16_t data_words, std::uint16_t pointers) {
    SCOPED_TRACE(name);
    const auto layout = compute_struct_layout(types_.at(name).as_struct()->fields, types_);
    EXPECT_EQ(layout.data_words, data_words);
    EXPECT_EQ(layout.pointer_count, pointers);
  };
  check("All", schema::All::_capnpPrivate::dataWordSize, schema::All::_capnpPrivate::pointerCount);
  check("Worked", schema::Worked::_capnpPrivate::dataWordSize, schema::Worked::_capnpPrivate::pointerCount);
  check("Refill", schema::Refill::_capnpPrivate::dataWordSize, schema::Refill::_capnpPrivate::pointerCount);
  check("Widths", schema::Widths::_capnpPrivate::dataWordSize, schema::Widths::_capnpPrivate::pointerCount);
  check("NineBools", schema::NineBools::_capnpPrivate::dataWordSize, schema::NineBools::_capnpPrivate::pointerCount);
}

TEST_F(LibcapnpInterop, LibraryReadsTheBridgesStructsAndLists) {
  auto words = aligned(encode("All", R"({
      "b": true, "i8": -7, "u16": 65000, "f32": 1.5, "col": "green", "t": "text", "d": "AQID",
      "l": [1, -2, 2147483647], "inner": {"v": 42}, "sh": {"type": "square", "side": 9, "label": "sq"},
      "bl": [true, false, true, true, false, false, false, false, true], "fl": [0.25, -8],
      "tl": ["a", "", "long enough to span words"], "dl": ["/w==", [1, 2, 3, 4, 5, 6, 7, 8, 9]],
      "sl": [{"v": 1}, {}, {"v": -1}], "u64": 18446744073709551615, "any": {"x": [true]}})"));
  capnp::FlatArrayMessageReader reader(words);
  auto all = reader.getRoot<schema::All>();
  EXPECT_TRUE(all.getB());
  EXPECT_EQ(all.getI8(), -7);
  EXPECT_EQ(all.getU16(), 65000);
  EXPECT_EQ(all.getF32(), 1.5F);
  EXPECT_EQ(all.getCol(), schema::Color::GREEN);
  EXPECT_EQ(std::string(all.getT().cStr()), "text");
  ASSERT_EQ(all.getD().size(), 3U);
  EXPECT_EQ(all.getD()[2], 3);
  ASSERT_EQ(all.getL().size(), 3U);
  EXPECT_EQ(all.getL()[1], -2);
  EXPECT_EQ(all.getL()[2], 2147483647);
  EXPECT_EQ(all.getInner().getV(), 42);
  EXPECT_EQ(all.getSh().getWhich(), 1);  // the ordinal of square
  auto square = all.getSh().getBody().getAs<schema::Square>();
  EXPECT_EQ(square.getSide(), 9);
  EXPECT_EQ(std::string(square.getLabel().cStr()), "sq");
  const std::vector<bool> bits = {true, false, true, true, false, false, false, false, true};
  ASSERT_EQ(all.getBl().size(), bits.size());
  for (unsigned i = 0; i < bits.size(); ++i) EXPECT_EQ(all.getBl()[i], bits[i]) << i;
  ASSERT_EQ(all.getFl().size(), 2U);
  EXPECT_EQ(all.getFl()[1], -8.0);
  ASSERT_EQ(all.getTl().size(), 3U);
  EXPECT_EQ(std::string(all.getTl()[0].cStr()), "a");
  EXPECT_EQ(std::string(all.getTl()[1].cStr()), "");
  EXPECT_EQ(std::string(all.getTl()[2].cStr()), "long enough to span words");
  ASSERT_EQ(all.getDl().size(), 2U);
  EXPECT_EQ(all.getDl()[0].size(), 1U);
  EXPECT_EQ(all.getDl()[0][0], 0xff);
  EXPECT_EQ(all.getDl()[1].size(), 9U);
  ASSERT_EQ(all.getSl().size(), 3U);
  EXPECT_EQ(all.getSl()[0].getV(), 1);
  EXPECT_EQ(all.getSl()[1].getV(), 0);
  EXPECT_EQ(all.getSl()[2].getV(), -1);
  EXPECT_EQ(all.getU64(), 18446744073709551615ULL);
  EXPECT_EQ(std::string(all.getAny().cStr()), R"({"x":[true]})");
}

TEST_F(LibcapnpInterop, LibraryReadsStructListsWithObjects) {
  auto words = aligned(encode("Holder", R"({"items": [{"name": "first", "n": 1}, {"n": 2},
                                                     {"name": "third item, longer", "n": 3}]})"));
  capnp::FlatArrayMessageReader reader(words);
  auto items = reader.getRoot<schema::Holder>().getItems();
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(std::string(items[0].getName().cStr()), "first");
  EXPECT_FALSE(items[1].hasName());
  EXPECT_EQ(items[1].getN(), 2);
  EXPECT_EQ(std::string(items[2].getName().cStr()), "third item, longer");
  // The reader's own checks (bounds, traversal) pass over the whole message.
  EXPECT_EQ(reader.getRoot<schema::Holder>().totalSize().wordCount, words.size() - 2);
}

TEST_F(LibcapnpInterop, LibraryReadsARootUnion) {
  auto words = aligned(encode("Shape", R"({"type": "circle", "r": 0.5})"));
  capnp::FlatArrayMessageReader reader(words);
  auto box = reader.getRoot<schema::ShapeBox>();
  EXPECT_EQ(box.getWhich(), 0);
  EXPECT_EQ(box.getBody().getAs<schema::Circle>().getR(), 0.5);
}

TEST_F(LibcapnpInterop, BridgeReadsTheLibrarysMessages) {
  {
    capnp::MallocMessageBuilder builder;
    auto all = builder.initRoot<schema::All>();
    all.setB(true);
    all.setI8(-128);
    all.setU16(7);
    all.setF32(-0.5F);
    all.setCol(schema::Color::GREEN);
    all.setT("t\xc3\xa9");
    const kj::byte blob[] = {0, 1, 254};
    all.setD(kj::arrayPtr(blob, 3));
    auto l = all.initL(2);
    l.set(0, -1);
    l.set(1, 5);
    all.initInner().setV(3);
    auto sh = all.initSh();
    sh.setWhich(1);
    auto square = sh.getBody().initAs<schema::Square>();
    square.setSide(4);
    square.setLabel("s");
    auto bl = all.initBl(3);
    bl.set(2, true);
    auto fl = all.initFl(1);
    fl.set(0, 1e10);
    auto tl = all.initTl(2);
    tl.set(0, "x");
    tl.set(1, "yz");
    auto dl = all.initDl(1);
    dl.set(0, kj::arrayPtr(blob, 2));
    auto sl = all.initSl(2);
    sl[1].setV(-9);
    all.setU64(1ULL << 63);
    all.setAny("[1,2]");
    EXPECT_EQ(decode("All", builder),
              nlohmann::json::parse(R"({"any": [1, 2], "b": true, "bl": [false, false, true], "col": "green",
                  "d": "AAH+", "dl": ["AAE="], "f32": -0.5, "fl": [10000000000.0], "i8": -128, "inner": {"v": 3},
                  "l": [-1, 5], "sh": {"label": "s", "side": 4, "type": "square"}, "sl": [{"v": 0}, {"v": -9}],
                  "t": "t\u00e9", "tl": ["x", "yz"], "u16": 7, "u64": 9223372036854775808})")
                  .dump());
  }
  {
    capnp::MallocMessageBuilder builder;
    auto r = builder.initRoot<schema::Refill>();
    r.setA(1);
    r.setB(2.5);
    r.setC(3);
    r.setD(4);
    r.setE(true);
    r.setF(6);
    EXPECT_EQ(decode("Refill", builder), R"({"a":1,"b":2.5,"c":3,"d":4,"e":true,"f":6})");
  }
  {
    capnp::MallocMessageBuilder builder;
    auto w = builder.initRoot<schema::Widths>();
    w.setA(0.25F);
    w.setB(-2);
    w.setC(3);
    w.setD(-4);
    w.setE(5);
    EXPECT_EQ(decode("Widths", builder), R"({"a":0.25,"b":-2,"c":3,"d":-4,"e":5})");
  }
  {
    capnp::MallocMessageBuilder builder;
    auto b = builder.initRoot<schema::NineBools>();
    b.setB1(true);
    b.setB8(true);
    EXPECT_EQ(decode("NineBools", builder),
              R"({"b0":false,"b1":true,"b2":false,"b3":false,"b4":false,"b5":false,"b6":false,"b7":false,"b8":true})");
  }
}

}  // namespace
}  // namespace kyr::core::bridge
