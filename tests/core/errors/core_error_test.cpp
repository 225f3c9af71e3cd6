/*
 * Pins down the exact text that CoreError, the duration formatter and the debug quoting produce.
 * Most tests walk a table of inputs and expected strings with EXPECT checks, so one bad row is
 * reported and the rest still run. CoreError values are built through its factory functions, then
 * read back as display text, debug text, kind number or typed payload. A last group checks that an
 * error stays readable after the value it was copied from is overwritten, also from other threads.
 * The tables share one constant module id and otherwise no state, so the tests can run in any
 * order.
 */
#include "core/errors/core_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/formats/debug_format.hpp"
#include "core/common/duration_format.hpp"

namespace kyr::core {
namespace {

using namespace std::chrono_literals;

const ModuleId kMod{"echo", "1.2.0", "i1"};

// Lets a table row build a SecurityContext inline: the callable changes a default-constructed
// context, and members it leaves alone keep their defaults, which the debug test expects to print
// as None.
template <class F>
SecurityContext context_with(F fill) {
  SecurityContext context;
  fill(context);
  return context;
}

struct DisplayCase {
  CoreError error;
  int index;  // the kind's position in declaration order
  const char* expected;
};

// An error type of some other layer, wrapped by CoreError::Module.
class PluginError {
 public:
  // Supplies the part after "error: " in the display text of a wrapped error; the debug form takes
  // debug_string instead.
  std::string to_string() const { return "plugin exploded"; }
  std::string debug_string() const { return "PluginError"; }
};

TEST(CoreErrorTest, EveryKindDisplaysItsTemplate) {
  // The security row sets an identity and a token, yet its expected text holds neither: display
  // text must not reveal them. The percentages are the overrun relative to the bound, to one
  // decimal: limit 3 and current 4 give 1/3, so 33.3%.
  const DisplayCase cases[] = {
      {CoreError::init("no engine"), 0, "Initialization failed: no engine"},
      {CoreError::configuration("bad key"), 1, "Configuration error: bad key"},
      {CoreError::module_load("no file"), 2, "Module load failed: no file"},
      {CoreError::message_handler("orders.new", kMod, "trap"), 3,
       "Message handler failed: orders.new in echo@1.2.0/i1 - trap"},
      {CoreError::security(kMod, "kv write", context_with([](SecurityContext& c) { c.identity = "secret-id"; c.token = "tok"; })), 4,
       "Security violation in echo@1.2.0/i1: kv write"},
      {CoreError::capability(kMod, "kv.write", {"kv.read", "log"}), 5,
       "Capability violation in echo@1.2.0/i1: requested 'kv.write', declared [\"kv.read\", \"log\"]"},
      {CoreError::capability(kMod, "kv.write", {}), 5,
       "Capability violation in echo@1.2.0/i1: requested 'kv.write', declared []"},
      {CoreError::capability(kMod, "x", {"a\"b", "c\\d"}), 5,
       "Capability violation in echo@1.2.0/i1: requested 'x', declared [\"a\\\"b\", \"c\\\\d\"]"},
      {CoreError::timeout("init", 5s, "x"), 6, "Timeout after 5s during init: x"},
      {CoreError::timeout("call", 1500ms, "guest"), 6, "Timeout after 1.5s during call: guest"},
      {CoreError::service_unavailable("kv", "closed"), 7, "Service 'kv' unavailable: closed"},
      {CoreError::registry("gone"), 8, "Registry error: gone"},
      {CoreError::communication("eof"), 9, "Communication error: eof"},
      {CoreError::no_route("svc"), 10, "No route available: svc"},
      {CoreError::runtime("boom"), 11, "Runtime error: boom"},
      {CoreError::module(kMod, PluginError{}), 12, "Module echo@1.2.0/i1 error: plugin exploded"},
      {CoreError::module(kMod, std::string("plain text")), 12, "Module echo@1.2.0/i1 error: plain text"},
      {CoreError::module(kMod, CoreError::runtime("inner")), 12, "Module echo@1.2.0/i1 error: Runtime error: inner"},
      {CoreError::abi_missing("kyr_module_create", "not exported"), 13,
       "ABI validation failed: Function 'kyr_module_create' missing - not exported"},
      {CoreError::abi_version_mismatch(3, 2), 14,
       "ABI version mismatch: runtime v3 vs module v2 - Module was compiled with incompatible ABI version"},
      {CoreError::abi_size_mismatch("CMessage", 40, 48), 15,
       "ABI struct size mismatch for CMessage: expected 40 bytes, found 48 bytes - Likely compiled on different "
       "architecture or with different compiler"},
      {CoreError::memory_limit(100, 150), 16, "Memory limit exceeded: limit 100 bytes, current 150 bytes (50.0% over)"},
      {CoreError::memory_limit(1000, 1001), 16,
       "Memory limit exceeded: limit 1000 bytes, current 1001 bytes (0.1% over)"},
      {CoreError::memory_limit(3, 4), 16, "Memory limit exceeded: limit 3 bytes, current 4 bytes (33.3% over)"},
      {CoreError::signature_invalid("bad block"), 17, "Invalid module signature: bad block"},
      {CoreError::invalid_key("a/../b"), 18, "Invalid key: a/../b"},
      {CoreError::unexpected_response(), 19, "Unexpected response type from operation"},
      {CoreError::permission_denied("admin only"), 20, "Permission denied: admin only"},
      {CoreError::resource_exhaustion("kv writes", 100), 21, "Resource exhaustion: kv writes limit exceeded (100 ops/sec)"},
      {CoreError::serialization("u8"), 22, "Serialization error: u8"},
      {CoreError::deserialization("eof"), 23, "Deserialization error: eof"},
      {CoreError::input_validation("json", "nesting depth 33 exceeds limit 32"), 24,
       "Input validation failed for 'json': nesting depth 33 exceeds limit 32"},
      {CoreError::request_too_large(1536, 1024), 25,
       "Request size 1536 bytes exceeds maximum 1024 bytes (50.0% over limit)"},
      {CoreError::invalid_path("../etc", "parent component"), 26, "Invalid path '../etc': parent component"},
      {CoreError::rate_limit_exceeded("echo"), 27, "Rate limit exceeded: echo"},
      {CoreError::invalid_state_transition("READY", "LOADING"), 28, "Invalid state transition: READY -> LOADING"},
      {CoreError::capability_not_declared("storage.blob"), 29, "Capability not declared: storage.blob"},
      {CoreError::invalid_placement("no node"), 30, "Placement constraint validation failed: no node"},
      {CoreError::invalid_target("?"), 31, "Invalid message target: ?"},
      {CoreError::endpoint_not_found("ep1"), 32, "Dynamic endpoint not found: ep1"},
      {CoreError::endpoint_expired("ep1"), 33, "Dynamic endpoint expired: ep1"},
      {CoreError::node_unreachable("n2"), 34, "Node hosting endpoint is unreachable: n2"},
      {CoreError::capability_denied("net"), 35, "Capability denied: net"},
  };
  // One flag per kind, 0 to 35. The size has to grow together with the kinds and the table.
  std::vector<bool> seen(36, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.expected);
    // Fixes the numeric value of each kind, so inserting or reordering kinds shifts the later
    // numbers and fails here.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.index) << c.expected;
    // With at(), an index past 35 throws and fails the test instead of writing outside the vector.
    seen.at(static_cast<size_t>(c.index)) = true;
  }
  // Catches a kind that lost its row, which the loop above can't notice because it only visits
  // rows that exist.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";
}

// Who decides what a size error shows when nothing is over, or the bound is zero:
// no division by zero, no wrap-around of the unsigned difference.
TEST(CoreErrorTest, PercentageWithoutOverrunOrZeroBound) {
  struct Case {
    std::uint64_t bound, value;
    const char* memory;
    const char* request;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // With bound 100 and value 50, a plain unsigned subtraction would wrap to nearly 2^64, so
  // nothing over must read as 0.0%. A zero bound gives 0.0% for value 0, not NaN, and inf for
  // anything above. For bound 1 and the maximum value, the ratio rounds to 2^64 as a double, and
  // times 100 that is the long number shown.
  const Case cases[] = {
      {100, 100, "(0.0% over)", "(0.0% over limit)"},
      {100, 50, "(0.0% over)", "(0.0% over limit)"},
      {0, 0, "(0.0% over)", "(0.0% over limit)"},
      {0, 7, "(inf% over)", "(inf% over limit)"},
      {1, kMax, "(1844674407370955161600.0% over)", "(1844674407370955161600.0% over limit)"},
      {kMax - 1, kMax, "(0.0% over)", "(0.0% over limit)"},
  };
  for (const auto& c : cases) {
    const auto memory = CoreError::memory_limit(c.bound, c.value).to_string();
    // The two factories take their numbers in opposite order: memory_limit wants the bound first,
    // request_too_large the actual size first.
    const auto request = CoreError::request_too_large(c.value, c.bound).to_string();
    EXPECT_TRUE(memory.ends_with(c.memory)) << memory;
    EXPECT_TRUE(request.ends_with(c.request)) << request;
  }
}

TEST(CoreErrorTest, DebugFormNamesKindAndFields) {
  // Covers each shape of the debug form: a single text in parentheses, a bare name for a kind
  // without fields, and named fields in braces. A wrapped string is quoted, while a wrapped type
  // prints its own debug_string unquoted.
  const std::pair<CoreError, const char*> cases[] = {
      {CoreError::runtime("a \"q\"\n"), R"(Runtime("a \"q\"\n"))"},
      {CoreError::unexpected_response(), "UnexpectedResponse"},
      {CoreError::invalid_state_transition("READY", "LOADING"), R"(InvalidStateTransition { from: "READY", to: "LOADING" })"},
      {CoreError::rate_limit_exceeded("m"), R"(RateLimitExceeded { message: "m" })"},
      {CoreError::timeout("init", 250ms, "x"), R"(Timeout { operation: "init", duration: 250ms, context: "x" })"},
      {CoreError::memory_limit(1, 2), "MemoryLimit { limit: 1, current: 2 }"},
      {CoreError::capability(kMod, "r", {"d"}),
       R"(Capability { module: ModuleId { name: "echo", version: "1.2.0", instance: "i1" }, requested: "r", declared: ["d"] })"},
      {CoreError::security(kMod, "v", context_with([](SecurityContext& c) { c.permissions = {"p"}; c.level = SecurityLevel::Admin; })),
       R"(Security { module: ModuleId { name: "echo", version: "1.2.0", instance: "i1" }, violation: "v", )"
       R"(context: SecurityContext { identity: None, token: None, permissions: ["p"], level: Admin, source_ip: None } })"},
      {CoreError::module(kMod, PluginError{}),
       R"(Module { module: ModuleId { name: "echo", version: "1.2.0", instance: "i1" }, error: PluginError })"},
      {CoreError::module(kMod, std::string("t")),
       R"(Module { module: ModuleId { name: "echo", version: "1.2.0", instance: "i1" }, error: "t" })"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug_string(), expected);
}

TEST(CoreErrorTest, PayloadAccessAndCopies) {
  const auto error = CoreError::timeout("init", 5s, "x");
  const auto* t = error.get_if<CoreError::Timeout>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->duration, 5s);
  // Asking for a payload type other than the stored one yields null, so callers must test the
  // pointer before using it.
  EXPECT_EQ(error.get_if<CoreError::MemoryLimit>(), nullptr);
  // text() is empty for a timeout, although its operation and context are strings; a registry
  // error returns its message without the "Registry error: " prefix.
  EXPECT_EQ(error.text(), "");
  EXPECT_EQ(CoreError::registry("r").text(), "r");

  // The security context is kept (not shown) and survives copies of the error.
  auto security = CoreError::security(kMod, "v", context_with([](SecurityContext& c) { c.identity = "caller"; }));
  // The copy has to be taken before the next line replaces the source, or there would be nothing
  // left to prove about its context.
  const CoreError copy = security;
  security = CoreError::runtime("replaced");
  ASSERT_NE(copy.get_if<CoreError::Security>(), nullptr);
  EXPECT_EQ(copy.get_if<CoreError::Security>()->context->identity, "caller");

  // A wrapped error is read from other threads while the original is dropped.
  Result<int> result = std::unexpected(CoreError::module(kMod, PluginError{}));
  std::vector<std::thread> readers;
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::string> texts(4);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The init-capture gives each thread its own CoreError copy, so no reader touches result
    // itself.
    readers.emplace_back([error = result.error(), &texts, i] { texts[i] = error.to_string(); });
  }
  // Storing a value destroys the error held in result, possibly while readers are still formatting
  // their copies.
  result = 1;
  // Joining comes before the check because it makes the threads' writes to texts visible here; a
  // thread still joinable at destruction would also terminate the program.
  for (auto& r : readers) r.join();
  for (const auto& text : texts) EXPECT_EQ(text, "Module echo@1.2.0/i1 error: plugin exploded");
}

TEST(DurationFormatTest, ShortNotation) {
  // The unit is the largest of ns, µs, ms and s that leaves a whole part of at least 1, and
  // trailing zeros are dropped: 1001us becomes 1.001ms, while 999999999ns stays in ms. Seconds are
  // the top unit, so an hour is 3600s. The minimum value has no positive counterpart in 64 signed
  // bits, so the formatter can't simply negate it.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {std::chrono::hours(1), "3600s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& [duration, expected] : cases) EXPECT_EQ(format_duration_short(duration), expected);
}

TEST(DebugFormatTest, QuotingEscapesControlCharacters) {
  // The row with \0 passes its length, 3, because a plain C string would end at the first byte.
  // The bytes c2 85 are UTF-8 for the control character U+0085, so escaping must work on code
  // points, not bytes; é is also two bytes but printable, and stays as it is.
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"plain é", "\"plain é\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quote(text), expected);
}

}  // namespace
}  // namespace kyr::core
