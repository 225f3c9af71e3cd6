/*
 * Tests how modules are looked up, registered from a bundle, unregistered and given a deployment
 * configuration through the admin methods. A recording provider stands in for the native runtime:
 * its flags make a load, on_ready or unload fail, and its call lists show what it was asked to do.
 * The tests compare three things after a call: the reply, the registry's list of modules and what
 * the runtime still holds. Bundles are built in memory and written below the temporary data
 * directory. The last test covers placement constraints, and the one before it the sandbox paths
 * that a module may not claim.
 */
#include <gtest/gtest.h>

#include "host/admin/methods_fixture.hpp"
#include "core/log/log_capture.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/admin/module_registration.hpp"
#include "host/reconcile/reconcile_fixture.hpp"
#include "support/bundle_builder.hpp"

namespace kyr::host::admin_modules_test {

namespace fs = std::filesystem;
using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::json;
using core::ModuleId;
using reconcile_test::RecordingProvider;

// Never consulted: these tests load unsigned bundles.
class NoKeys final : public core::security::SigningKeyTrustStore {
 public:
  // Fails if it is asked, so a load that did consult the store would get an error and not a quiet
  // approval.
  boost::asio::awaitable<core::Result<core::security::KeyTrustStatus>> check_key(
      core::security::Ed25519PublicKeyBytes) override {
    co_return core::fail(core::CoreError::configuration("Trust store error: not used"));
  }
};

// A bundle whose manifest names `runtime` and carries `extra` TOML.
std::vector<std::uint8_t> bundle_bytes(const std::string& name, const std::string& runtime,
                                       const std::string& extra = {}) {
  // The length 8 is required because the literal starts with a NUL byte, at which the plain
  // C-string constructor would stop. Appending the name gives bundles with different names
  // different artifacts and hashes.
  const std::string artifact = runtime == "wasm" ? std::string("\0asm\1\0\0\0", 8) + name : "ELF" + name;
  const std::string file = runtime == "wasm" ? "module.wasm" : "libm.so";
  // The sha256 is computed from the artifact, so the two agree for any name. The extra text goes
  // last, which lets it open TOML tables of its own, such as [types.Point] or [sandbox].
  const auto manifest = fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"1.2.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"{}\"]\n[artifacts.{}]\npath = \"{}/{}\"\nsha256 = \"{}\"\n"
      "size_bytes = 1\n{}",
      name, runtime, runtime, runtime, file, core::security::sha256_hex(artifact), extra);
  // The archive entry lies under bin/, a prefix the manifest's path leaves out: native/libm.so in
  // the manifest is stored as bin/native/libm.so.
  return test::build_kyrz({{"META-INF/MANIFEST.tarn", manifest}, {"bin/" + runtime + "/" + file, artifact}});
}

// Sets up a native runtime and no WebAssembly or process runtime, which several tests below rely
// on.
class ModuleMethodsTest : public AdminMethodsFixture {
 protected:
  void SetUp() override {
    AdminMethodsFixture::SetUp();
    context_->native_runtime = native_;
    context_->signing_key_trust_store = std::make_shared<NoKeys>();
  }

  // Writing the same name twice targets the same file, as the file name comes from the module name
  // alone.
  fs::path write_bundle(const std::string& name, const std::string& runtime = "native", const std::string& extra = {}) {
    const auto path = data_.path() / "bundles" / (name + ".kyrz");
    fs::create_directories(path.parent_path());
    test::write_bytes(path, bundle_bytes(name, runtime, extra));
    return path;
  }

  // A listing that fails counts as an empty list.
  std::vector<ModuleId> registered() { return run(registry_->list_modules()).value_or(std::vector<ModuleId>{}); }

  std::shared_ptr<RecordingProvider> native_ = std::make_shared<RecordingProvider>(core::runtime::RuntimeTarget::Native);
};

