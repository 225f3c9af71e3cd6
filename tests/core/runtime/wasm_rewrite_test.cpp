// The guest rewrite: decoding of function bodies, fuel charged per instruction, and
// guests that still compute the same after rewriting.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "wasm_test_support.hpp"
#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_code.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"

namespace kyr::core::runtime::wasm {
namespace {

using testing::fixture_bytes;
using testing::on_thread;

std::shared_ptr<WasmEngine> engine_with(bool fuel) {
  WasmSecurityConfig config;
  config.fuel_metering = fuel;
  auto engine = WasmEngine::create(config);
  EXPECT_TRUE(engine.has_value());
  return engine ? *engine : nullptr;
}

// One instance of a fixture on its engine thread.
class Guest {
 public:
  Guest(const std::string& fixture, bool fuel) : engine_(engine_with(fuel)) {
    auto compiled = engine_->compile(fixture_bytes(fixture));
    EXPECT_TRUE(compiled.has_value()) << compiled.error().to_string();
    if (!compiled) return;
    thread_ = &engine_->next_thread();
    instance_ = on_thread(*thread_, [&]() -> WasmInstancePtr {
      WasmStoreState state{ModuleId{"rewrite", "1.0.0", "a"}, std::nullopt, std::nullopt,
                           WasmResourceLimiter(64ULL << 20), WasmCapabilities{}, std::nullopt, nullptr};
      auto instance = WasmInstance::create(*thread_, *compiled, std::move(state));
      EXPECT_TRUE(instance.has_value()) << instance.error().to_string();
      return instance ? std::move(*instance) : nullptr;
    });
  }

  [[nodiscard]] bool ok() const { return instance_ != nullptr; }

  Result<std::int32_t> call(std::string_view name, std::vector<std::int32_t> args) {
    return on_thread(*thread_, [&]() -> Result<std::int32_t> {
      auto r = instance_->call(name, args, std::chrono::seconds(30), false);
      if (!r) return fail(r.error());
      return r->empty() ? 0 : r->front().i32;
    });
  }
  bool set_fuel(std::int64_t fuel) {
    return on_thread(*thread_, [&] { return instance_->set_fuel(fuel); });
  }
  std::optional<std::int64_t> fuel() {
    return on_thread(*thread_, [&] { return instance_->fuel(); });
  }

