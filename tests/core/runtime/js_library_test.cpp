#include "core/runtime/wasm/js_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kyr::core::runtime::wasm {
namespace {

// The host opens the engine's library itself: every entry point it calls must be found
// under its symbol in the installed library, and a library that is missing or is not
// the engine's is refused with why.
TEST(JsLibrary, TheInstalledEngineHasEveryEntryAndOthersAreRefusedWithWhy) {
  struct Case {
    const char* file;
    std::string refusal;  // empty: taken
  };
  const Case cases[] = {
      {kJsLibraryName, ""},
      {"libkyr-no-such-engine.so", "cannot open libkyr-no-such-engine.so: "},
      // A library that opens but is not the engine: the first entry is missing.
      {"libz.so.1", "libz.so.1 lacks _Z10JS_MaybeGCP9JSContext: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto refused = check_js_library(c.file);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->substr(0, c.refusal.size()), c.refusal);
    }
  }
  // Checking another file leaves the library the host uses as it was.
  EXPECT_FALSE(open_js_library().has_value());
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
