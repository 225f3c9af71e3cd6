/*
 * Builds small module bundles in a temporary directory, runs them through the real loader and
 * checks either the loaded module or the exact wording of the refusal. The fixture owns the
 * runtime, the directory and a permissive key store, and its helpers turn the loader's coroutine
 * into a blocking call. The refusal cases unpack a bundle first, tamper with the unpacked files,
 * and only then hand them to the loader, while an inotify watch records whether a forbidden file
 * was opened. The last case needs no bundle: it derives capability declarations from a manifest
 * filled in by hand.
 */
#include "host/module_loader/module_loader.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/bundle_builder.hpp"
#include "core/formats/encoding.hpp"
#include "core/common/files.hpp"
#include "core/async/runtime.hpp"
#include "core/security/crypto_sha256.hpp"
#include "core/security/verification.hpp"
#include "host/module_loader/capability_declaration.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "support/read_text.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
namespace sec = core::security;

// Accepts whatever key it is asked about, so a signed bundle can fail here only over its signature
// or contents, not over who signed it.
class TrustAll final : public sec::SigningKeyTrustStore {
 public:
  boost::asio::awaitable<core::Result<sec::KeyTrustStatus>> check_key(sec::Ed25519PublicKeyBytes) override {
    co_return sec::KeyTrustStatus::trusted();
  }
};

// The extra text lands inside the [module] table, before the artifact table; a further table has
// to be appended to the result instead. size_bytes stays 1 whatever the content: the eight-byte
// wasm module is still expected to load, so these cases do not depend on the declared size.
std::string manifest_for(std::string_view runtime, std::string_view path, std::string_view sha256,
                         std::string_view extra = "") {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"demo\"\nversion = \"1.2.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"{0}\"]\n{3}[artifacts.{0}]\npath = \"{1}\"\nsha256 = \"{2}\"\n"
      "size_bytes = 1\n",
      runtime, path, sha256, extra);
}

class LoaderTest : public ::testing::Test {
 protected:
  // The helpers below block on this runtime, so a failed start has to end the case before a body
  // runs.
  void SetUp() override { ASSERT_TRUE(runtime_.start().has_value()); }

  // The counter gives every call a file of its own, so a case may build several bundles without
  // overwriting an earlier one.
  fs::path bundle(const std::vector<test::KyrzEntry>& entries) {
    const auto p = dir_.path() / fmt::format("b{}.kyrz", n_++);
    test::write_bytes(p, test::build_kyrz(entries));
    return p;
  }
  // A future needs a default-constructible value: the result travels in an optional.
  static boost::asio::awaitable<std::optional<LoaderResult<LoadedModule>>> boxed(
      boost::asio::awaitable<LoaderResult<LoadedModule>> work) {
    co_return co_await std::move(work);
  }
  // Passing no unpacked bundle makes the loader unpack the file itself. The outer dereference only
  // opens the optional that boxed() filled; the loader's own error stays in the returned result.
  LoaderResult<LoadedModule> load(const fs::path& path, core::RuntimeType type, bool signatures = false) {
    LoadOptions options;
    options.require_signatures = signatures;
    return *core::block_on(
        runtime_, boxed(load_module_from_bundle(runtime_.blocking_pool(), path, std::nullopt, type, options, trust_)));
  }

  // Takes over an already unpacked bundle, and with it the temporary directory, so whatever a case
  // needs from it (its root path, say) must be copied out before the call. Default load options
  // apply here.
  LoaderResult<LoadedModule> load_unpacked(const fs::path& path, UnpackedBundle unpacked, core::RuntimeType type) {
    return *core::block_on(runtime_, boxed(load_module_from_bundle(runtime_.blocking_pool(), path, std::move(unpacked),
                                                                   type, LoadOptions{}, trust_)));
  }

  // Declared first and therefore destroyed last, after the directory and the trust store that the
  // loading work refers to.
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  core::TempDir dir_ = core::TempDir::create().value();
  TrustAll trust_;
  int n_ = 0;
};