 private:
  std::shared_ptr<WasmEngine> engine_;
  EngineThread* thread_ = nullptr;
  WasmInstancePtr instance_;
};

TEST(GuestRewrite, GuestsComputeTheSameWithAndWithoutFuel) {
  struct Case {
    std::string name;
    std::vector<std::int32_t> args;
    std::int32_t expected;
  };
  // In order: the growth cases depend on the ones before.
  const std::vector<Case> cases = {
      {"block_params", {10, 3}, 7},
      {"br_table", {0}, 10},
      {"br_table", {1}, 20},
      {"br_table", {2}, 30},
      {"br_table", {99}, 30},
      {"if_params", {3}, 6},
      {"if_params", {4}, 10},
      {"fib", {15}, 610},
      {"dead_code", {42}, 42},
      {"simd", {77}, 77},
      {"bulk", {9}, 1008},
      {"grow_in_block", {1}, 101},   // 1 page -> 2
      {"grow_in_block", {10}, 99},   // past the guest's maximum of 4: -1
      {"grow_in_block", {0}, 102},
      {"straight", {}, 3},
      {"count", {5}, 5},
      {"arms", {0}, 2},
      {"arms", {7}, 1},
      {"power", {10}, 1024},
      {"fib_sum", {10}, 143},
      {"via_table", {}, 21},
  };
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    Guest guest("shapes", fuel);
    ASSERT_TRUE(guest.ok());
    EXPECT_EQ(guest.set_fuel(std::int64_t{1} << 40), fuel);
    for (const auto& c : cases) {
      auto r = guest.call(c.name, c.args);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST(GuestRewrite, FuelIsChargedAheadForTheLongestPath) {
  // One unit per instruction, charged before it runs: at entry the longest path outside
  // the loops, at a loop's header the longest iteration, so a shorter path pays for the
  // longer (a branch lands after its block's end; an else arm skips the else). The
  // figures count the instructions of each path in the fixture.
  Guest guest("shapes", true);
  ASSERT_TRUE(guest.ok());
  struct Case {
    std::string name;
    std::vector<std::int32_t> args;
    std::int64_t charged;
  };
  // fib: 15 per call, on either arm; fib(k) makes 1, 1, 3, 5 calls for k = 0..3.
  const std::vector<Case> cases = {
      // const, const, add, end.
      {"straight", {}, 4},
      // Entry: block, loop, and after the loop local.get, end: 4. An iteration: the test
      // (4) and the body (5); the header is entered n + 1 times, the last time leaving
      // after the test, 5 fewer than charged.
      {"count", {0}, 4 + 9},
      {"count", {10}, 4 + 9 * 11},
      {"count", {1000}, 4 + 9 * 1001},
      // local.get, if, then the else arm (6) and the end: 9, for the then arm (5) too.
      {"arms", {0}, 9},
      {"arms", {1}, 9},
      // Entry 6; an iteration 11 with the call, plus $twice's local.get, const, shl, end
      // charged at the call, which $twice does not charge again.
      {"power", {0}, 6 + 15},
      {"power", {3}, 6 + 15 * 4},
      // Entry 4, an iteration 13, and fib's own charges: the counter goes from the loop's
      // local to the global and back around each call.
      {"fib", {0}, 15},
      {"fib", {3}, 15 * 5},
      {"fib_sum", {3}, 4 + 13 * 4 + 15 * (5 + 3 + 1)},
      // const, call_indirect, end; the leaf in the table charges its const, end itself.
      {"via_table", {}, 3 + 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(guest.set_fuel(100000));
    ASSERT_TRUE(guest.call(c.name, c.args).has_value()) << c.name;
    EXPECT_EQ(guest.fuel(), 100000 - c.charged) << c.name << " " << (c.args.empty() ? -1 : c.args[0]);
  }
  // Exactly enough fuel is enough; one unit less stops the call before the iteration it
  // cannot pay for, and the counter reads below zero.
  ASSERT_TRUE(guest.set_fuel(4 + 9 * 11));
  ASSERT_TRUE(guest.call("count", {10}).has_value());
  EXPECT_EQ(guest.fuel(), 0);
  ASSERT_TRUE(guest.set_fuel(4 + 9 * 11 - 1));
  EXPECT_FALSE(guest.call("count", {10}).has_value());
  EXPECT_EQ(guest.fuel(), -1);
}

TEST(GuestRewrite, ExhaustedFuelTrapsAndTheInstanceStaysUsable) {
  Guest guest("shapes", true);
  ASSERT_TRUE(guest.ok());
  ASSERT_TRUE(guest.set_fuel(50));
  auto exhausted = guest.call("count", {10});
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_NE(exhausted.error().text().find("\n  Error: all fuel consumed by WebAssembly\n"), std::string::npos)
      << exhausted.error().text();
  EXPECT_LT(guest.fuel().value_or(0), 0);
  // Deep recursion runs out too, at a function entry.
  ASSERT_TRUE(guest.set_fuel(1000));
  EXPECT_FALSE(guest.call("fib", {25}).has_value());

  ASSERT_TRUE(guest.set_fuel(1000));
  auto again = guest.call("straight", {});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, 3);
  EXPECT_EQ(guest.fuel(), 996);
}

TEST(GuestRewrite, AStartFunctionRunsAtInstantiation) {
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    Guest guest("start", fuel);
    ASSERT_TRUE(guest.ok());
    EXPECT_EQ(guest.set_fuel(1000), fuel);
    auto value = guest.call("value", {});
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(*value, 42);
  }
}

TEST(GuestRewrite, ModulesOfEveryLayoutCompileRewritten) {
  // No section to extend, imported globals before the host's, a vector constant among
  // the globals, and a guest taking the host's name.
  for (bool fuel : {false, true}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    auto engine = engine_with(fuel);
    for (const std::string fixture : {"bare", "imported_global", "simd_global", "shapes", "grow"}) {
      auto compiled = engine->compile(fixture_bytes(fixture));
      EXPECT_TRUE(compiled.has_value()) << fixture << ": " << compiled.error().to_string();
    }
    auto reserved = engine->compile(fixture_bytes("reserved_export"));
    if (fuel) {
      ASSERT_FALSE(reserved.has_value());
      EXPECT_EQ(reserved.error().text(),
                "Failed to compile WASM module: the module exports the name __kyr_fuel, which the host reserves");
    } else {
      EXPECT_TRUE(reserved.has_value());
    }
  }
}

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(GuestRewrite, TheNameSectionStaysAndOffsetSectionsGo) {
  auto bytes = fixture_bytes("shapes");
  ASSERT_FALSE(bytes.empty());
  // "name" naming function 0 "swap", then a section that points into the code.
  const std::vector<std::uint8_t> names = {0x00, 0x0E, 0x04, 'n', 'a', 'm', 'e', 0x01, 0x07,
                                           0x01, 0x00, 0x04, 's', 'w', 'a', 'p'};
  const std::string map_name = "sourceMappingURL";
  std::vector<std::uint8_t> map = {0x00, static_cast<std::uint8_t>(1 + map_name.size() + 2),
                                   static_cast<std::uint8_t>(map_name.size())};
  map.insert(map.end(), map_name.begin(), map_name.end());
  map.insert(map.end(), {0x01, 'x'});
  bytes.insert(bytes.end(), names.begin(), names.end());
  bytes.insert(bytes.end(), map.begin(), map.end());

  auto rewritten = instrument_guest(bytes, GuestRewrite{.fuel = true, .growth_log = true});
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_TRUE(std::equal(names.begin(), names.end(), rewritten->end() - static_cast<std::ptrdiff_t>(names.size())));
  EXPECT_FALSE(contains(*rewritten, map_name));
  EXPECT_TRUE(engine_with(true)->compile(bytes).has_value());
}

TEST(GuestRewrite, TruncatedAndCorruptedModulesEndCleanly) {
  // Under the sanitizers a read past the input fails this test; the outcome itself may be
  // a refusal or, where the damage leaves something readable, a rewrite that the engine's
  // validation judges.
  const auto original = fixture_bytes("shapes");
  ASSERT_FALSE(original.empty());
  auto run = [](std::span<const std::uint8_t> bytes) {
    (void)read_wasm_binary(bytes);
    (void)instrument_guest(bytes, GuestRewrite{.fuel = true, .growth_log = true});
  };
  for (std::size_t n = 0; n < original.size(); ++n) run(std::span(original).first(n));
  for (std::size_t i = 8; i < original.size(); ++i) {
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x0B}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
      auto bytes = original;
      bytes[i] = v;
      run(bytes);
    }
  }
}

TEST(ModuleLayout, SectionsOutOfPlaceOrOverrunAreRefused) {
  const std::vector<std::uint8_t> header = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  const std::vector<std::uint8_t> type_section = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00};  // one () -> ()
  const std::vector<std::uint8_t> memory_section = {0x05, 0x03, 0x01, 0x00, 0x01};
  auto module = [&](std::initializer_list<std::vector<std::uint8_t>> sections) {
    auto out = header;
    for (const auto& s : sections) out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"in order", module({type_section, memory_section}), ""},
      {"custom sections anywhere", module({{0x00, 0x02, 0x01, 'x'}, type_section, {0x00, 0x01, 0x00}}), ""},
      {"out of order", module({memory_section, type_section}), "malformed WebAssembly binary"},
      {"twice", module({type_section, type_section}), "malformed WebAssembly binary"},
      {"unknown id", module({{0x1F, 0x00}}), "malformed WebAssembly binary"},
      {"bytes after the entries", module({{0x05, 0x04, 0x01, 0x00, 0x01, 0x00}}), "malformed WebAssembly binary"},
      {"exception tags", module({{0x0D, 0x01, 0x00}}), "exception handling support is disabled"},
  };
  for (const auto& c : cases) {
    auto info = read_wasm_binary(c.bytes);
    if (c.reason.empty()) {
      EXPECT_TRUE(info.has_value()) << c.name << ": " << info.error();
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error(), c.reason) << c.name;
    }
  }
}