TEST_F(ModuleMethodsTest, ModuleInfoFindsTheRegisteredInstanceByNameAndVersion) {
  // Registered and not loaded by any runtime yet: LOADING.
  ASSERT_TRUE(run(registry_->add({"my-mod", "1.2.0", "inst-7"}, {"svc"}, {"dep"})).has_value());
  // The name itself contains a hyphen, so the split has to happen before the version: my-mod and
  // 1.2.0. The instance inst-7 is neither needed in the request nor shown in the reply.
  auto found = call("getModuleInfo", {{"module_id", "my-mod-1.2.0"}});
  EXPECT_EQ(found, json::parse(R"({"error": null, "found": true, "metadata": {"id": "my-mod-1.2.0", "last_error": null,
      "memory_bytes": null, "name": "my-mod", "provides": ["svc"], "requires": ["dep"], "restarts": 0,
      "runtime": "native", "state": "LOADING", "status": "LOADING", "version": "1.2.0"}})"));

  struct Case {
    json request;
    std::string error;
  };
  // Text without a hyphen, such as demo, fails the format check. The @ form and the form with an
  // empty version get past it and end as not found, unlike in unregisterModule, which accepts @.
  const Case cases[] = {
      {json::object(), "Missing 'module_id' parameter"},
      {{{"module_id", 12}}, "Missing 'module_id' parameter"},
      {{{"module_id", json::object()}}, "Missing 'module_id' parameter"},
      {{{"module_id", "demo"}}, "Invalid module_id format: demo. Expected format: name-version"},
      {{{"module_id", "my-mod@1.2.0"}}, "Module not found: my-mod@1.2.0"},
      {{{"module_id", "my-mod-"}}, "Module not found: my-mod-"},
      {{{"module_id", "my-mod-9.9.9"}}, "Module not found: my-mod-9.9.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("getModuleInfo", c.request), (json{{"error", c.error}, {"found", false}, {"metadata", nullptr}}))
        << c.request.dump();
  }
  // A module whose record cannot be read is reported as not found, with no word of the registry
  // error.
  registry_->fail_record_reads_of({{"my-mod", "1.2.0", "inst-7"}});
  EXPECT_EQ(call("getModuleInfo", {{"module_id", "my-mod-1.2.0"}})["error"], "Module not found: my-mod-1.2.0");
}

TEST_F(ModuleMethodsTest, UnregisterParsesBothFormsAndUnloadsWhatTheRuntimeHolds) {
  struct Case {
    std::string text;
    ModuleId id;
  };
  // An @ takes precedence over a hyphen, so a@b-c means name a and version b-c. With neither
  // separator the whole text serves as both name and version, as solo shows.
  const Case forms[] = {
      {"demo@1.2.0", {"demo", "1.2.0", "a"}},
      {"my-mod-1.2.0", {"my-mod", "1.2.0", "b"}},
      {"a@b-c", {"a", "b-c", "c"}},
      {"solo", {"solo", "solo", "d"}},
  };
  for (const auto& f : forms) {
    ASSERT_TRUE(run(registry_->add(f.id, {}, {})).has_value());
    // Marks the module as held by the runtime without a load, so there is something to unload.
    native_->run(f.id);
    EXPECT_EQ(call("unregisterModule", {{"module_id", f.text}}), json::parse(R"({"error": null, "success": true})"))
        << f.text;
    EXPECT_FALSE(native_->has_module(f.id)) << f.text;
  }
  EXPECT_TRUE(registered().empty());

  // An empty name or an empty version is refused, whichever separator is used.
  for (const char* bad : {"demo-", "-1.0", "@1.0", "demo@"}) {
    EXPECT_EQ(call("unregisterModule", {{"module_id", bad}})["error"],
              fmt::format("Invalid module_id format: {}. Expected format: name@version or name-version", bad));
  }
  EXPECT_EQ(call("unregisterModule", {{"module_id", 3}})["error"], "Missing 'module_id' parameter");
  // Well formed but not registered, so the error comes from the unregistering itself and not from
  // the format check.
  auto absent = call("unregisterModule", {{"module_id", "ghost@1.0.0"}});
  EXPECT_EQ(absent["success"], false);
  EXPECT_TRUE(absent["error"].get<std::string>().starts_with("Failed to unregister module: ")) << absent.dump();
}

