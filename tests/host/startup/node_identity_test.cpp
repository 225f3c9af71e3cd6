/*
 * Checks how a starting host works out who it is: its node ID and numeric ID, its peers from seed
 * strings, whether it bootstraps, its labels and its TLS files. Most tests walk a table of cases,
 * call one start-up function per row and compare the result. Where logging matters, a
 * ScopedLogCapture is opened just before the call, and the lines under the start-up target are
 * compared in full and in order. Tests that need files make their own temporary directory, so no
 * state passes from one test to another, though rows within a test may reuse one path.
 */
#include "host/startup/node_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
using core::log::Level;
using core::log::ScopedLogCapture;

// What one call logged under the start-up target, as "LEVEL message" lines.
std::vector<std::string> node_test_log_lines(const ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.sink().events()) {
    // Events of other targets are dropped, so a line logged by a library underneath can't break
    // the exact comparisons below.
    if (e.target != kStartupTarget) continue;
    // Any level besides Warn and Info becomes OTHER, which no expected line uses, so a changed
    // level shows up as a mismatch.
    out.push_back(std::string(e.level == Level::Warn ? "WARN " : e.level == Level::Info ? "INFO " : "OTHER ") +
                  e.message);
  }
  return out;
}

// Replaces whatever a regular file held. The stream is a temporary, so the text is flushed and the
// file closed before the next statement reads it. The string_view keeps embedded NUL bytes. A
// failed open is not reported here.
void node_test_write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(NodeIdentity, NodeIdsAreLowerCaseLettersDigitsAndHyphens) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The rows pin the edges: 63 characters pass and 64 do not, a digit may come first, and a hyphen
  // may not come last or stand alone. Upper case, underscore, dot, space and non-ASCII bytes are
  // refused.
  const Case cases[] = {
      {"node-1", true}, {"a", true},       {"-", false},      {"0-z", true},      {"", false},
      {"Node-1", false}, {"node_1", false}, {"node.1", false}, {"node 1", false},  {"nöde", false},
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"node-", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_node_id(c.id), c.valid) << c.id;
    // Both entry points must give the same verdict for the same ID, so a rule changed in one has
    // to hold in the other.
    EXPECT_EQ(check_node_id(c.id).has_value(), c.valid) << c.id;
  }
  const auto refused = check_node_id("Node_1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HostError::Kind::InvalidNodeId);
  EXPECT_EQ(refused.error().text(), "Node ID 'Node_1' must be lowercase with hyphens only");
}

TEST(NodeIdentity, NumericIdIsTheNumberAfterThePrefixOrTheSipHashOfTheId) {
  // The hashes come from a second SipHash-1-3 implementation (the string hash of
  // CPython 3.11 with a zero key), over the id's bytes and 0xFF. They cover tails of
  // 0-7 bytes after whole 8-byte blocks.
  struct Case {
    std::string id;
    std::uint64_t expected;
    // True when no number can be read from the ID, which is also when the fallback is logged.
    bool hashed;
  };
  // Leading zeros and a plus sign still parse, so node-0012 gives 12, the same as a plain 12
  // would. The largest 64-bit value is taken as a number, while the twenty nines overflow and are
  // hashed. With the closing 0xFF, abcdefg fills exactly one 8-byte block, abcdefgh leaves a tail
  // of 1, and node-abc-def-ghij is 18 bytes: two blocks and a tail of 2.
  const Case cases[] = {
      {"node-7", 7, false},
      {"42", 42, false},
      {"node-0012", 12, false},
      {"node-+5", 5, false},
      {"node-18446744073709551615", 18446744073709551615ULL, false},
      {"a", 8186225505942432243ULL, true},
      {"node-", 8362782169249688483ULL, true},
      {"abcdefg", 2492161047327640297ULL, true},
      {"abcdefgh", 6689927370435554326ULL, true},
      {"node-x", 18255908166442616214ULL, true},
      {"node-abc-def-ghij", 10615137484544252819ULL, true},
      {"node-99999999999999999999", 17343462075003974214ULL, true},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the lines of earlier IDs out of the comparison.
    ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(numeric_node_id(c.id), c.expected) << c.id;
    const std::vector<std::string> expected_lines =
        c.hashed ? std::vector<std::string>{"INFO Failed to parse node ID '" + c.id + "', using hash-based ID"}
                 : std::vector<std::string>{};
    EXPECT_EQ(node_test_log_lines(capture), expected_lines) << c.id;
  }
}