// A module with one of everything the bodies below may name.
const std::uint8_t kOneMutableGlobal[] = {1};
const CodeContext kContext{.types = 1,
                           .functions = 1,
                           .global_mutable = kOneMutableGlobal,
                           .tables = 1,
                           .memories = 1,
                           .data_count = 1,
                           .elem_segments = 1};

using Bytes = std::vector<std::uint8_t>;

Bytes section(std::uint8_t id, Bytes contents) {
  Bytes out = {id, static_cast<std::uint8_t>(contents.size())};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// The sections given, and one function () -> () whose body (local declarations first)
// is `body`.
Bytes module_with(std::initializer_list<Bytes> declarations, const Bytes& body) {
  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  auto add = [&](const Bytes& s) { out.insert(out.end(), s.begin(), s.end()); };
  add(section(1, {0x01, 0x60, 0x00, 0x00}));
  add(section(3, {0x01, 0x00}));
  // Sections in their order: table, memory, global, export, start, elem, data count.
  for (const auto& d : declarations) add(d);
  Bytes code = {0x01, static_cast<std::uint8_t>(body.size())};
  code.insert(code.end(), body.begin(), body.end());
  add(section(10, code));
  return out;
}

TEST(GuestRewrite, ModulesNamingWhatTheyLackAreRefused) {
  // Each names a global, function, type, local, table, memory, segment, lane or label that
  // the module lacks; the host's rewrite adds globals and locals, and must not give such
  // an index a meaning (the counter is the global after the guest's own).
  const Bytes table = section(4, {0x01, 0x70, 0x00, 0x01});
  const Bytes memory = section(5, {0x01, 0x00, 0x01});
  const Bytes mutable_i64 = section(6, {0x01, 0x7E, 0x01, 0x42, 0x00, 0x0B});
  const Bytes immutable_i32 = section(6, {0x01, 0x7F, 0x00, 0x41, 0x00, 0x0B});
  Bytes extract_lane_4 = {0x00, 0xFD, 0x0C};
  extract_lane_4.insert(extract_lane_4.end(), 16, 0x00);
  extract_lane_4.insert(extract_lane_4.end(), {0xFD, 0x1B, 0x04, 0x1A, 0x0B});
  const std::string body = "invalid function body: ";
  const std::string module = "invalid WebAssembly module: ";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"global.get of the guest's own global", module_with({mutable_i64}, {0x00, 0x23, 0x00, 0x1A, 0x0B}), ""},
      {"global.get of the next global", module_with({mutable_i64}, {0x00, 0x23, 0x01, 0x1A, 0x0B}),
       body + "global index out of range"},
      {"global.set without globals", module_with({}, {0x00, 0x42, 0x07, 0x24, 0x00, 0x0B}),
       body + "global index out of range"},
      {"global.set of an immutable global", module_with({immutable_i32}, {0x00, 0x41, 0x07, 0x24, 0x00, 0x0B}),
       body + "global is immutable"},
      {"global initialised from the next global", module_with({section(6, {0x01, 0x7E, 0x00, 0x23, 0x01, 0x0B})}, {0x00, 0x0B}),
       module + "global index out of range"},
      {"call past the last function", module_with({}, {0x00, 0x10, 0x01, 0x0B}), body + "function index out of range"},
      {"export past the last function", module_with({section(7, {0x01, 0x01, 'f', 0x00, 0x01})}, {0x00, 0x0B}),
       module + "function index out of range"},
      {"start past the last function", module_with({section(8, {0x01})}, {0x00, 0x0B}),
       module + "function index out of range"},
      {"call_indirect of a missing type", module_with({table}, {0x00, 0x41, 0x00, 0x11, 0x01, 0x00, 0x0B}),
       body + "type index out of range"},
      {"block of a missing type", module_with({}, {0x00, 0x02, 0x01, 0x0B, 0x0B}), body + "type index out of range"},
      {"local past the declared ones", module_with({}, {0x01, 0x01, 0x7F, 0x20, 0x01, 0x1A, 0x0B}),
       body + "local index out of range"},
      {"the local the growth log adds",
       module_with({memory}, {0x01, 0x01, 0x7F, 0x41, 0x01, 0x40, 0x00, 0x1A, 0x20, 0x01, 0x1A, 0x0B}),
       body + "local index out of range"},
      {"call_indirect without a table", module_with({}, {0x00, 0x41, 0x00, 0x11, 0x00, 0x00, 0x0B}),
       body + "table index out of range"},
      {"elem.drop of a missing segment", module_with({table}, {0x00, 0xFC, 0x0D, 0x00, 0x0B}),
       body + "element segment index out of range"},
      {"load without a memory", module_with({}, {0x00, 0x41, 0x00, 0x28, 0x02, 0x00, 0x1A, 0x0B}),
       body + "memory index out of range"},
      {"memory.grow without a memory", module_with({}, {0x00, 0x41, 0x01, 0x40, 0x00, 0x1A, 0x0B}),
       body + "memory index out of range"},
      {"memory past the engine's largest", module_with({section(5, {0x01, 0x01, 0x00, 0x81, 0x80, 0x04})}, {0x00, 0x0B}),
       module + "memory size out of range"},
      {"data.drop without a data count", module_with({memory}, {0x00, 0xFC, 0x09, 0x00, 0x0B}),
       body + "data count section required"},
      {"branch past the function", module_with({}, {0x00, 0x0C, 0x01, 0x0B}), body + "branch depth out of range"},
      {"br_table target past the function", module_with({}, {0x00, 0x41, 0x00, 0x0E, 0x01, 0x05, 0x00, 0x0B}),
       body + "branch depth out of range"},
      {"lane past the vector", module_with({}, extract_lane_4), body + "lane index out of range"},
  };
  for (bool fuel : {true, false}) {
    SCOPED_TRACE(fuel ? "fuel on" : "fuel off");
    auto engine = engine_with(fuel);
    for (const auto& c : cases) {
      auto compiled = engine->compile(c.bytes);
      auto rewritten = instrument_guest(c.bytes, GuestRewrite{.fuel = true, .growth_log = true});
      if (c.reason.empty()) {
        EXPECT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().to_string();
        EXPECT_TRUE(rewritten.has_value()) << c.name;
        continue;
      }
      ASSERT_FALSE(compiled.has_value()) << c.name;
      EXPECT_EQ(compiled.error().text(), "Failed to compile WASM module: " + c.reason) << c.name;
      ASSERT_FALSE(rewritten.has_value()) << c.name;
      EXPECT_EQ(rewritten.error(), c.reason) << c.name;
    }
  }
}