TEST_F(ModuleMethodsTest, AnUnloadFailureOtherThanNotLoadedIsReported) {
  const ModuleId held{"held", "1.0.0", "h"};
  const ModuleId idle{"idle", "1.0.0", "i"};
  ASSERT_TRUE(run(registry_->add(held, {}, {})).has_value());
  ASSERT_TRUE(run(registry_->add(idle, {}, {})).has_value());
  native_->run(held);
  // Stays set for the next two calls, so the success for idle proves that no unload was tried for
  // it.
  native_->fail_unload = true;
  core::log::ScopedLogCapture capture;
  // The registry entry is already gone when the unload fails, and the error says so. A caller must
  // not read success false as still registered.
  EXPECT_EQ(call("unregisterModule", {{"module_id", "held@1.0.0"}}),
            json::parse(R"({"error": "Module unregistered but not unloaded: Runtime error: unload refused",
                            "success": false})"));
  EXPECT_EQ(capture.sink().count("Failed to unload native module from runtime: Runtime error: unload refused"), 1U);
  // Not loaded anywhere: nothing to unload, success.
  EXPECT_EQ(call("unregisterModule", {{"module_id", "idle@1.0.0"}})["success"], true);
  // The one entry is held: the runtime was not asked to unload idle, which it did not hold.
  EXPECT_EQ(native_->unload_calls(), std::vector<ModuleId>{held});

  // Stopped by another task between the look and the unload: gone either way, success.
  const ModuleId raced{"raced", "1.0.0", "r"};
  ASSERT_TRUE(run(registry_->add(raced, {}, {})).has_value());
  native_->run(raced);
  native_->fail_unload = false;
  // Makes the module disappear after it was seen as loaded and before the unload takes effect.
  native_->stopped_elsewhere_first = true;
  EXPECT_EQ(call("unregisterModule", {{"module_id", "raced@1.0.0"}}), json::parse(R"({"error": null, "success": true})"));
  native_->stopped_elsewhere_first = false;

  // Without a readable record the runtime is unknown: every runtime holding it lets go.
  const ModuleId lost{"lost", "1.0.0", "l"};
  ASSERT_TRUE(run(registry_->add(lost, {}, {})).has_value());
  native_->run(lost);
  native_->fail_unload = false;
  // The runtime type is read from the record, so an unreadable record leaves it unknown.
  registry_->fail_record_reads_of({lost});
  EXPECT_EQ(call("unregisterModule", {{"module_id", "lost@1.0.0"}})["success"], true);
  EXPECT_FALSE(native_->has_module(lost));
  EXPECT_EQ(capture.sink().count("Runtime type unknown for lost@1.0.0; attempting unload from all runtimes"), 1U);
  // Clears the failure list so that the record of the next module can be read and its runtime type
  // is known.
  registry_->fail_record_reads_of({});

  // A WebAssembly module on a host without that runtime: unregistered, nothing unloaded.
  core::registry::ModuleMetadata wasm;
  wasm.name = "w";
  wasm.version = "1.0.0";
  wasm.runtime = core::RuntimeType::Wasm;
  ASSERT_TRUE(run(registry_->register_module({"w", "1.0.0", "x"}, {}, wasm)).has_value());
  EXPECT_EQ(call("unregisterModule", {{"module_id", "w-1.0.0"}})["success"], true);
}

TEST_F(ModuleMethodsTest, DeploymentConfigurationsReachTheRegistry) {
  EXPECT_EQ(call("registerDeployment", json::object()),
            json::parse(R"({"error": "Missing 'deployment_config' parameter", "success": false})"));
  // A null value counts as present, so it passes the missing-parameter check and fails as a
  // configuration instead.
  auto null_config = call("registerDeployment", {{"deployment_config", nullptr}});
  EXPECT_TRUE(null_config["error"].get<std::string>().starts_with("Invalid deployment configuration: "))
      << null_config.dump();
  // This configuration is well formed and is used twice: it is refused while the registry has no
  // manifest for calc 1.0.0 and accepted once it has one.
  const json config = {{"module_name", "calc"},   {"module_version", "1.0.0"}, {"replicas", 1},
                       {"placement_constraints", json::array()}, {"cluster_config", {{"level", "high"}}},
                       {"node_config", json::object()}};
  auto unknown = call("registerDeployment", {{"deployment_config", config}});
  EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("Failed to register deployment: ")) << unknown.dump();

  core::tarn::TarnManifest manifest;
  // The field matches the level entry in cluster_config, whose value "high" is a string.
  manifest.config["level"] = core::tarn::ConfigField{.type = "string"};
  // Goes to the registry inside the double, since the manifest is test data and not part of the
  // behaviour under test.
  run(registry_->inner->register_manifest({"calc", "1.0.0", "c"}, manifest));
  EXPECT_EQ(call("registerDeployment", {{"deployment_config", config}}),
            json::parse(R"({"error": null, "success": true})"));
  // Deployments are stored under name:version, a third spelling beside the @ and hyphen forms of
  // the admin methods.
  EXPECT_TRUE(run(registry_->get_deployment_config("calc:1.0.0")).value().has_value());
}

