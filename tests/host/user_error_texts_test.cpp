// What a user reads when the real kyr-host refuses a bundle: through `kyr admin
// registerModule --bundle-path` and in the start-up log line of modules.toml, each error
// names the file the user gave, never the host's unpack directory, and says each of its
// prefixes once. A module directory registers as the method's help says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/bundle_builder.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/read_text.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::user_error_texts_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds a manifest by text substitution on the example's kyr.tarn, so the cases use a manifest
// that differs from the example only in what is replaced here. For the name "sum-bad" the result
// holds name = "sum-bad" and the service "sum-bad.echo".
std::string wasm_manifest(const std::string& name, const std::string& sha256 = "") {
  std::string text = test::read_text(fs::path(KYR_SOURCE_DIR) / "examples/wasm/kyr.tarn");
  const std::string old_name = "name = \"echo-wasm\"";
  // The example must hold this exact text: if find gave npos, replace would throw
  // std::out_of_range and the test would fail instead of going on under the wrong name.
  text.replace(text.find(old_name), old_name.size(), fmt::format("name = \"{}\"", name));
  const std::string service = "\"echo.wasm\"";
  // The quotes belong to the match, so a path such as bin/wasm/echo.wasm is left alone. Every
  // occurrence is renamed, keeping the manifest's mentions of the service in step.
  for (auto at = text.find(service); at != std::string::npos; at = text.find(service, at + 1)) {
    text.replace(at, service.size(), "\"" + name + ".echo\"");
  }
  // Without a digest the example's empty sha256 stays as it is; with one, only the first empty
  // entry is filled.
  if (!sha256.empty()) {
    const std::string empty = "sha256 = \"\"";
    text.replace(text.find(empty), empty.size(), fmt::format("sha256 = \"{}\"", sha256));
  }
  return text;
}

// Read from the build tree, so the example module has to be built before these tests run.
std::string echo_wasm() { return test::read_text(fs::path(KYR_BINARY_DIR) / "examples/build/echo.wasm"); }