std::vector<std::uint8_t> deep_nesting() {
  std::vector<std::uint8_t> body = {0x00};
  for (int i = 0; i < 200000; ++i) {
    body.push_back(0x02);
    body.push_back(0x40);
  }
  return body;
}

TEST(FunctionBodies, HostileAndRefusedBodiesEndInAReason) {
  using K = CodeError::Kind;
  struct Case {
    std::string what;
    std::vector<std::uint8_t> body;
    K kind;
    std::string reason;
  };
  const std::string ref = "reference types support is disabled";
  const std::vector<Case> cases = {
      {"empty body", {}, K::Malformed, "unexpected end"},
      {"truncated i32.const", {0x00, 0x41}, K::Malformed, "unexpected end"},
      {"overlong signed LEB", {0x00, 0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x1A, 0x0B}, K::Malformed,
       "integer representation too long"},
      {"index above 32 bits", {0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x1A, 0x0B}, K::Malformed, "integer too large"},
      {"br_table with a huge count",
       {0x00, 0x02, 0x40, 0x41, 0x00, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x01, 0x00, 0x01},
       K::Malformed,
       "unexpected end"},
      {"huge local count", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x0B}, K::Malformed, "too many locals"},
      {"huge local group count", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x7F}, K::Malformed, "unexpected end"},
      {"no final end", {0x00, 0x01}, K::Malformed, "unexpected end"},
      {"bytes after the end", {0x00, 0x0B, 0x01}, K::Malformed, "bytes after the end of the function"},
      {"else without if", {0x00, 0x02, 0x40, 0x05, 0x0B, 0x0B}, K::Malformed, "else without if"},
      {"branch too deep", {0x00, 0x0C, 0x01, 0x0B}, K::Invalid, "branch depth out of range"},
      {"unknown opcode", {0x00, 0x27, 0x0B}, K::Malformed, "unknown opcode 0x27"},
      {"unknown 0xfc opcode", {0x00, 0xFC, 0x20, 0x0B}, K::Malformed, "unknown opcode 0xfc 32"},
      {"reserved SIMD opcode", {0x00, 0xFD, 0x9A, 0x01, 0x0B}, K::Malformed, "unknown SIMD opcode 154"},
      {"truncated v128.const", {0x00, 0xFD, 0x0C, 1, 2, 3}, K::Malformed, "unexpected end"},
      {"block type index out of range", {0x00, 0x02, 0x05, 0x0B, 0x0B}, K::Invalid, "type index out of range"},
      {"nesting without ends", deep_nesting(), K::Malformed, "unexpected end"},
      {"ref.null", {0x00, 0xD0, 0x70, 0x1A, 0x0B}, K::Refused, ref},
      {"ref.func", {0x00, 0xD2, 0x00, 0x1A, 0x0B}, K::Refused, ref},
      {"typed select", {0x00, 0x41, 0, 0x41, 0, 0x41, 0, 0x1C, 0x01, 0x7F, 0x1A, 0x0B}, K::Refused, ref},
      {"table.get", {0x00, 0x41, 0x00, 0x25, 0x00, 0x1A, 0x0B}, K::Refused, ref},
      {"table.size", {0x00, 0xFC, 0x10, 0x00, 0x1A, 0x0B}, K::Refused, ref},
      {"call_indirect on table 1", {0x00, 0x41, 0, 0x11, 0x00, 0x01, 0x0B}, K::Refused, ref},
      {"table.copy from table 1", {0x00, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0E, 0x00, 0x01, 0x0B}, K::Refused, ref},
      {"externref local", {0x01, 0x01, 0x6F, 0x0B}, K::Refused, ref},
      {"funcref block type", {0x00, 0x02, 0x70, 0xD0, 0x70, 0x0B, 0x1A, 0x0B}, K::Refused, ref},
      {"memory.grow of memory 1", {0x00, 0x41, 0x01, 0x40, 0x01, 0x1A, 0x0B}, K::Refused,
       "multi-memory support is disabled"},
      {"load from memory 1", {0x00, 0x41, 0x00, 0x28, 0x42, 0x01, 0x00, 0x1A, 0x0B}, K::Refused,
       "multi-memory support is disabled"},
      {"atomics", {0x00, 0x41, 0x00, 0xFE, 0x10, 0x02, 0x00, 0x1A, 0x0B}, K::Refused, "threads support is disabled"},
      {"return_call", {0x00, 0x12, 0x00, 0x0B}, K::Refused, "tail calls support is disabled"},
      {"try", {0x00, 0x06, 0x40, 0x0B, 0x0B}, K::Refused, "exception handling support is disabled"},
  };
  for (const auto& c : cases) {
    auto r = check_function_body(c.body, kContext, 0);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().reason(), c.reason) << c.what;
  }
  EXPECT_EQ(check_function_body(std::vector<std::uint8_t>{0x00, 0x27, 0x0B}, kContext, 0).error().to_string(),
            "malformed function body: unknown opcode 0x27");
}