TEST(NodeIdentity, SipHashTakesItsKey) {
  // These are the bytes hashed for the ID "a" in the test above, so the expected value is the same
  // number. That ties the bare hash to numeric_node_id.
  const std::vector<std::uint8_t> bytes{'a', 0xFF};
  EXPECT_EQ(siphash13(bytes), 8186225505942432243ULL);
  // Each half of the key is changed alone, so ignoring either one would fail a line here.
  EXPECT_NE(siphash13(bytes, 1, 0), siphash13(bytes));
  EXPECT_NE(siphash13(bytes, 0, 1), siphash13(bytes));
}

TEST(NodeIdentity, SeedsBecomeAPeerTable) {
  struct Case {
    std::string name;
    // An absent list and an empty one are separate rows, but both must give no table and no log
    // line.
    std::optional<std::vector<std::string>> seeds;
    std::map<std::string, std::string> peers;  // id -> address text; empty: no table
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}, {}},
      {"empty list", std::vector<std::string>{}, {}, {}},
      {"id at address",
       std::vector<std::string>{"node-2@10.0.0.2:7000"},
       {{"node-2", "10.0.0.2:7000"}},
       {"INFO Seed nodes configured: 1 entries", "INFO   Seed peer: node-2 -> 10.0.0.2:7000"}},
      {"no prefix",
       std::vector<std::string>{"10.0.0.3:7000"},
       {{"10.0.0.3", "10.0.0.3:7000"}},
       {"INFO Seed nodes configured: 1 entries",
        "WARN Seed '10.0.0.3:7000' has no node-id prefix - using '10.0.0.3' as node ID. Consider using format: "
        "node-id@address:port",
        "INFO   Seed peer: 10.0.0.3 -> 10.0.0.3:7000"}},
      {"host name prefix is not resolved",
       std::vector<std::string>{"kyr-node-4:7000"},
       {},
       {"INFO Seed nodes configured: 1 entries",
        "WARN Failed to parse seed address 'kyr-node-4:7000': invalid socket address syntax - skipping"}},
      {"node prefix in the host part",
       std::vector<std::string>{"node-5:7000"},
       {},
       {"INFO Seed nodes configured: 1 entries",
        "WARN Failed to parse seed address 'node-5:7000': invalid socket address syntax - skipping"}},
      {"own id skipped silently, later seed of one id wins, IPv6",
       std::vector<std::string>{"node-1@10.0.0.1:7000", "node-3@10.0.0.9:1", "node-3@[::1]:7003", "x@y@1.2.3.4:5"},
       {{"node-3", "[::1]:7003"}},
       {"INFO Seed nodes configured: 4 entries", "INFO   Seed peer: node-3 -> 10.0.0.9:1",
        "INFO   Seed peer: node-3 -> [::1]:7003",
        "WARN Failed to parse seed address 'y@1.2.3.4:5': invalid socket address syntax - skipping"}},
      {"every seed skipped",
       std::vector<std::string>{"node-1@10.0.0.1:7000", "node-2@10.0.0.2", "node-3@[::1:7000", "@"},
       {},
       {"INFO Seed nodes configured: 4 entries",
        "WARN Failed to parse seed address '10.0.0.2': invalid socket address syntax - skipping",
        "WARN Failed to parse seed address '[::1:7000': invalid socket address syntax - skipping",
        "WARN Failed to parse seed address '': invalid socket address syntax - skipping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    const auto peers = parse_seed_peers(c.seeds, "node-1");
    EXPECT_EQ(node_test_log_lines(capture), c.lines);
    // When nothing usable remains the result is an empty optional, not a table without entries, so
    // callers need only one test for having no peers.
    if (c.peers.empty()) {
      EXPECT_FALSE(peers.has_value());
      continue;
    }
    ASSERT_TRUE(peers.has_value());
    // Copying into an ordered map of text makes the comparison independent of the order in which
    // the peer table is walked.
    std::map<std::string, std::string> got;
    for (const auto& [id, endpoint] : *peers) {
      // IPv6 addresses need brackets, or the port would run into the address: [::1]:7003 rather
      // than ::1:7003.
      got[id] = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
                                           : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    EXPECT_EQ(got, c.peers);
  }
}

TEST(NodeIdentity, BootstrapIsConfiguredOrGoesToTheSmallestId) {
  struct Case {
    std::optional<bool> configured;
    std::vector<std::string> peers;
    std::string own;
    bool expected;
  };
  // A configured value wins both ways: false holds even with no peers, and true holds although
  // node-0 is smaller. Otherwise the own ID must sort before the peers as text, not as a number.
  // Against node-10, node-2 loses because '1' comes before '2'.
  const Case cases[] = {
      {std::nullopt, {}, "node-9", true},
      {false, {}, "node-1", false},
      {true, {"node-0"}, "node-1", true},
      {std::nullopt, {"node-2", "node-10"}, "node-1", true},
      {std::nullopt, {"node-10"}, "node-2", false},
      {std::nullopt, {"node-1x"}, "node-1", true},   // a prefix sorts first
      {std::nullopt, {"node-1"}, "node-1x", false},
      {std::nullopt, {"\xC3\xA9"}, "z", true},  // byte-wise: 0xC3 sorts after 'z'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_bootstrap(c.configured, c.peers, c.own), c.expected) << c.own;
  }
  // Runs the real chain from seed strings to peer IDs to the decision. The own ID node-1 is larger
  // than node-0, so this host must wait for the other.
  const auto ids = peer_ids(parse_seed_peers(std::vector<std::string>{"node-0@127.0.0.1:1"}, "node-1"));
  EXPECT_EQ(ids, std::vector<std::string>{"node-0"});
  EXPECT_FALSE(decide_bootstrap(std::nullopt, ids, "node-1"));
}

TEST(NodeIdentity, StoredLabelsAreOneObjectOfStrings) {
  struct Case {
    std::string text;
    // Empty when the text must be refused; the error field then holds the exact message.
    std::optional<NodeLabels> labels;
    std::string error;
  };
  // Of two equal keys the later one wins, and white space around the object is allowed. The column
  // in a message depends on the kind of error: for {"zone":1} it is 9, the digit itself, but for a
  // nested object it is 8, the colon before the brace. A wrong top-level type reports column 0.
  const Case cases[] = {
      {R"({"zone":"b","rack":"r1"})", NodeLabels{{"zone", "b"}, {"rack", "r1"}}, ""},
      {" {} \n\t", NodeLabels{}, ""},
      {R"({"zone":"a","zone":"b"})", NodeLabels{{"zone", "b"}}, ""},
      {R"({"zone":1})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"(["zone"])", std::nullopt, "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"zone":"b"} x)", std::nullopt, "trailing characters at line 1 column 14"},
      {R"({"zone":{"a":"b"}})", std::nullopt, "invalid type: map, expected a string at line 1 column 8"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_stored_node_labels(c.text);
    if (c.labels) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.labels);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(NodeIdentity, LabelsLayStoredOverConfiguredAndKeepTheReservedPrefixToTheHost) {
  auto dir = core::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "node_labels.json";
  // The configured labels carry a key under the reserved prefix, to show which step drops it:
  // loading lets it through and building replaces it.
  const NodeLabels configured{{"zone", "a"}, {"rack", "r1"}, {"kyr.io/platform", "forged"}};

  {
    ScopedLogCapture capture;
    // Having no stored file is the normal case: the configured labels come back unchanged and
    // nothing is logged.
    EXPECT_EQ(load_node_labels(configured, dir->path()), configured);
    EXPECT_TRUE(node_test_log_lines(capture).empty());
  }

  node_test_write(file, R"({"zone":"b","kyr.io/role":"x"})");
  ScopedLogCapture capture;
  // The stored zone b replaces a, and rack survives because the file does not name it. The logged
  // 2 counts the keys in the file, not the four labels in the merged result.
  const NodeLabels loaded = load_node_labels(configured, dir->path());
  EXPECT_EQ(node_test_log_lines(capture),
            std::vector<std::string>{"INFO Loaded 2 runtime labels from " + file.native()});
  // Reserved keys are removed whichever side they came from, here the configured platform and the
  // stored role, and then the host sets its own platform. The expected value ties this test to
  // Linux on x86_64.
  const NodeLabels built = build_node_labels(loaded);
  EXPECT_EQ(built, (NodeLabels{{"zone", "b"}, {"rack", "r1"}, {"kyr.io/platform", "linux-x86_64"}}));
  // The bare prefix is not a key under it.
  EXPECT_EQ(build_node_labels({{"kyr.io", "k"}, {"kyr.io/", "v"}}),
            (NodeLabels{{"kyr.io", "k"}, {"kyr.io/platform", "linux-x86_64"}}));
}

TEST(NodeIdentity, UnusableStoredLabelsAreLoggedAndIgnored) {
  auto dir = core::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "node_labels.json";
  const NodeLabels configured{{"zone", "a"}};
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string line;
  };
  // The rows share one path and run in order. Those that write text must precede the directory and
  // the FIFO: opening a directory for writing fails, and opening a FIFO for writing waits for a
  // reader. The oversized file is one byte past the limit and holds only spaces, so its message
  // shows that size is judged before the JSON is parsed.
  const Case cases[] = {
      {"malformed", [&] { node_test_write(file, R"({"zone":[]})"); },
       "WARN Failed to parse " + file.native() +
           ": invalid type: sequence, expected a string at line 1 column 8, ignoring stored labels"},
      {"not UTF-8", [&] { node_test_write(file, "{\"zone\":\"\xFF\"}"); },
       "WARN Failed to read " + file.native() + ": stream did not contain valid UTF-8, ignoring stored labels"},
      {"too large",
       [&] { node_test_write(file, std::string(kMaxNodeLabelsFileSize + 1, ' ')); },
       "WARN Failed to read " + file.native() + ": file is larger than 4194304 bytes, ignoring stored labels"},
      {"a directory",
       [&] {
         // The file of the previous row still holds the name, and a directory can't be created
         // over it.
         fs::remove(file);
         fs::create_directory(file);
       },
       "WARN Failed to read " + file.native() + ": Is a directory, ignoring stored labels"},
      {"a FIFO",
       [&] {
         // This also removes the empty directory left by the previous row; mkfifo fails if the
         // name is taken.
         fs::remove(file);
         // A failed assertion leaves only this lambda, so the loop would still go on to the load.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "WARN Failed to read " + file.native() + ": not a regular file, ignoring stored labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ScopedLogCapture capture;
    // A bad file costs only the stored labels. The configured ones must come back whole, and
    // start-up goes on.
    EXPECT_EQ(load_node_labels(configured, dir->path()), configured);
    EXPECT_EQ(node_test_log_lines(capture), std::vector<std::string>{c.line});
  }
}

TEST(NodeIdentity, TlsMaterialIsReadOnlyWithAllThreePaths) {
  auto dir = core::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path ca = dir->path() / "ca.pem", cert = dir->path() / "node.pem", key = dir->path() / "node.key";
  node_test_write(ca, "CA");
  // The explicit length of 6 keeps the NUL and the byte after it; without it the string would end
  // at CERT.
  node_test_write(cert, std::string("CERT\0\xFF", 6));
  node_test_write(key, "");

  HostConfig config;
  // With two of the three paths set, the call succeeds with an empty optional and logs nothing.
  // The outer result tells of read failures, the inner optional of whether there is any material.
  config.tls_ca_path = ca;
  config.tls_cert_path = cert;
  {
    ScopedLogCapture capture;
    const auto two_paths = read_tls_material(config);
    ASSERT_TRUE(two_paths);
    EXPECT_FALSE(two_paths->has_value());
    EXPECT_TRUE(node_test_log_lines(capture).empty());
  }

  config.tls_key_path = key;
  // All three paths are set now, so only the switch can be what keeps the files from being read.
  config.enable_tls = false;
  ASSERT_TRUE(read_tls_material(config));
  EXPECT_FALSE(read_tls_material(config)->has_value());

  config.enable_tls = true;
  {
    ScopedLogCapture capture;
    const auto material = read_tls_material(config);
    ASSERT_TRUE(material && material->has_value());
    EXPECT_EQ((*material)->ca_cert, (std::vector<std::uint8_t>{'C', 'A'}));
    EXPECT_EQ((*material)->node_cert, (std::vector<std::uint8_t>{'C', 'E', 'R', 'T', 0, 0xFF}));
    // An empty key file is passed on as it is: this step reads bytes and does not judge their
    // content.
    EXPECT_TRUE((*material)->node_key.empty());
    EXPECT_EQ(node_test_log_lines(capture),
              std::vector<std::string>{"INFO Loaded TLS certificates from disk: ca=" + ca.native() +
                                       ", cert=" + cert.native() + ", key=" + key.native()});
  }

  // The first unreadable file ends start-up, in the order CA, certificate, key.
  const fs::path missing = dir->path() / "missing.pem";
  const std::string why = ": No such file or directory";
  // A FIFO would block the start for ever; a huge file is no certificate.
  const fs::path fifo = dir->path() / "fifo.pem", huge = dir->path() / "huge.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 1048577 bytes, one more than the limit named in the expected message.
  node_test_write(huge, std::string((1 << 20) + 1, 'x'));
  struct Case {
    // Pointers to members let a row name the path settings to spoil, and the loop applies them to
    // any copy of the config.
    std::vector<std::optional<fs::path> HostConfig::*> broken;
    std::string text;
    fs::path path;
  };
  // The row that spoils both key and certificate proves the reading order: the certificate is
  // reported although the key is listed first.
  const Case cases[] = {
      {{&HostConfig::tls_ca_path}, "Failed to read CA cert from " + missing.native() + why, missing},
      {{&HostConfig::tls_cert_path}, "Failed to read node cert from " + missing.native() + why, missing},
      {{&HostConfig::tls_key_path}, "Failed to read node key from " + missing.native() + why, missing},
      {{&HostConfig::tls_key_path, &HostConfig::tls_cert_path}, "Failed to read node cert from " + missing.native() + why, missing},
      {{&HostConfig::tls_ca_path}, "Failed to read CA cert from " + fifo.native() + ": not a regular file", fifo},
      {{&HostConfig::tls_key_path}, "Failed to read node key from " + huge.native() + ": file is larger than 1048576 bytes", huge},
  };
  for (const auto& c : cases) {
    // Each row starts from the working config, so the damage of one does not carry into the next.
    HostConfig broken = config;
    for (auto slot : c.broken) broken.*slot = c.path;
    const auto material = read_tls_material(broken);
    ASSERT_FALSE(material);
    EXPECT_EQ(material.error().kind(), HostError::Kind::OperationFailed);
    EXPECT_EQ(material.error().text(), c.text);
  }
}

}  // namespace
}  // namespace kyr::host