// A prefix said twice in a row, whatever its case ("Invalid bundle: Invalid bundle: ...",
// "signature file not found: Signature file not found: ...").
std::optional<std::string> doubled_prefix(const std::string& text) {
  // Group 1 starts and ends with a letter, and \1 must follow straight after ": " and end in a
  // colon. The search is not anchored, so "Invalid bundle: bundle: x" is caught too, as "bundle:
  // bundle:", while "IO error: Failed to read" passes.
  static const std::regex twice(R"(([A-Za-z][A-Za-z .'-]*[A-Za-z]): \1:)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(text, m, twice)) return m.str(0);
  return std::nullopt;
}

// What one case hands the test: the file or directory the user names, and what its
// error must say besides.
struct Made {
  fs::path path;
  // For phrases known only once the file exists, such as the hex of a freshly generated key. Fixed
  // phrases go in Case::says.
  std::vector<std::string> says;
};

// One temporary root per test holds the user's files, with the host's data directory below it. The
// helpers up to written() are public because the cases' lambdas reach them through a
// UserErrorTexts&, which gives no access to protected members.
class UserErrorTexts : public ::testing::Test {
 public:
  fs::path root() const { return dir_.path(); }
  fs::path data() const { return root() / "data"; }

  test::KyrRun kyr(std::vector<std::string> args) {
    // Looks at the first argument only, so args must not be empty, and a call that starts with
    // "--json" or "bundle" gets no data directory. The option goes in front of the subcommand.
    if (args.front() == "admin" || args.front() == "module") args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(root(), root(), std::move(args), {"NO_COLOR=1"});
  }

  // A WebAssembly echo module as a user lays it out: kyr.tarn and bin/wasm/echo.wasm.
  fs::path module_dir(const std::string& name) {
    const auto dir = root() / name;
    fs::create_directories(dir / "bin" / "wasm");
    std::ofstream(dir / "kyr.tarn") << wasm_manifest(name);
    std::ofstream(dir / "bin/wasm/echo.wasm", std::ios::binary) << echo_wasm();
    return dir;
  }
  // Packs with the real command and leaves the unpacked module directory beside the bundle. The
  // check is an EXPECT because gtest's ASSERT macros need a function returning void, so the path
  // comes back even when packing failed.
  fs::path packed(const std::string& name) {
    const auto bundle = root() / (name + ".kyrz");
    const auto run = kyr({"bundle", "pack", module_dir(name).native(), "-o", bundle.native()});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    return bundle;
  }
  fs::path written(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    const auto path = root() / file;
    test::write_bytes(path, bytes);
    return path;
  }

 protected:
  void SetUp() override {
    // The module user of a root host passes through to the bundles.
    fs::permissions(root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const auto identity = test::run_kyr_process(root(), root(), {"identity", "init"}, {"NO_COLOR=1"});
    // A fatal failure in SetUp keeps gtest from running the test body.
    ASSERT_EQ(identity.status, 0) << identity.err;
  }
  void TearDown() override {
    // host_ is empty when a test ended before start() got as far as launching the host.
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  // Starts a host whose modules.toml names `declared` (absolute paths).
  void start(bool require_signatures, const std::vector<fs::path>& declared = {}) {
    // The manifest must be complete before the host is launched, since the declared modules are
    // tried during start-up.
    fs::create_directories(data());
    std::ofstream manifest(data() / "modules.toml");
    manifest << "version = \"1.0\"\n";
    // dump() adds the quotes and escapes the path, which gives a string that TOML reads as well.
    for (const auto& path : declared) manifest << "\n[[modules]]\nbundle = " << Json(path.native()).dump() << "\n";
    // Closing flushes the stream; otherwise the host could find a file that is still empty or cut
    // short.
    manifest.close();
    auto env = test::standalone_host_env(root());
    for (auto& entry : env) {
      // The entry is overwritten in place, not appended, so the environment does not carry the
      // name twice.
      if (entry.starts_with("KYR_REQUIRE_SIGNATURES=")) {
        entry = require_signatures ? "KYR_REQUIRE_SIGNATURES=true" : "KYR_REQUIRE_SIGNATURES=false";
      }
    }
    host_.emplace(root(), std::vector<std::string>{"--data-dir", data().native()}, std::move(env));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out();
  }

  // What `kyr admin registerModule` tells the user, both streams.
  std::string register_module(const fs::path& path) {
    // Only for registrations that should be refused: an exit status of 0 is itself a failure here.
    const auto run = kyr({"admin", "registerModule", "--bundle-path", path.native()});
    EXPECT_NE(run.status, 0) << run.out;
    return run.out + run.err;
  }

  // The host's line about a modules.toml entry it could not load.
  std::string bootstrap_line(const fs::path& path) {
    const std::string mark = fmt::format("Failed to register {}: ", path.native());
    const std::string log = host_->out();
    const auto at = log.find(mark);
    if (at == std::string::npos) return "(no line " + mark + ")";
    // With no newline after the mark, find gives npos and substr simply runs to the end of the
    // log.
    return log.substr(at, log.find('\n', at) - at);
  }

  // The user's file named, no prefix twice, nothing of the host's unpack directories.
  void expect_user_text(const std::string& text, const Made& made, const std::vector<std::string>& says) {
    EXPECT_NE(text.find(made.path.native()), std::string::npos) << text;
    if (auto twice = doubled_prefix(text)) ADD_FAILURE() << "said twice: " << *twice << "\nin: " << text;
    EXPECT_EQ(text.find((data() / "tmp").native()), std::string::npos) << text;
    static const std::regex unpack_dir(R"(/\.tmp[A-Za-z0-9]{6})");
    EXPECT_FALSE(std::regex_search(text, unpack_dir)) << text;
    // The test's own root may itself lie under /tmp, so it is cut out first: with the root /tmp/x,
    // "/tmp/x/notes.txt" becomes "/notes.txt". Any "/tmp/" that is left comes from some other
    // path.
    std::string outside = text;
    for (auto at = outside.find(root().native()); at != std::string::npos; at = outside.find(root().native())) {
      outside.erase(at, root().native().size());
    }
    EXPECT_EQ(outside.find("/tmp/"), std::string::npos) << text;
    for (const auto* list : {&says, &made.says}) {
      for (const auto& said : *list) {
        EXPECT_NE(text.find(said), std::string::npos) << "missing: " << said << "\nin: " << text;
      }
    }
  }

  // make runs before the host starts and leaves the file on disk; name only labels the failure
  // output.
  struct Case {
    const char* name;
    std::function<Made(UserErrorTexts&)> make;
    std::vector<std::string> says;
  };

  // Each case declared in modules.toml and registered through the client, on one host.
  void check_cases(bool require_signatures, const std::vector<Case>& cases) {
    // All files are made first because modules.toml has to name them before the host starts.
    // made[i] belongs to cases[i] throughout.
    std::vector<Made> made;
    std::vector<fs::path> declared;
    for (const auto& c : cases) {
      made.push_back(c.make(*this));
      declared.push_back(made.back().path);
    }
    start(require_signatures, declared);
    // A failed ASSERT inside start() returns from start() only, so it has to be asked for here.
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      {
        SCOPED_TRACE("modules.toml");
        expect_user_text(bootstrap_line(made[i].path), made[i], cases[i].says);
      }
      {
        SCOPED_TRACE("kyr admin registerModule");
        expect_user_text(register_module(made[i].path), made[i], cases[i].says);
      }
    }
  }

  core::TempDir dir_ = core::TempDir::create("kyr-user-errors-").value();
  // Declared after dir_ and so destroyed before it: the host object is gone by the time its
  // directory is removed.
  std::optional<test::HostProcess> host_;
};

// Signatures are not required here, so these unsigned bundles get as far as the check that each
// case is about.
TEST_F(UserErrorTexts, BundlesThatFailOnAnyHost) {
  check_cases(
      false,
      {
          {"a file that is no bundle",
           [](UserErrorTexts& t) {
             const auto path = t.root() / "notes.txt";
             std::ofstream(path) << "not a bundle\n";
             return Made{path, {}};
           },
           {"Unsupported bundle format (extension: txt). Expected .kyrz or .tar.gz"}},
          {"an artifact whose checksum differs",
           [](UserErrorTexts& t) {
             std::string other = echo_wasm();
             other.back() = static_cast<char>(other.back() ^ 1);  // same size, other digest
             // Used only to compute the checksums. They describe the altered wasm, while the zip
             // below carries the real one, so the digests disagree.
             const std::vector<test::KyrzEntry> claimed{{"META-INF/MANIFEST.tarn", wasm_manifest("sum-bad")},
                                                        {"bin/wasm/echo.wasm", other}};
             bundle::ZipWriter zip;
             (void)zip.add("META-INF/MANIFEST.tarn", claimed[0].content);
             (void)zip.add("bin/wasm/echo.wasm", echo_wasm());
             (void)zip.add("META-INF/CHECKSUMS.json", test::checksums_json(claimed));
             return Made{t.written("sum-bad.kyrz", zip.finish()), {}};
           },
           {"Checksum mismatch: expected ", "bin/wasm/echo.wasm"}},
          {"an artifact whose manifest digest differs",
           [](UserErrorTexts& t) {
             // The manifest declares a digest of the right length, 64 hex digits, that is not the
             // wasm's own.
             const auto bundle = test::build_kyrz(
                 {{"META-INF/MANIFEST.tarn", wasm_manifest("sha-bad", std::string(64, '0'))},
                  {"bin/wasm/echo.wasm", echo_wasm()}});
             return Made{t.written("sha-bad.kyrz", bundle), {}};
           },
           {"SHA256 checksum mismatch for artifact 'wasm'", "bin/wasm/echo.wasm"}},
          {"a bundle without bin/",
           [](UserErrorTexts& t) {
             const auto manifest_only = test::build_kyrz({{"META-INF/MANIFEST.tarn", wasm_manifest("no-bin")}});
             return Made{t.written("no-bin.kyrz", manifest_only), {}};
           },
           {"binaries directory not found"}},
      });
}

TEST_F(UserErrorTexts, BundlesAHostThatRequiresSignaturesRefuses) {
  check_cases(
      true,
      {
          {"an unsigned bundle",
           [](UserErrorTexts& t) { return Made{t.packed("plain"), {}}; },
           {"Signature verification required but signature file not found: bin/wasm/echo.sig"}},
          {"a legacy bundle without its .sig",
           [](UserErrorTexts& t) {
             // The legacy layout has kyr.tarn at the top and the wasm under artifacts/, so the
             // expected signature path differs from the bin/ one above.
             const auto tar = test::build_tar({{"kyr.tarn", wasm_manifest("legacy")},
                                               {"artifacts/wasm/echo.wasm", echo_wasm()}});
             return Made{t.written("legacy.tar.gz", test::gzip(tar)), {}};
           },
           {"Signature verification required but signature file not found: artifacts/wasm/echo.sig"}},
          {"a bundle signed by an untrusted key",
           [](UserErrorTexts& t) {
             const auto bundle = t.packed("stranger");
             // The key is made for this case and never added to the host's policy, so the
             // signature is present but its signer is unknown.
             const auto key = t.root() / "signing.key";
             EXPECT_EQ(t.kyr({"key", "generate", "--output", key.native()}).status, 0);
             const auto signed_run = t.kyr({"--json", "bundle", "sign", bundle.native(), "--key", key.native()});
             EXPECT_EQ(signed_run.status, 0) << signed_run.err;
             // With exceptions off, unreadable output parses to a discarded value that is no
             // object. hex then stays empty and the length check below reports the output.
             const auto signer = Json::parse(signed_run.out, nullptr, false);
             const std::string hex = signer.is_object() ? signer.value("public_key", "") : "";
             EXPECT_EQ(hex.size(), 64u) << signed_run.out;
             return Made{bundle,
                         {"Module signed by untrusted key: " + hex,
                          fmt::format("kyr policy add --key {} --name <NAME>", hex)}};
           },
           {}},
          {"a module directory",
           [](UserErrorTexts& t) { return Made{t.module_dir("dev-dir"), {}}; },
           {"needs require_signatures = false"}},
      });
}

// The help says "bundle file or module directory": a directory holding kyr.tarn
// registers and answers, as it loads from modules.toml.
TEST_F(UserErrorTexts, AModuleDirectoryRegisters) {
  // Signatures must be off: the case above shows a host that requires them refusing a module
  // directory.
  start(false);
  const auto dir = module_dir("dir-echo");
  const auto registered = kyr({"admin", "registerModule", "--bundle-path", dir.native(), "--json"});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err << host_->out();
  const auto reply = Json::parse(registered.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << registered.out;
  EXPECT_EQ(reply.value("module_id", ""), "dir-echo-0.1.0") << registered.out;
  // Registration alone does not show that the module runs, so a message goes to the service name
  // that wasm_manifest gave it, and the payload should come back unchanged.
  const auto answer =
      kyr({"admin", "sendMessage", "--service", "dir-echo.echo", "--payload", R"({"text": "hi"})", "--json"});
  ASSERT_EQ(answer.status, 0) << answer.out << answer.err;
  const auto answered = Json::parse(answer.out, nullptr, false);
  ASSERT_TRUE(answered.is_object()) << answer.out;
  EXPECT_EQ(answered.value("data", Json()), (Json{{"text", "hi"}})) << answer.out;

  // A directory without kyr.tarn is refused by its name.
  const auto empty = root() / "empty-dir";
  fs::create_directories(empty);
  const auto refused = register_module(empty);
  EXPECT_NE(refused.find("kyr.tarn not found in directory: " + empty.native()), std::string::npos) << refused;

  // A directory's sandbox is held to what a bundle's is: none reaches into the data directory.
  const auto nosy = module_dir("nosy-dir");
  // Appends to the manifest module_dir has just written, so this module differs from the one
  // accepted above in its name and its sandbox only.
  std::ofstream(nosy / "kyr.tarn", std::ios::app) << fmt::format("\n[sandbox]\nfs_read = [{}]\n",
                                                                  Json((data() / "tls").native()).dump());
  const auto sandboxed = register_module(nosy);
  const auto refusal = fmt::format("Sandbox path '{}' must not point to KYR data directory", (data() / "tls").native());
  EXPECT_NE(sandboxed.find(refusal), std::string::npos) << sandboxed;
  // The refusal must also leave nothing behind: the module may not turn up in the host's list.
  const auto listed = kyr({"module", "list", "--json"});
  EXPECT_EQ(listed.out.find("nosy-dir"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kyr::host::user_error_texts_test