TEST(FunctionBodies, EveryImmediateFormIsStepped) {
  // Each body is valid and ends exactly at its final end only if every immediate before
  // it was read with its true length.
  struct Case {
    std::string what;
    std::vector<std::uint8_t> body;
    std::size_t grow_sites;
  };
  const std::vector<Case> cases = {
      {"i64.const with a 10-byte LEB", {0x00, 0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F, 0x1A, 0x0B}, 0},
      {"f32 and f64 constants", {0x00, 0x43, 0x0B, 0x0B, 0x0B, 0x0B, 0x1A, 0x44, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x1A, 0x0B}, 0},
      {"v128.const and shuffle",
       {0x00, 0xFD, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B,
        0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xFD, 0x0D, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B,
        0x1A, 0x0B},
       0},
      {"lane load and extract",
       {0x00, 0x41, 0x00, 0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0x54, 0x00, 0x00, 0x0B,
        0xFD, 0x15, 0x0B, 0x1A, 0x0B},
       0},
      {"SIMD opcode with a two-byte LEB", {0x00, 0x41, 0x00, 0xFD, 0x11, 0xFD, 0x8E, 0x01, 0x1A, 0x0B}, 0},
      {"bulk memory", {0x00, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0A, 0x00, 0x00, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0B,
                       0x00, 0xFC, 0x09, 0x00, 0x0B},
       0},
      {"multi-value block type", {0x00, 0x02, 0x00, 0x0B, 0x0B}, 0},
      {"br_table and nested ifs",
       {0x00, 0x02, 0x40, 0x41, 0x01, 0x04, 0x40, 0x41, 0x00, 0x0E, 0x02, 0x00, 0x01, 0x01, 0x05, 0x0B, 0x0B, 0x0B}, 0},
      {"two memory.grow", {0x00, 0x41, 0x01, 0x40, 0x00, 0x1A, 0x41, 0x01, 0x40, 0x00, 0x1A, 0x0B}, 2},
  };
  for (const auto& c : cases) {
    auto r = check_function_body(c.body, kContext, 1);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r->memory_grow_sites, c.grow_sites) << c.what;
  }
}

TEST(FunctionBodies, StraightLineChecksHoldInsideABodyAsAtItsEnd) {
  // Straight-line instructions deep inside a body take a shorter road than those near its
  // end: each snippet must be judged alike in both places. One declared i32 local; the
  // second global is immutable.
  const std::uint8_t globals[] = {1, 0};
  const CodeContext with_memory{.types = 1, .functions = 1, .global_mutable = globals, .tables = 1, .memories = 1};
  const CodeContext no_memory{.types = 1, .functions = 1, .global_mutable = globals, .tables = 1, .memories = 0};
  struct Case {
    std::string what;
    Bytes snippet;
    const CodeContext* context;
    std::string error;  // CodeError::to_string(); empty: accepted
  };
  const std::string invalid = "invalid function body: ";
  const std::vector<Case> cases = {
      {"numeric operators, nop, drop, select",
       {0x41, 0x01, 0x41, 0x02, 0x6A, 0x01, 0x41, 0x03, 0x41, 0x04, 0x1B, 0x1A}, &with_memory, ""},
      {"local.get, set and tee of the declared local", {0x20, 0x00, 0x21, 0x00, 0x41, 0x00, 0x22, 0x00, 0x1A}, &with_memory, ""},
      {"local.get past the declared local", {0x20, 0x01, 0x1A}, &with_memory, invalid + "local index out of range"},
      {"local.tee past the declared local", {0x41, 0x00, 0x22, 0x01, 0x1A}, &with_memory, invalid + "local index out of range"},
      {"global.get and set of the mutable global", {0x23, 0x00, 0x24, 0x00}, &with_memory, ""},
      {"global.get past the globals", {0x23, 0x02, 0x1A}, &with_memory, invalid + "global index out of range"},
      {"global.set of the immutable global", {0x41, 0x00, 0x24, 0x01}, &with_memory, invalid + "global is immutable"},
      {"local.get with a two-byte index past the declared local", {0x20, 0x80, 0x01, 0x1A}, &with_memory,
       invalid + "local index out of range"},
      {"global.get with a two-byte index past the globals", {0x23, 0x82, 0x00, 0x1A}, &with_memory,
       invalid + "global index out of range"},
      {"global.set with a two-byte index of the immutable global", {0x41, 0x00, 0x24, 0x81, 0x00}, &with_memory,
       invalid + "global is immutable"},
      {"constants of one, two and more bytes",
       {0x41, 0x7F, 0x1A, 0x42, 0x3F, 0x1A, 0x41, 0x80, 0x01, 0x1A, 0x42, 0xFF, 0x7F, 0x1A, 0x41, 0x80, 0x80, 0x01, 0x1A},
       &with_memory, ""},
      {"overlong constant", {0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x1A}, &with_memory,
       "malformed function body: integer representation too long"},
      {"load and store", {0x41, 0x00, 0x41, 0x00, 0x28, 0x02, 0x00, 0x36, 0x02, 0x04}, &with_memory, ""},
      {"load without a memory", {0x41, 0x00, 0x28, 0x02, 0x00, 0x1A}, &no_memory, invalid + "memory index out of range"},
      {"load from memory 1", {0x41, 0x00, 0x28, 0x42, 0x01, 0x00, 0x1A}, &with_memory, "multi-memory support is disabled"},
      {"load with a two-byte and a three-byte offset",
       {0x41, 0x00, 0x28, 0x02, 0x80, 0x01, 0x1A, 0x41, 0x00, 0x28, 0x02, 0x80, 0x80, 0x01, 0x1A}, &with_memory, ""},
      {"two-byte alignment", {0x41, 0x00, 0x28, 0x82, 0x00, 0x00, 0x1A}, &with_memory, ""},
      {"opcode past the numeric ones", {0x41, 0x00, 0xC5}, &with_memory, "malformed function body: unknown opcode 0xc5"},
  };
  for (const auto& c : cases) {
    for (const std::size_t padding : {0, 8}) {
      Bytes body = {0x01, 0x01, 0x7F};
      body.insert(body.end(), c.snippet.begin(), c.snippet.end());
      body.insert(body.end(), padding, 0x01);
      body.push_back(0x0B);
      auto r = check_function_body(body, *c.context, 0);
      const std::string got = r ? "" : r.error().to_string();
      EXPECT_EQ(got, c.error) << c.what << ", " << padding << " nops after";
    }
  }
}

