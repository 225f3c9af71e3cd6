/*
 * Checks how a module library is opened, passed through the ABI gate, turned into a set of entry
 * points and called with messages. Most tests open a prebuilt fixture library whose exports differ
 * by variant, then compare the outcome with a table of expected errors or selections. The message
 * tests send records through the chosen vtable and hand the response to take_c_response together
 * with the function that frees its text. Entry points and counters point into the mapped library,
 * so the NativeLibrary they came from has to stay alive while they are used.
 */
#include "core/runtime/native/native_library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log/log_capture.hpp"
#include "core/runtime/native/c_message.hpp"

namespace kyr::core::runtime::native {
namespace {

std::string fixture(const std::string& name) {
  return std::string(KYR_BINARY_DIR) + "/fixtures/native/libnative_" + name + ".so";
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. When the
// open fails, the caller gets an empty NativeLibrary and its test goes on, with the failure
// already recorded.
NativeLibrary open_fixture(const std::string& name) {
  auto lib = open_module_library(fixture(name));
  EXPECT_TRUE(lib) << lib.error().to_string();
  return lib ? std::move(*lib) : NativeLibrary();
}

// Gives a pointer to the library's own variable, so later reads see the module's changes without
// another lookup. It is valid only while the library is open. A missing symbol gives nullptr, and
// the cast to int is not checked against the symbol's real type.
int* fixture_counter(const NativeLibrary& lib, const char* name) {
  auto sym = lib.symbol(name);
  return sym ? static_cast<int*>(*sym) : nullptr;
}

TEST(NativeLibraryTest, AbiGateByVersionAndRecordSizes) {
  struct Case {
    const char* variant;
    std::string error;  // empty: the gate passes
  };
  const Case cases[] = {
      // No kyr_abi_version: its wrong sizes are never read.
      {"legacy", ""},
      {"c_echo", ""},
      {"abi_v2",
       "ABI version mismatch: runtime v1 vs module v2 - Module was compiled with incompatible ABI version"},
      {"sizes_v3",
       "ABI version mismatch: runtime v1 vs module v3 - Module was compiled with incompatible ABI version"},
      {"no_sizes",
       "ABI validation failed: Function 'kyr_abi_sizes' missing - Module does not export ABI sizes function. "
       "This is a CRITICAL safety requirement. Error: "},
      {"wrong_cresponse",
       "ABI struct size mismatch for CResponse: expected 24 bytes, found 32 bytes - Likely compiled on "
       "different architecture or with different compiler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto lib = open_fixture(c.variant);
    auto gate = check_module_abi(lib);
    if (c.error.empty()) {
      EXPECT_TRUE(gate) << gate.error().to_string();
    } else {
      // Must be fatal, since the next line reads error(), which needs a failed result. It leaves
      // the whole test, so the cases after a failing one are not run.
      ASSERT_FALSE(gate);
      // Only a prefix is compared: the "no_sizes" message goes on after "Error: " with text that
      // is not fixed here.
      EXPECT_EQ(gate.error().to_string().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(NativeLibraryTest, OpenFailuresNameThePath) {
  auto missing = open_module_library("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check. The rest of the message is left open.
  EXPECT_EQ(missing.error().to_string().rfind("Module load failed: Failed to load /nonexistent/libnothing.so: ", 0), 0U)
      << missing.error().to_string();
  // The explicit length of 11 keeps the NUL and the "b.so" after it. Built from the literal alone,
  // the string would end at "/tmp/a" and test an ordinary missing file.
  auto nul = open_module_library(std::string("/tmp/a\0b.so", 11));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().to_string().find("Failed to load"), std::string::npos);
}

TEST(NativeLibraryTest, EntrySelectionByExports) {
  struct Case {
    const char* variant;
    std::string error;  // empty: selected
    // Error cases leave this and the next field at their defaults, because the loop moves on
    // before reading them.
    NativeAbi abi = NativeAbi::C;
    bool keeps_sdk_handler = false;
  };
  // Selection rule by exports: with both handlers present, as in "hybrid", the C ABI wins but the
  // SDK handler is still kept. The SDK ABI is chosen when it is the only one. Either choice also
  // needs its matching free function.
  const Case cases[] = {
      {"c_echo", "", NativeAbi::C, false},
      {"hybrid", "", NativeAbi::C, true},
      {"sdk_echo", "", NativeAbi::Sdk, true},
      {"neither", "Module load failed: Module has neither C ABI (kyr_module_create) nor SDK handler "
                  "(kyr_module_handle_sdk)"},
      {"null_factory", "Module load failed: Factory returned null handle"},
      {"no_free_string", "ABI validation failed: Function 'kyr_free_string' missing"},
      {"sdk_no_free", "ABI validation failed: Function 'kyr_module_free_buffer_sdk' missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto lib = open_fixture(c.variant);
    auto entries = select_module_entries(lib);
    if (!c.error.empty()) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().to_string().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_EQ(entries->abi, c.abi);
    // Comparing with nullptr turns the pointers into flags. The SDK handler and its buffer-free
    // function are expected to be both present or both absent.
    EXPECT_EQ(entries->handle_sdk != nullptr, c.keeps_sdk_handler);
    EXPECT_EQ(entries->free_buffer_sdk != nullptr, c.keeps_sdk_handler);
    if (c.abi == NativeAbi::Sdk) {
      // An SDK module has no C handle. Its vtable holds the stub handler instead of a null
      // pointer, so a mistaken call through it yields an error response.
      EXPECT_EQ(entries->module_handle, nullptr);
      EXPECT_EQ(entries->vtable.handle, sdk_stub_vtable().handle);
    } else {
      EXPECT_NE(entries->module_handle, nullptr);
      EXPECT_NE(entries->free_string, nullptr);
    }
  }
}

TEST(NativeLibraryTest, NoFreeStringIsRefusedBeforeTheFactoryRuns) {
  // The library stays open after the refusal, which is what allows its counter to be read below.
  auto lib = open_fixture("no_free_string");
  ASSERT_FALSE(select_module_entries(lib));
  // Nothing was created, so nothing needs a destroy.
  EXPECT_EQ(*fixture_counter(lib, "fixture_destroy_count"), 0);
}

TEST(CMessageTest, TopicHashIsSipHash13OfTopicAndTerminator) {
  // From python3 with PYTHONHASHSEED=0: hash(topic + b"\xff"), which is SipHash-1-3 with a zero key.
  const std::pair<const char*, const char*> vectors[] = {
      {"a", "719b50b9a4f0e9f3"},
      {"hello", "e037876b880b8ed9"},
      {"orders.created", "a9f32ca61cd709e4"},
      {"exactly8", "1e415208b530191e"},
      {"a longer topic name over sixteen bytes", "46ecc92a94e50bbf"},
  };
  // The topics are 1, 5, 14, 8 and 38 bytes long, so they fall on both sides of SipHash's 8-byte
  // block. With its terminator "exactly8" hashes 9 bytes, one full block and one byte over.
  for (const auto& [topic, hash] : vectors) EXPECT_EQ(topic_hash_text(topic), hash) << topic;
}

// The echoed text is topic|payload|raw length|priority|hash. Priorities 1, 3 and 4 arrive as 64,
// 192 and 255, while 9 arrives as 128.
TEST(CMessageTest, EchoModuleSeesTheRecordsTheHostBuilds) {
  auto lib = open_fixture("c_echo");
  auto entries = select_module_entries(lib);
  ASSERT_TRUE(entries);
  int* freed = fixture_counter(lib, "fixture_free_string_count");
  ASSERT_NE(freed, nullptr);
  struct Case {
    std::string topic;
    std::string payload;
    std::uint8_t priority;
    ResultOf<std::string, std::string> expected;
  };
  // The byte FF cannot occur in UTF-8. These 3 raw bytes arrive as 5, "ok" plus the 3-byte
  // replacement character, while the reported length stays 3.
  const std::string invalid = "ok\xff";
  const Case cases[] = {
      {"hello", "world", 3, std::string("hello|world|5|192|e037876b880b8ed9")},
      {"hello", "", 9, std::string("hello||0|128|e037876b880b8ed9")},
      // Invalid UTF-8 arrives replaced, with the raw length beside it.
      {"a", invalid, 1, std::string("a|ok\xEF\xBF\xBD|3|64|719b50b9a4f0e9f3")},
      // A NUL byte makes the text a null pointer; the hash still covers the bytes.
      {std::string("a\0b", 3), "p", 4, std::string("(null)|p|1|255|") + topic_hash_text(std::string("a\0b", 3))},
      {"fail", "x", 2, std::unexpected(std::string("asked to fail"))},
      {"fail-null", "x", 2, std::unexpected(std::string("Unknown error"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // The counter lives in the library and keeps growing over the cases, so only the difference
    // across one call is meaningful.
    const int before = *freed;
    // The module receives a raw record from get(), so the owning object has to live through the
    // handle call.
    OwnedCMessage message(c.topic, std::span(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size()),
                          c.priority);
    const CResponse response = entries->vtable.handle(entries->module_handle, message.get());
    // Recorded before take_c_response, which passes the text to free_string. A response with both
    // pointers null has nothing to free, so the expected count is then 0.
    const bool returned_text = response.data != nullptr || response.error != nullptr;
    EXPECT_EQ(take_c_response(response, entries->free_string), c.expected);
    EXPECT_EQ(*freed - before, returned_text ? 1 : 0);
  }
  // The handle is destroyed while lib is still in scope, because the destroy function's code lies
  // in that library.
  entries->vtable.destroy(entries->module_handle);
}

TEST(CMessageTest, SdkStubTableWarnsAndFailsMessages) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const auto table = sdk_stub_vtable();
  CMessage message{};
  const CResponse response = table.handle(nullptr, &message);
  // No module library is involved here, so the stub's error text is released with std::free.
  const auto taken = take_c_response(response, [](char* s) { std::free(s); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "SDK stub function called incorrectly");
  EXPECT_EQ(capture.sink().count("sdk_stub_handle called - SDK module should not use C ABI vtable"), 1U);
  EXPECT_EQ(table.init(nullptr, nullptr), 1);
}

}  // namespace
}  // namespace kyr::core::runtime::native