TEST_F(ModuleMethodsTest, RegistrationFromABundleRecordsItsChecksumAndStartsIt) {
  const auto path = write_bundle("shapes", "native", "[types.Point]\nx = \"int32 @0\"\n");
  core::log::ScopedLogCapture capture;
  auto reply = call("registerModule", {{"bundle_path", path.string()}});
  EXPECT_EQ(reply, json::parse(R"({"error": null, "module_id": "shapes-1.2.0", "success": true})"));
  // Stops the test if the list has another length, because the next line takes its first element.
  ASSERT_EQ(registered().size(), 1U);
  const auto id = registered()[0];
  EXPECT_EQ(native_->load_calls(), std::vector<ModuleId>{id});
  auto record = run(registry_->get_module(id)).value();
  ASSERT_TRUE(record.has_value());
  const auto bytes = core::read_file<std::vector<std::uint8_t>>(path).value();
  // This checksum covers the whole bundle file with BLAKE3, unlike the SHA-256 in the manifest,
  // which covers the artifact inside it.
  EXPECT_EQ(record->bundle_checksum, core::security::blake3_hex(bytes));
  EXPECT_EQ(record->bundle_size, bytes.size());
  ASSERT_TRUE(record->ext.contains("tarn_types"));
  // The ext values are raw bytes, so they are turned into a string before the search.
  EXPECT_NE(std::string(record->ext["tarn_types"].begin(), record->ext["tarn_types"].end()).find("Point"),
            std::string::npos);
  // Present although this manifest declares no services, so a reader cannot take the entry's
  // existence as a sign that there are some.
  EXPECT_TRUE(record->ext.contains("tarn_services"));
  EXPECT_EQ(capture.sink().count("Module registered successfully: shapes-1.2.0 (runtime: Native)"), 1U);
  // The bundle is recorded, so that an operator can load it afresh (kyr module restart).
  const auto recorded = admin::sandbox_comparison_path(path).string();
  ASSERT_TRUE(record->ext.contains("bundle_path"));
  EXPECT_EQ(std::string(record->ext["bundle_path"].begin(), record->ext["bundle_path"].end()), recorded);
  EXPECT_EQ(call("getModuleInfo", {{"module_id", "shapes-1.2.0"}})["metadata"]["bundle_path"], recorded);

  // The same module again is deployed over the registered instance: still one instance,
  // loaded afresh under its id.
  auto again = call("registerModule", {{"bundle_path", path.string()}});
  EXPECT_EQ(again, json::parse(R"({"error": null, "module_id": "shapes-1.2.0", "success": true})"));
  EXPECT_EQ(registered(), std::vector<ModuleId>{id});
  // The same id twice: the second registration loads the module again and does not create another
  // instance.
  EXPECT_EQ(native_->load_calls(), (std::vector<ModuleId>{id, id}));
  EXPECT_EQ(capture.sink().count("Deploying over the registered instance " + id.to_string()), 1U);
}

TEST_F(ModuleMethodsTest, RegistrationRefusalsAndRollBacks) {
  struct Case {
    json request;
    std::string error;
  };
  // The last row names a file that does not exist, which is noticed when the runtime type is read
  // from the bundle.
  const Case early[] = {
      {json::object(), "Missing 'bundle_path' parameter"},
      {{{"bundle_path", 5}}, "Missing 'bundle_path' parameter"},
      {{{"bundle_path", nullptr}}, "Missing 'bundle_path' parameter"},
      {{{"bundle_path", (data_.path() / "none.kyrz").string()}},
       "Failed to detect runtime type for " + (data_.path() / "none.kyrz").string() + ": "},
  };
  for (const auto& c : early) {
    auto reply = call("registerModule", c.request);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply.dump();
    EXPECT_EQ(reply["success"], false);
  }
  context_->signing_key_trust_store = nullptr;
  // The bundle does not exist either, yet the trust store error is reported, so that check comes
  // before the file is opened.
  EXPECT_EQ(call("registerModule", {{"bundle_path", "/nowhere.kyrz"}})["error"],
            "Security trust store not available - cannot verify module signatures");
  // Put back, because the registrations below would otherwise stop at the same check.
  context_->signing_key_trust_store = std::make_shared<NoKeys>();

  // A process module on a host without the process runtime is registered, then taken back.
  EXPECT_EQ(call("registerModule", {{"bundle_path", write_bundle("proc", "process").string()}})["error"],
            "Process runtime not available in this configuration");
  // A failed load is taken back; a failed on_ready is taken back and unloaded.
  native_->fail_load = true;
  EXPECT_EQ(call("registerModule", {{"bundle_path", write_bundle("broken").string()}})["error"],
            "Failed to load native module: Runtime error: load refused");
  // Load and on_ready fail in turn, one flag at a time, so that a failure can be tied to its step.
  native_->fail_load = false;
  native_->fail_ready = true;
  EXPECT_EQ(call("registerModule", {{"bundle_path", write_bundle("sleepy").string()}})["error"],
            "Module initialization failed (on_ready): Runtime error: not ready");
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(native_->loaded_modules().empty());
  // One unload for two failed modules: broken was not loaded, so there was nothing to unload,
  // while sleepy had loaded before on_ready failed.
  ASSERT_EQ(native_->unload_calls().size(), 1U);
  EXPECT_EQ(native_->unload_calls()[0].name, "sleepy");
}