TEST(FunctionBodies, AControlFlowListingWeighsTheStraightLineCode) {
  // i32.const, i32.const, i32.add | if | nop, i32.const, drop | end | end: the straight-line
  // instructions count towards the listed one that follows them.
  const Bytes body = {0x00, 0x41, 0x01, 0x41, 0x02, 0x6A, 0x04, 0x40, 0x01, 0x41, 0x00, 0x1A, 0x0B, 0x0B};
  CodeDecoder decoder(body, kContext, 0);
  ASSERT_TRUE(decoder.read_locals().has_value());
  std::vector<Instruction> listed;
  ASSERT_TRUE(decoder.rest_control_flow(listed).has_value());
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0].opcode, opcode::kIf);
  EXPECT_EQ(listed[0].weight, 4U);
  EXPECT_EQ(listed[0].start, 6U);
  EXPECT_EQ(listed[1].opcode, opcode::kEnd);
  EXPECT_EQ(listed[1].weight, 4U);
  EXPECT_FALSE(listed[1].closes_function);
  EXPECT_EQ(listed[2].weight, 1U);
  EXPECT_TRUE(listed[2].closes_function);
}

TEST(FunctionBodies, LebIntegersOfOneAndSeveralBytesRead) {
  // One-byte values take a shorter road than longer ones; both must agree with the format.
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> unsigned_value;  // none: refused as a 32-bit index
    std::int64_t signed_value;                     // as a 64-bit immediate
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, 0},
      {{0x3F}, 63, 63},
      {{0x40}, 64, -64},
      {{0x7F}, 127, -1},
      {{0x80, 0x01}, 128, 128},
      {{0x80, 0x7F}, 16256, -128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 0xFFFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, std::nullopt, 0x1FFFFFFFF},
      {{0x81, 0x00}, 1, 1},
  };
  for (const auto& c : cases) {
    WasmReader u(c.bytes, 0, c.bytes.size());
    if (c.unsigned_value) {
      EXPECT_EQ(u.uleb(), *c.unsigned_value) << ::testing::PrintToString(c.bytes);
      EXPECT_TRUE(u.done());
    } else {
      EXPECT_THROW((void)u.uleb(), WasmReadError) << ::testing::PrintToString(c.bytes);
    }
    WasmReader s(c.bytes, 0, c.bytes.size());
    EXPECT_EQ(s.sleb(64), c.signed_value) << ::testing::PrintToString(c.bytes);
    EXPECT_TRUE(s.done());
  }
  // A read at the end of its range fails whatever byte follows.
  const Bytes one = {0x05, 0x06};
  WasmReader r(one, 1, 1);
  EXPECT_THROW((void)r.uleb(), WasmReadError);
  EXPECT_THROW((void)r.sleb(32), WasmReadError);
}

TEST(GuestRewrite, BodiesWithNothingToAddKeepTheirInstructions) {
  // A function the rewrite adds nothing to (a leaf under fuel, no memory.grow to log) is
  // copied whole; only the count of its local groups is written anew, in its shortest form.
  // Body: one group (count 1 padded to two bytes) of one i32, then local.get 0, drop, end.
  const Bytes body = {0x81, 0x00, 0x01, 0x7F, 0x20, 0x00, 0x1A, 0x0B};
  const Bytes expected = {0x01, 0x01, 0x7F, 0x20, 0x00, 0x1A, 0x0B};
  const Bytes memory = section(5, {0x01, 0x00, 0x01});
  for (const GuestRewrite& rewrite : {GuestRewrite{.fuel = true}, GuestRewrite{.growth_log = true},
                                      GuestRewrite{.fuel = true, .growth_log = true}}) {
    SCOPED_TRACE(::testing::Message() << "fuel " << rewrite.fuel << ", growth log " << rewrite.growth_log);
    const Bytes bytes = module_with({memory}, body);
    auto rewritten = instrument_guest(bytes, rewrite);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
    std::optional<Bytes> code;
    for (const WasmSection& s : read_sections(*rewritten)) {
      if (s.id == 10) {
        code = Bytes(rewritten->begin() + static_cast<std::ptrdiff_t>(s.body),
                     rewritten->begin() + static_cast<std::ptrdiff_t>(s.end));
      }
    }
    ASSERT_TRUE(code.has_value());
    Bytes one_body = {0x01, static_cast<std::uint8_t>(expected.size())};
    one_body.insert(one_body.end(), expected.begin(), expected.end());
    EXPECT_EQ(*code, one_body);
    EXPECT_TRUE(engine_with(rewrite.fuel)->compile(bytes).has_value());
  }
}

