// The client's printed forms against the files beside their inputs in
// tests/fixtures/cli: NAME.json gives NAME.txt. The kind comes from the name: status*
// ({"status": getStatus reply, "modules": listModules reply}), module_list* (a
// listModules reply), reply_* (any reply); admin_help.txt is `kyr admin --help`.
// KYR_UPDATE_GOLDEN=1 rewrites the .txt files from the current output.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/admin_args.hpp"
#include "cli/reply_format.hpp"
#include "support/golden_file.hpp"
#include "support/test_paths.hpp"

namespace kyr::cli::golden_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The path is built from KYR_SOURCE_DIR, so it does not depend on the directory the test is
// started in.
fs::path golden_dir() { return fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "cli"; }

using test::expect_golden;
using test::read_text;

TEST(GoldenOutput, PrintedFormsMatchTheirFiles) {
  std::size_t cases = 0;
  for (const auto& entry : fs::directory_iterator(golden_dir())) {
    // Inputs and expected texts share the directory; skipping the .txt files visits a pair once,
    // through its input.
    if (entry.path().extension() != ".json") continue;
    const std::string stem = entry.path().stem().string();
    const json input = json::parse(read_text(entry.path()));
    std::string actual;
    if (stem.starts_with("status")) {
      actual = format_status(input.at("status"), input.at("modules"));
    } else if (stem.starts_with("module_list")) {
      actual = format_module_list(input);
    } else if (stem.starts_with("reply_")) {
      actual = format_reply(input);
    } else {
      // An unknown prefix fails the test, but the loop goes on, so the remaining files are still
      // compared.
      ADD_FAILURE() << "no kind for " << entry.path();
      continue;
    }
    SCOPED_TRACE(stem);
    // replace_extension changes the path it is called on, and entry.path() is const, hence the
    // copy.
    expect_golden(fs::path(entry.path()).replace_extension(".txt"), actual);
    ++cases;
  }
  // With an empty directory the loop would compare nothing and pass; this floor turns that into a
  // failure.
  EXPECT_GE(cases, 3U);
}

TEST(GoldenOutput, AdminHelpMatchesItsFile) { expect_golden(golden_dir() / "admin_help.txt", admin_help_text()); }

TEST(ReplyFormat, FiguresReadAsPeopleWriteThem) {
  const struct {
    std::uint64_t bytes;
    std::string text;
  } sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5U << 20, "5.0 MiB"}};
  for (const auto& c : sizes) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
  const struct {
    std::uint64_t ms;
    std::string text;
  } spans[] = {{999, "0s"}, {61'000, "1m 1s"}, {3'723'500, "1h 2m 3s"}, {93'784'000, "1d 2h 3m 4s"}};
  // Part seconds are dropped, not rounded: 3'723'500 ms is 3723 s, or 3600 + 120 + 3, and prints
  // "1h 2m 3s", while 999 ms prints "0s".
  for (const auto& c : spans) EXPECT_EQ(format_duration_ms(c.ms), c.text) << c.ms;
}

TEST(ReplyFormat, RefusalsAreFoundWhereverTheReplyPutsThem) {
  EXPECT_EQ(reply_refusal(json{{"error", "no"}, {"success", false}}), "no");
  EXPECT_EQ(reply_refusal(json{{"error", "Module not found: x"}, {"found", false}}), "Module not found: x");
  // A refusal without a text still needs words to print, so a stock sentence stands in.
  EXPECT_EQ(reply_refusal(json{{"success", false}}), "the host refused the request");
  // A null error beside "success": true is a normal good reply, so the mere presence of the member
  // must not count as a refusal.
  EXPECT_FALSE(reply_refusal(json{{"error", nullptr}, {"success", true}}));
  EXPECT_FALSE(reply_refusal(json{{"modules", json::array()}}));
  EXPECT_FALSE(reply_refusal(json::array()));
}

}  // namespace kyr::cli::golden_test