// Reports whether any watched file was opened or read since the watch began.
class OpenWatch {
 public:
  // Non-blocking, because touched() reads until the queue is empty: with a blocking descriptor the
  // expected outcome, no event at all, would hang in read().
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // The watch sits on the file itself rather than on its name, so opening it through a symbolic
  // link in the bundle counts too. A failed assertion leaves only this function; the calling case
  // goes on.
  void watch(const fs::path& p) { ASSERT_GE(::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS), 0) << p; }
  // Removing a watched file also reports an event (IN_IGNORED): only opens and reads count.
  bool touched() const {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char events[4096];
    bool touched = false;
    // Reading consumes the events, so a second call would report only what happened after the
    // first.
    for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        touched = touched || (e->mask & (IN_OPEN | IN_ACCESS)) != 0;
        // Records vary in length: a fixed header followed by len bytes of name. Stepping by the
        // header alone would land inside a name whenever one is present.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return touched;
  }

 private:
  int fd_;
};

using kyr::test::read_text;

TEST_F(LoaderTest, EachRuntimeLoadsEndToEnd) {
  struct Case {
    core::RuntimeType type;
    std::string runtime, path, content;
  };
  // The wasm header begins with a zero byte, so its length of 8 is given; built from the bare
  // literal the string would be empty. The ELF literal is split because E is a hex digit and would
  // otherwise be read as part of the \x7f escape.
  const Case cases[] = {
      {core::RuntimeType::Wasm, "wasm", "wasm/module.wasm", std::string("\0asm\1\0\0\0", 8)},
      {core::RuntimeType::Native, "native", "native/libdemo.so", "\x7f" "ELF"},
      {core::RuntimeType::Process, "process", "process/demo", "#!/bin/sh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    const std::string digest = sec::sha256_hex(c.content);
    auto path = bundle({{"META-INF/MANIFEST.tarn", manifest_for(c.runtime, c.path, digest)},
                        {"bin/" + c.path, c.content},
                        {"META-INF/docs/readme.md", "docs"},
                        {"config/defaults.toml", "level = 1\n"}});
    auto first = load(path, c.type);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->runtime_type, c.type);
    // The manifest's path is relative to the artifacts directory: wasm/module.wasm is the bundle
    // entry bin/wasm/module.wasm.
    EXPECT_EQ(first->artifact_path, first->bundle.artifacts_dir / c.path);
    EXPECT_EQ(first->metadata.name, "demo");
    EXPECT_EQ(first->metadata.version, "1.2.0");
    EXPECT_EQ(first->metadata.runtime, c.type);
    // The manifest names no health check, and the metadata then holds an empty string, not an
    // empty optional.
    EXPECT_EQ(first->metadata.health_check, std::optional<std::string>(""));
    EXPECT_EQ(first->module_id.name, "demo");
    EXPECT_EQ(first->module_id.instance.size(), 36u);
    ASSERT_TRUE(first->docs_dir.has_value());
    EXPECT_TRUE(fs::exists(*first->docs_dir / "readme.md"));
    // Loading the same file again must give a new instance id, so two loads of one bundle can be
    // told apart.
    auto second = load(path, c.type);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->module_id.instance, second->module_id.instance);
    const fs::path root = first->bundle.temp_dir.path();
    // Overwriting the result with an error destroys the loaded module, and its unpack directory
    // must go with it. The root path was copied beforehand because the module can no longer be
    // asked.
    first = std::unexpected(LoaderError::io("drop"));
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST_F(LoaderTest, FailuresOfTheLoadingSteps) {
  const std::string wasm = std::string("\0asm\1\0\0\0", 8);
  // The right digest in the wrong case: the comparison is exact, so hex letters in upper case
  // count as a mismatch. The cast to unsigned char keeps toupper defined for any char value.
  const std::string upper = [&] {
    std::string s = sec::sha256_hex(wasm);
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  struct Case {
    std::string label;
    std::vector<test::KyrzEntry> entries;
    bool signatures;
    std::string error;  // prefix of the display text
  };
  const std::vector<Case> cases = {
      {"upper-case digest",
       {{"META-INF/MANIFEST.tarn", manifest_for("wasm", "wasm/module.wasm", upper)}, {"bin/wasm/module.wasm", wasm}},
       false,
       "Validation error: SHA256 checksum mismatch for artifact 'wasm': expected " + upper + ", got "},
      {"declared artifact missing",
       {{"META-INF/MANIFEST.tarn", manifest_for("wasm", "wasm/other.wasm", "")}, {"bin/wasm/module.wasm", wasm}},
       false, "Validation error: Declared artifact 'wasm' not found at path: bin/wasm/other.wasm"},
      {"bad defaults",
       {{"META-INF/MANIFEST.tarn", manifest_for("wasm", "wasm/module.wasm", "")},
        {"bin/wasm/module.wasm", wasm},
        {"config/defaults.toml", "a = \n"}},
       false, "Validation error: Invalid defaults.toml: "},
      {"signature required",
       {{"META-INF/MANIFEST.tarn", manifest_for("wasm", "wasm/module.wasm", "")}, {"bin/wasm/module.wasm", wasm}},
       true,
       "Signature verification required but signature file not found: bin/wasm/module.sig. Module loading requires "
       "signatures."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = load(bundle(c.entries), core::RuntimeType::Wasm, c.signatures);
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared, since some messages end in a computed digest or in the TOML
    // parser's own words.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  // A bundle file whose own name breaks the path rules.
  auto odd = dir_.path() / "a..b.kyrz";
  // The copied bundle would by itself fail over its missing artifact, so getting the path error
  // instead shows that the file name is judged before that.
  fs::copy_file(bundle(cases[1].entries), odd);
  auto r = load(odd, core::RuntimeType::Wasm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Security violation: Invalid bundle path: Invalid path 'a..b.kyrz': parent directory traversal not allowed");
}

// Artifact paths that lead to what no checksum covers: each is refused before any
// file is opened, so no digest of a foreign file can appear in an error.
TEST_F(LoaderTest, HostileArtifactPathsAreRefusedUnread) {
  const fs::path outside = dir_.path() / "outside.so";
  std::ofstream(outside, std::ios::binary) << "bytes of a file outside the bundle";
  // Well formed but not the digest of the watched files. A loader that hashed one of them would
  // report a mismatch and print the real digest after "got", which the digest check at the end of
  // the loop would find.
  const std::string wrong(64, '0');
  const std::string platform_table =
      "[artifacts.native.platforms.linux-x86_64]\nfile = \"libdemo.so\"\nsha256 = \"\"\nsize = 1\n";
  // The target is captured by value because the returned function outlives this call. The unpacked
  // file is removed first, as a symlink cannot be created over an existing name.
  auto link_to = [](fs::path target) {
    return [target](const fs::path& file) {
      fs::remove(file);
      // A relative target is resolved from the link's own directory: from bin/native,
      // ../../extra/evil.so leads to extra/evil.so under the unpack root, beside bin.
      fs::create_symlink(target, file);
    };
  };
  // Two stages refuse: paths wrong as text fail while the manifest is validated, with this prefix;
  // paths that look fine but lead to the wrong thing on disk fail later as security violations.
  const std::string invalid = "TARN error: Validation error: Artifact 'native' ";
  const std::string violation = "Security violation: Artifact path {} ";
  struct Case {
    std::string label;
    std::string manifest;
    std::string file;                                   // the artifact's place under bin/
    std::function<void(const fs::path&)> tamper;        // done to that place after unpacking
    std::vector<fs::path> watched;                      // relative to the unpacked root, or absolute
    std::string error;                                  // "{}" stands for the artifact's path under bin/
  };
  // Rows with /dev/zero or a FIFO have nothing to watch. Opening them would show in another way:
  // /dev/zero has no end to read to, and opening a FIFO for reading waits for a writer.
  const std::vector<Case> cases = {
      {"parent", manifest_for("native", "../extra/evil.so", wrong), "native/libdemo.so", nullptr, {"extra/evil.so"},
       invalid + "path validation failed: Invalid path '../extra/evil.so': parent directory traversal not allowed"},
      {"absolute host file", manifest_for("native", "/etc/hostname", wrong), "native/libdemo.so", nullptr, {},
       invalid + "path validation failed: Invalid path '/etc/hostname': absolute paths not allowed"},
      {"absolute", manifest_for("native", outside.string(), wrong), "native/libdemo.so", nullptr, {outside},
       invalid + "path validation failed: Invalid path '" + outside.string() + "': absolute paths not allowed"},
      {"device", manifest_for("native", "/dev/zero", ""), "native/libdemo.so", nullptr, {},
       invalid + "path validation failed: Invalid path '/dev/zero': absolute paths not allowed"},
      {"platform file", manifest_for("native", "native", "") + "[artifacts.native.platforms.linux-x86_64]\n"
                                                                "file = \"../../extra/evil.so\"\nsha256 = \"\"\nsize = 1\n",
       "native/linux-x86_64/libdemo.so", nullptr, {"extra/evil.so"},
       invalid + "platform 'linux-x86_64' file validation failed: Invalid path '../../extra/evil.so': parent "
                 "directory traversal not allowed"},
      {"unlisted signature file", manifest_for("native", "native/x.sig", wrong), "native/x.sig", nullptr,
       {"bin/native/x.sig"}, violation + "is not a file listed in META-INF/CHECKSUMS.json"},
      {"link out", manifest_for("native", "native/libdemo.so", wrong), "native/libdemo.so", link_to(outside), {outside},
       violation + "leads outside the bundle's artifacts directory"},
      {"link to a device", manifest_for("native", "native/libdemo.so", ""), "native/libdemo.so", link_to("/dev/zero"), {},
       violation + "leads outside the bundle's artifacts directory"},
      {"link to a file beside bin", manifest_for("native", "native/libdemo.so", wrong), "native/libdemo.so",
       link_to("../../extra/evil.so"), {"extra/evil.so"}, violation + "leads outside the bundle's artifacts directory"},
      {"fifo", manifest_for("native", "native/libdemo.so", ""), "native/libdemo.so",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       {}, violation + "is not a regular file"},
      {"per-platform link out", manifest_for("native", "native", "") + platform_table, "native/linux-x86_64/libdemo.so",
       link_to(outside), {outside}, violation + "leads outside the bundle's artifacts directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // bin/native/x.sig is unlisted, as signature files are; so is extra/, which lies beside bin/.
    std::vector<test::KyrzEntry> entries{{"META-INF/MANIFEST.tarn", c.manifest}, {"extra/evil.so", "evil bytes", false}};
    entries.push_back({"bin/native/x.sig", "not code", false});
    // The signature-file row names an entry already added above, so adding it again would put a
    // duplicate in the bundle.
    if (c.file != "native/x.sig") entries.push_back({"bin/" + c.file, "\x7f" "ELF"});
    const auto path = bundle(entries);
    auto unpacked = unpack_bundle(path);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().to_string();
    const fs::path root = unpacked->temp_dir.path();
    // Done after unpacking, so the bundle passes the unpack step intact and the loader itself has
    // to notice the changed file.
    if (c.tamper) c.tamper(root / "bin" / c.file);
    OpenWatch watch;
    std::vector<std::string> digests;
    for (const auto& w : c.watched) {
      const fs::path file = w.is_absolute() ? w : root / w;
      // The digest is taken before the watch is set; the other way round this read would itself be
      // counted as a touch.
      digests.push_back(sec::sha256_hex(read_text(file)));
      watch.watch(file);
    }
    // Not watched, since other processes on the machine may open this file at any moment; only its
    // digest is looked for, and only where the file exists.
    if (c.label == "absolute host file" && fs::exists("/etc/hostname")) digests.push_back(sec::sha256_hex(read_text("/etc/hostname")));

    auto r = load_unpacked(path, std::move(*unpacked), core::RuntimeType::Native);
    if (r.has_value()) {
      // There is no error to inspect on a successful load, so the row is reported and the
      // remaining rows still run.
      ADD_FAILURE() << "loaded " << r->artifact_path;
      continue;
    }
    // Named by its place in the bundle, never the unpack directory.
    EXPECT_EQ(r.error().to_string(), fmt::format(fmt::runtime(c.error), "bin/" + c.file));
    EXPECT_FALSE(watch.touched()) << "a refused artifact was opened";
    for (const auto& d : digests) EXPECT_EQ(r.error().to_string().find(d), std::string::npos);
  }
}

TEST_F(LoaderTest, SignedBundleLoadsWhenSignaturesAreRequired) {
  const std::string wasm = std::string("\0asm\1\0\0\0", 8);
  const std::string manifest = manifest_for("wasm", "wasm/module.wasm", "");
  const auto key = sec::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{5}).value();
  // The signed digest covers the artifact followed by the manifest, in that order, and the
  // signature is made over the raw digest bytes, not their hex form. The fixed seed gives the same
  // key on every run.
  const auto digest = sec::blake3(wasm + manifest);
  const std::string sig = fmt::format(
      "-----BEGIN KYR SIGNATURE-----\nHash: {}\nSignature: {}\nPublicKey: {}\nSignedAt: now\n-----END KYR SIGNATURE-----\n",
      core::hex_encode(digest), core::base64_encode(key.sign(digest)), core::base64_encode(key.public_key().bytes()));
  auto r = load(bundle({{"META-INF/MANIFEST.tarn", manifest}, {"bin/wasm/module.wasm", wasm}, {"bin/wasm/module.sig", sig, false}}),
                core::RuntimeType::Wasm, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// A namespace counts as required when at least one of its capabilities is true: storage qualifies
// through read, network has only a false entry and drops out, and kv is added although the module
// provides it. Storage is also a required service yet is listed once.
TEST(CapabilityDeclaration, NamespacesAndFirstServiceFigures) {
  auto manifest = core::tarn::TarnManifest{};
  manifest.module.name = "demo";
  manifest.provides.services = {"kv", "other"};
  manifest.provides.events = {"changed"};
  core::tarn::ServiceRequirement storage;
  storage.service = "storage";
  manifest.requires_section.services = {storage};
  manifest.capabilities["storage"] = {{"read", true}, {"write", false}};
  manifest.capabilities["network"] = {{"connect", false}};
  manifest.capabilities["kv"] = {{"get", true}};
  manifest.services["kv"].timeout_ms = 2500;
  auto caps = derive_requires_from_capabilities(manifest);
  EXPECT_EQ(caps.provides, (std::vector<std::string>{"kv", "other", "changed"}));
  EXPECT_EQ(caps.requires_, (std::vector<std::string>{"storage", "kv"}));
  // 2500 ms becomes 2 seconds and 500000000 nanoseconds.
  EXPECT_EQ(caps.qos.max_latency, (core::Duration{2, 500000000u}));
  EXPECT_FALSE(caps.resources.max_throughput.has_value());
  EXPECT_FALSE(caps.resources.max_memory.has_value());
  // The per-minute limit is passed on as it stands, 600, without conversion to seconds. Setting it
  // also brings a memory figure of 104857600 bytes (100 * 1024 * 1024); before, both were absent.
  manifest.services["kv"].rate_limit_per_minute = 600;
  caps = derive_requires_from_capabilities(manifest);
  EXPECT_EQ(caps.resources.max_throughput, 600u);
  EXPECT_EQ(caps.resources.max_memory, 104857600u);
  // The kv settings are still in the manifest, but they are reached through the list of provided
  // services, so with that list empty no latency is derived.
  manifest.provides.services.clear();
  EXPECT_FALSE(derive_requires_from_capabilities(manifest).qos.max_latency.has_value());
}

}  // namespace
}  // namespace kyr::host