// Body of function `i` of the modules below: a loop branched back to and a call (so the
// rewrite charges it), told apart by its `i32.const i`.
Bytes numbered_body(std::uint32_t i) {
  Bytes b = {0x01, 0x01, 0x7F, 0x41};
  put_sleb(b, i);
  b.insert(b.end(), {0x1A, 0x03, 0x40, 0x20, 0x00, 0x41, 0x01, 0x6A, 0x21, 0x00, 0x20, 0x00, 0x41, 0x0A, 0x48, 0x0D,
                     0x00, 0x0B, 0x10, 0x00, 0x0B});
  return b;
}

// Functions () -> () with the bodies given, `between` (id, contents) after the function
// section; the code section last, cut to `code_bytes` when given.
Bytes module_of(const std::vector<Bytes>& bodies, std::optional<std::size_t> code_bytes = std::nullopt,
                const std::vector<std::pair<std::uint8_t, Bytes>>& between = {}) {
  Bytes out(std::begin(kWasmMagic), std::end(kWasmMagic));
  put_section(out, 1, {0x01, 0x60, 0x00, 0x00});
  Bytes functions;
  put_uleb(functions, bodies.size());
  functions.insert(functions.end(), bodies.size(), 0x00);
  put_section(out, 3, functions);
  for (const auto& [id, contents] : between) put_section(out, id, contents);
  Bytes code;
  put_uleb(code, bodies.size());
  for (const auto& b : bodies) {
    put_uleb(code, b.size());
    code.insert(code.end(), b.begin(), b.end());
  }
  if (code_bytes) code.resize(*code_bytes);
  put_section(out, 10, code);
  return out;
}

// The bodies of a rewritten module's code section.
std::vector<Bytes> code_bodies(const Bytes& module) {
  std::vector<Bytes> out;
  for (const WasmSection& s : read_sections(module)) {
    if (s.id != 10) continue;
    WasmReader r(module, s.body, s.end);
    for (auto n = r.uleb(); n > 0; --n) {
      const auto size = static_cast<std::size_t>(r.uleb());
      const std::size_t start = r.pos();
      r.skip(size);
      out.emplace_back(module.begin() + static_cast<std::ptrdiff_t>(start),
                       module.begin() + static_cast<std::ptrdiff_t>(start + size));
    }
  }
  return out;
}

TEST(GuestRewrite, LargeModulesAreReadAndRewrittenAsSmallOnesAre) {
  // Past a few hundred KiB of code the bodies are worked on several threads: each body's
  // rewrite, their order, and which fault is reported must not change with that.
  constexpr std::uint32_t kCount = 40000;
  std::vector<Bytes> bodies;
  for (std::uint32_t i = 0; i < kCount; ++i) bodies.push_back(numbered_body(i));
  const Bytes big = module_of(bodies);
  ASSERT_GT(big.size(), 1024u * 1024);
  const GuestRewrite rewrite{.fuel = true, .growth_log = true};
  auto rewritten = instrument_guest(big, rewrite);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  const auto out = code_bodies(*rewritten);
  ASSERT_EQ(out.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; i += 997) {
    // Function 1 of a module of two has the same body and the same callee.
    auto small = instrument_guest(module_of({numbered_body(0), numbered_body(i)}), rewrite);
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(out[i], code_bodies(*small).at(1)) << "function " << i;
  }
  EXPECT_EQ(out.back(), code_bodies(*instrument_guest(module_of({numbered_body(0), bodies.back()}), rewrite)).at(1));

  // The first fault in module order is the one reported, wherever the others lie.
  Bytes bad_local = numbered_body(7);
  bad_local[bad_local.size() - 17] = 0x05;  // a `local.get 5`
  Bytes bad_opcode = numbered_body(7);
  bad_opcode[bad_opcode.size() - 3] = 0x27;  // no such opcode
  const auto alone = [](const Bytes& body) { return read_wasm_binary(module_of({body})).error(); };
  ASSERT_EQ(alone(bad_local), "invalid function body: local index out of range");
  ASSERT_EQ(alone(bad_opcode), "malformed function body: unknown opcode 0x27");
  struct Case {
    std::vector<std::pair<std::uint32_t, const Bytes*>> faults;
    std::optional<std::size_t> cut;  // the code section ends here
    std::string expected;
  };
  const std::size_t code_size = 3 + kCount * (bodies[0].size() + 1);
  const std::vector<Case> cases = {
      {{{kCount / 2, &bad_local}, {kCount - 10, &bad_opcode}}, std::nullopt, alone(bad_local)},
      {{{kCount / 2, &bad_opcode}, {kCount - 10, &bad_local}}, std::nullopt, alone(bad_opcode)},
      {{{kCount - 10, &bad_local}, {10, &bad_opcode}}, std::nullopt, alone(bad_opcode)},
      {{{kCount - 1, &bad_local}}, std::nullopt, alone(bad_local)},
      // A body past the section's end is found after every body before it was checked.
      {{{kCount / 3, &bad_opcode}}, code_size / 2, alone(bad_opcode)},
      {{}, code_size / 2, read_wasm_binary(module_of({bodies[0], bodies[1]}, 10)).error()},
  };
  for (const auto& c : cases) {
    auto faulty = bodies;
    for (const auto& [at, body] : c.faults) faulty[at] = *body;
    auto read = read_wasm_binary(module_of(faulty, c.cut));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
  }
}