TEST_F(ModuleMethodsTest, SandboxPathsIntoTheDataDirectoryAreRefused) {
  // The canonical form resolves symbolic links in the temporary path itself, so that the expected
  // directories below match resolved paths.
  const fs::path d = fs::canonical(data_.path());
  fs::create_directories(d / "tls" / "certs");
  fs::create_directories(d / "elsewhere");
  // A link outside tls that leads into it, to show that the check follows links and does not just
  // compare text.
  fs::create_directory_symlink(d / "tls", d / "elsewhere" / "link");
  // Shares the data directory's text as a prefix but is a different directory, so it must not
  // count as a hit.
  const fs::path sibling = d.string() + "-backup";
  struct Case {
    std::vector<std::string> read;
    std::vector<std::string> write;
    // The first part is the path as the manifest wrote it, the second the protected directory it
    // falls into.
    std::optional<std::pair<std::string, std::string>> hit;
  };
  // The reported directory is the narrowest one known: tls/certs gives tls, while elsewhere/x lies
  // in no listed subdirectory and gives the data directory itself. Dots are resolved first, so
  // tls/../trust/x counts as trust, and a leading /.. stays at the root.
  const Case cases[] = {
      {{}, {d.string()}, std::pair{d.string(), d.string()}},
      {{(d / "tls" / "certs").string()}, {}, std::pair{(d / "tls" / "certs").string(), (d / "tls").string()}},
      {{(d / "tls" / ".." / "trust" / "x").string()}, {}, std::pair{(d / "tls" / ".." / "trust" / "x").string(), (d / "trust").string()}},
      {{"/.." + d.string() + "/raft/log"}, {}, std::pair{"/.." + d.string() + "/raft/log", (d / "raft").string()}},
      {{(d / "elsewhere" / "link" / "key.pem").string()}, {}, std::pair{(d / "elsewhere" / "link" / "key.pem").string(), (d / "tls").string()}},
      {{(d / "elsewhere" / "x").string()}, {}, std::pair{(d / "elsewhere" / "x").string(), d.string()}},
      {{sibling.string(), "/tmp/other"}, {"relative/path"}, std::nullopt},
      {{"/tmp/ok"}, {(d / "data" / "db").string()}, std::pair{(d / "data" / "db").string(), (d / "data").string()}},
  };
  for (const auto& c : cases) {
    core::tarn::SandboxConfig sandbox{c.read, c.write, {}};
    EXPECT_EQ(admin::sandbox_protected_hit(sandbox, data_.path()), c.hit)
        << (c.read.empty() ? c.write[0] : c.read[0]);
  }

  // Sends the same rule through registerModule, to show that a bundle's [sandbox] table is checked
  // and stops the registration.
  const auto path = write_bundle("nosy", "native", fmt::format("[sandbox]\nfs_read = [\"{}\"]\n", (d / "tls" / "certs").string()));
  EXPECT_EQ(call("registerModule", {{"bundle_path", path.string()}})["error"],
            fmt::format("Sandbox path '{}' must not point to KYR data directory '{}'", (d / "tls" / "certs").string(),
                        (d / "tls").string()));
  EXPECT_TRUE(registered().empty());
}

TEST(ModulePlacementConstraints, TheLabelMapWinsOverExt) {
  core::tarn::TarnManifest manifest;
  manifest.ext["placement_constraints"] = nlohmann::ordered_json::parse(R"([{"MinMemory": 5}])");
  // With no placement labels set, the constraints come from ext.
  auto from_ext = admin::placement_constraints_from_manifest(manifest);
  ASSERT_EQ(from_ext.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<core::PlacementConstraint::MinMemory>(from_ext[0].value));
  manifest.placement.constraints["zone"] = "b";
  auto from_labels = admin::placement_constraints_from_manifest(manifest);
  ASSERT_EQ(from_labels.size(), 1U);
  // A label entry becomes key=value text, so zone with the value b reads zone=b.
  EXPECT_EQ(std::get<core::PlacementConstraint::NodeLabels>(from_labels[0].value).value,
            std::vector<std::string>{"zone=b"});
  // The labels have to go first, or they would hide the ext value being tested next.
  manifest.placement.constraints.clear();
  // A string where a list is expected gives no constraints and no error.
  manifest.ext["placement_constraints"] = "nonsense";
  EXPECT_TRUE(admin::placement_constraints_from_manifest(manifest).empty());
}

}  // namespace kyr::host::admin_modules_test