TEST(GuestRewrite, AnyNumberOfThreadsReadsAndRewritesAsOneDoes) {
  // A module of some MiB whose bodies call leaves in other parts of it (charged at the call,
  // by a bound one thread found), grow memory, loop, or have nothing to add; function 4 is
  // exported, so charged itself. One thread is the reference.
  constexpr std::uint32_t kCount = 20000;
  auto body = [](std::uint32_t i) -> Bytes {
    switch (i % 4) {
      case 0: {  // a leaf
        Bytes b = {0x00, 0x41};
        put_sleb(b, i);
        b.push_back(0x1A);
        b.insert(b.end(), 200 + i % 7, 0x01);  // nop
        b.push_back(0x0B);
        return b;
      }
      case 1:
        return numbered_body(i);
      case 2: {  // calls a leaf far away, then grows memory
        Bytes b = {0x00, 0x10};
        put_uleb(b, (i * 7919) % kCount / 4 * 4);
        b.insert(b.end(), {0x41, 0x01, 0x40, 0x00, 0x1A, 0x0B});
        return b;
      }
      default: {  // a br_table out of the function and a block
        Bytes b = {0x00, 0x02, 0x40, 0x41};
        put_sleb(b, i);
        b.insert(b.end(), {0x0E, 0x01, 0x00, 0x01, 0x0B, 0x0B});
        return b;
      }
    }
  };
  std::vector<Bytes> bodies;
  for (std::uint32_t i = 0; i < kCount; ++i) bodies.push_back(body(i));
  const std::vector<std::pair<std::uint8_t, Bytes>> between = {{5, {0x01, 0x00, 0x01}},
                                                               {7, {0x01, 0x01, 'f', 0x00, 0x04}}};
  const Bytes big = module_of(bodies, std::nullopt, between);
  ASSERT_GT(big.size(), 1024u * 1024);
  const auto info = read_wasm_binary(big, 1);
  ASSERT_TRUE(info.has_value()) << info.error();

  const std::vector<std::size_t> threads = {2, 3, 8};
  const std::vector<GuestRewrite> rewrites = {
      {.fuel = true, .growth_log = true}, {.fuel = true}, {.growth_log = true}, {}};
  for (const GuestRewrite& rewrite : rewrites) {
    SCOPED_TRACE(::testing::Message() << "fuel " << rewrite.fuel << ", growth log " << rewrite.growth_log);
    const auto one = instrument_guest(big, *info, rewrite, 1);
    ASSERT_TRUE(one.has_value()) << one.error();
    for (const std::size_t n : threads) {
      const auto many = instrument_guest(big, *info, rewrite, n);
      ASSERT_TRUE(many.has_value()) << many.error();
      EXPECT_TRUE(*many == *one) << n << " threads";
      auto again = read_wasm_binary(big, n);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->defined_bodies.size(), kCount);
      EXPECT_EQ(again->memory_grow_sites, info->memory_grow_sites) << n << " threads";
    }
  }
  EXPECT_TRUE(engine_with(true)->compile(big).has_value());

  // The fault one thread meets first is the one reported, wherever the others lie.
  Bytes bad_local = numbered_body(7);
  bad_local[bad_local.size() - 17] = 0x05;  // a `local.get 5`
  Bytes bad_opcode = numbered_body(7);
  bad_opcode[bad_opcode.size() - 3] = 0x27;  // no such opcode
  const Bytes bad_call = {0x00, 0x10, 0xFF, 0xFF, 0x03, 0x0B};  // a call to a function the module lacks
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, const Bytes*>> faults;
    std::optional<std::size_t> cut;  // the code section ends here
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"second body", {{1, &bad_local}}, std::nullopt, "invalid function body: local index out of range"},
      {"second and last", {{1, &bad_opcode}, {kCount - 1, &bad_local}}, std::nullopt,
       "malformed function body: unknown opcode 0x27"},
      {"later one first in a later part", {{kCount - 3, &bad_local}, {kCount / 2, &bad_call}}, std::nullopt,
       "invalid function body: function index out of range"},
      {"last body", {{kCount - 1, &bad_opcode}}, std::nullopt, "malformed function body: unknown opcode 0x27"},
      {"section cut after a fault", {{kCount / 3, &bad_local}}, big.size() / 2,
       "invalid function body: local index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulty = bodies;
    for (const auto& [at, fault] : c.faults) faulty[at] = *fault;
    const Bytes bytes = module_of(faulty, c.cut, between);
    const auto one = read_wasm_binary(bytes, 1);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), c.expected);
    for (const std::size_t n : threads) {
      const auto many = read_wasm_binary(bytes, n);
      ASSERT_FALSE(many.has_value());
      EXPECT_EQ(many.error(), one.error()) << n << " threads";
    }
  }

  // A fault only the rewrite meets (no room for the locals it adds) is reported as well.
  Bytes full = {0x01};
  put_uleb(full, kMaxFunctionLocals);
  full.insert(full.end(), {0x7F, 0x03, 0x40, 0x0C, 0x00, 0x0B, 0x0B});  // loop br 0 end end
  auto faulty = bodies;
  faulty[kCount / 2 + 1] = full;
  const Bytes bytes = module_of(faulty, std::nullopt, between);
  const auto read = read_wasm_binary(bytes, 1);
  ASSERT_TRUE(read.has_value()) << read.error();
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const auto rewritten = instrument_guest(bytes, *read, GuestRewrite{.fuel = true}, n);
    ASSERT_FALSE(rewritten.has_value()) << n << " threads";
    EXPECT_EQ(rewritten.error(), "malformed function body: too many locals") << n << " threads";
  }
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
