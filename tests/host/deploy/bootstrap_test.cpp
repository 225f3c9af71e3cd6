#include <gtest/gtest.h>

#include "support/standin_mesh.hpp"

#include <capnp/serialize.h>

#include "core/endpoints/system_event_codec.hpp"
#include "core/log/log_capture.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/deploy/bundle_registration.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "support/bundle_builder.hpp"
#include "support/capnp_decode.hpp"
#include "support/deploy_fixture.hpp"

namespace kyr::host::testing {
namespace {

std::string bundle_manifest(const std::string& name, const std::string& wasm, const std::string& extra = {}) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"1.2.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"wasm\"]\n[artifacts.wasm]\npath = \"wasm/module.wasm\"\n"
      "sha256 = \"{}\"\nsize_bytes = 1\n{}",
      name, core::security::sha256_hex(wasm), extra);
}

class BootstrapTest : public DeployFixture {
 protected:
  fs::path write_bundle(const std::string& file, const std::string& name, const std::string& extra = {}) {
    const auto wasm = guest_bytes("echo");
    const auto path = data_.path() / "modules" / file;
    fs::create_directories(path.parent_path());
    test::write_bytes(path, test::build_kyrz({{"META-INF/MANIFEST.tarn", bundle_manifest(name, wasm, extra)},
                                              {"bin/wasm/module.wasm", wasm},
                                              {"META-INF/docs/readme.md", "docs"}}));
    return path;
  }

  void register_plain(const std::string& name, std::vector<std::string> tags = {}) {
    core::registry::ModuleMetadata md;
    md.name = name;
    md.version = "1.0.0";
    md.tags = std::move(tags);
    ASSERT_TRUE(run(registry_->register_module({name, "1.0.0", "x"}, {}, md)).has_value());
  }

  std::vector<std::string> registered_names() {
    std::vector<std::string> names;
    for (const auto& id : registered()) names.push_back(id.name);
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(BootstrapTest, FailOnBootstrapErrorDecidesWhetherOneFailureStopsIt) {
  module_dir("good", "1.0.0");
  write_text(data_.path() / "modules" / "broken" / "kyr.tarn", "not a manifest");
  write_modules_toml("version = \"1.0\"\nmodules = [[\"missing.kyrz\"], [\"broken\"], [\"good\"]]\n");
  {
    core::log::ScopedLogCapture capture;
    auto lenient = run(load_modules_from_manifest(host_));
    ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
    EXPECT_EQ(*lenient, 1U);
    EXPECT_TRUE(capture.sink().find(fmt::format("Bundle not found: {}, skipping",
                                                (data_.path() / "modules" / "missing.kyrz").string())));
    EXPECT_TRUE(capture.sink().find("Manifest bootstrap complete: 1/3 registered"));
  }
  run(stop_hot_reload_tasks(host_));
  for (const auto& id : registered()) ASSERT_TRUE(run(registry_->unregister_module(id)).has_value());

  auto strict_host = [&](std::string toml) {
    write_modules_toml(toml);
    auto config = host_->config();
    config.fail_on_bootstrap_error = true;
    auto strict = std::make_shared<HostRuntime>(config);
    strict->ready.store(true);
    strict->registry = registry_;
    strict->wasm_provider = wasm_;
    strict->blocking_pool = &runtime_.blocking_pool();
    auto result = run(load_modules_from_manifest(strict));
    run(stop_hot_reload_tasks(strict));
    return result;
  };
  auto missing = strict_host("version = \"1.0\"\nmodules = [[\"missing.kyrz\"], [\"good\"]]\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("Configuration error: Validation error: Bundle not found: {}",
                        (data_.path() / "modules" / "missing.kyrz").string()));
  EXPECT_TRUE(registered().empty());
  auto broken = strict_host("version = \"1.0\"\nmodules = [[\"broken\"], [\"good\"]]\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("Module load error: Invalid manifest: ")) << broken.error().to_string();
  EXPECT_TRUE(registered().empty());

  auto invalid = strict_host("version = \"2.0\"\n");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string(),
            "Configuration error: Validation error: Failed to load manifest: Invalid manifest: Unsupported version "
            "'2.0' (expected '1.0')");
  // One directory named by two texts is a duplicate.
  auto twice = strict_host(fmt::format("version = \"1.0\"\nmodules = [[\"good\"], [\"{}\"]]\n",
                                       (data_.path() / "modules" / "good").string()));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().to_string().find("Duplicate enabled bundle: ") != std::string::npos);
}

TEST_F(BootstrapTest, NoManifestDeploysNothing) {
  EXPECT_EQ(run(load_modules_from_manifest(host_)).value_or(99), 0U);
  write_modules_toml("version = \"1.0\"\n");
  EXPECT_EQ(run(load_modules_from_manifest(host_)).value_or(99), 0U);
}

TEST_F(BootstrapTest, PruneSparesBuiltinsAndEveryDeclaredName) {
  register_plain("sys", {"builtin"});
  register_plain("echo");   // named by a bundle file echo-1.0.0.kyrz whose manifest says echo
  register_plain("tool");   // named by a directory
  register_plain("stale");
  write_bundle("echo-1.0.0.kyrz", "echo");
  module_dir("tool", "1.0.0");
  write_modules_toml(
      "version = \"1.0\"\nprune_unmanifested = true\nmodules = [[\"echo-1.0.0.kyrz\"], [\"tool\"], [\"../up\"]]\n");
  // Then the bundle (echo 1.2.0) registers beside the kept echo 1.0.0, and the directory
  // is refused (tool 1.0.0 is taken).
  (void)run(load_modules_from_manifest(host_));
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"echo", "echo", "sys", "tool"}));

  const auto kept = kept_module_names({data_.path() / "modules" / "echo-1.0.0.kyrz", data_.path() / "modules" / "tool/",
                                       data_.path() / "modules" / ".hidden"});
  EXPECT_EQ(kept, (std::set<std::string>{".hidden", "echo", "echo-1.0.0", "tool"}));
}

TEST_F(BootstrapTest, ABundleIsVerifiedRegisteredDescribedAndLoaded) {
  const auto path = write_bundle("shapes.kyrz", "shapes",
                                 "[types.Req]\nx = \"int32\"\n[services.\"shapes.area\"]\ndescription = \"a\"\n"
                                 "input = \"Req\"\noutput = \"Req\"\ntimeout_ms = 1000\n");
  write_modules_toml("version = \"1.0\"\nmodules = [[\"shapes.kyrz\"]]\n");
  auto deployed = run(load_modules_from_manifest(host_));
  ASSERT_TRUE(deployed.has_value()) << deployed.error().to_string();
  ASSERT_EQ(*deployed, 1U);
  const auto ids = registered();
  ASSERT_EQ(ids.size(), 1U);
  EXPECT_TRUE(answers(ids[0]));
  EXPECT_TRUE(host_->schema_registry->types.contains("shapes:1.2.0:Req"));
  EXPECT_EQ(host_->schema_registry->services["shapes.area"].size(), 1U);
  auto docs = host_->docs_store->get("shapes");
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(fs::exists(*docs / "readme.md"));
  fs::remove_all(*docs);

  // Signatures required and no key trusted: the unsigned bundle is refused.
  auto config = host_->config();
  config.require_signatures = true;
  auto strict = std::make_shared<HostRuntime>(config);
  strict->ready.store(true);
  strict->registry = registry_;
  strict->wasm_provider = wasm_;
  strict->blocking_pool = &runtime_.blocking_pool();
  auto refused = run(register_module_from_bundle(strict, path, security_trust_store_or_in_memory(*strict).value()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with(
      fmt::format("Module load error: Failed to load module {}: Signature verification required", path.string())))
      << refused.error().to_string();
}

TEST_F(BootstrapTest, DirectoryModulesAreRefusedWhereSignaturesAreRequiredOrPathsLeave) {
  const auto dir = module_dir("echo", "1.0.0");
  auto config = host_->config();
  config.require_signatures = true;
  auto strict = std::make_shared<HostRuntime>(config);
  strict->ready.store(true);
  strict->registry = registry_;
  strict->wasm_provider = wasm_;
  auto refused = run(load_module_from_directory(strict, dir));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("Module load error: Directory module {} needs require_signatures = false", dir.string()));

  struct Case {
    const char* name;
    std::string artifact;
    std::string extra;
    const char* error;
  };
  auto outside = core::TempDir::create().value();
  write_text(outside.path() / "secret.wasm", guest_bytes("echo"));
  fs::create_symlink(outside.path() / "secret.wasm", dir / "bin" / "link.wasm");
  fs::create_symlink(outside.path(), dir / "bin" / "out");
  const std::vector<Case> cases = {
      {"absolute", (outside.path() / "secret.wasm").string(), "", "Module load error: Invalid manifest: "},
      {"dot-dot", "../../x.wasm", "", "Module load error: Invalid manifest: "},
      {"link to a file outside", "link.wasm", "", "Module load error: Invalid artifact path: link.wasm"},
      {"through a linked directory", "out/secret.wasm", "", "Module load error: Invalid artifact path: out/secret.wasm"},
      {"asset outside", "module.wasm", "[assets.a]\npath = \"bin/out/secret.wasm\"\nmime = \"a/b\"\n",
       "Module load error: Invalid asset path: bin/out/secret.wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.0", c.extra, c.artifact));
    auto result = run(load_module_from_directory(host_, dir));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
    EXPECT_TRUE(registered().empty());
  }
}

TEST_F(BootstrapTest, DirectoryLoadFailuresAndRecords) {
  const auto dir = data_.path() / "modules" / "plain";
  fs::create_directories(dir);
  auto missing = run(load_module_from_directory(host_, dir));
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("Module load error: kyr.tarn not found in directory: {}", dir.string()));
  write_text(dir / "kyr.tarn", module_tarn("plain", "1.0.0"));
  auto no_file = run(load_module_from_directory(host_, dir));
  EXPECT_EQ(no_file.error().to_string(),
            fmt::format("Module load error: Artifact not found: {}", (dir / "bin" / "module.wasm").string()));

  module_dir("plain", "1.0.0",
             "[ext]\nnote = \"abc\"\ntarn_types = \"replaced\"\n[config.level]\ntype = \"int64\"\ndefault = 1\n"
             "[config.mode]\ntype = \"float\"\nenum = [1, \"a\", true]\nmin = 1\n[dependencies.absent]\nversion = \"1\"\n");
  core::log::ScopedLogCapture capture;
  auto loaded = run(load_module_from_directory(host_, dir));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(capture.sink().find(
      "Dev mode: skipping dependency validation for plain: Dependency validation failed: Missing module dependency: "
      "module 'absent' is not registered"));
  auto md = run(registry_->get_module(*loaded));
  ASSERT_TRUE(md.has_value() && md->has_value());
  const auto& ext = (*md)->ext;
  auto text = [&](const std::string& key) {
    auto it = ext.find(key);
    return it == ext.end() ? std::string("<none>") : std::string(it->second.begin(), it->second.end());
  };
  EXPECT_EQ(text("note"), "\"abc\"");
  EXPECT_EQ(text("tarn_types"), "{}");
  EXPECT_EQ(text("tarn_services"), "{}");
  EXPECT_EQ((*md)->replication_factor, 1U);
  EXPECT_EQ((*md)->runtime, core::RuntimeType::Wasm);
  auto schema = run(registry_->get_config_schema("plain:1.0.0"));
  ASSERT_TRUE(schema.has_value() && schema->has_value());
  const auto& level = (**schema).at("level");
  EXPECT_EQ(level.field_type, "u32");
  EXPECT_FALSE(level.required);
  const auto& mode = (**schema).at("mode");
  EXPECT_EQ(mode.field_type, "string");
  EXPECT_TRUE(mode.required);
  EXPECT_EQ(mode.allowed_values, (std::vector<std::string>{"1", "a", "true"}));
  EXPECT_FALSE(mode.range.has_value());
  EXPECT_TRUE(capture.sink().find("Unknown TARN config type, treating as string"));

  // A second load of the same name and version while it runs is refused: one instance
  // of a name@version on a node, never a second registration.
  auto second = run(load_module_from_directory(host_, dir));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            fmt::format("Module load error: Module {} is already loaded", loaded->to_string()));
  EXPECT_EQ(registered().size(), 1U);
}

class FakeCluster final : public core::mesh::MeshCluster {
 public:
  std::vector<core::mesh::ClusterNodeRecord> nodes;
  void force_shutdown() override {}
  boost::asio::awaitable<std::shared_ptr<core::mesh::RuntimeMesh>> first_node() override {
    if (nodes.empty()) co_return nullptr;
    auto node = std::make_shared<kyr::test::StandInNode>(nodes.front().node_id);
    node->labels = nodes.front().labels;
    co_return node;
  }
  boost::asio::awaitable<std::vector<core::mesh::ClusterNodeRecord>> node_records() override { co_return nodes; }
};

std::string native_manifest(const std::string& name, const std::string& so, const std::string& extra = {}) {
  return fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{}\"\nversion = \"1.0.0\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"MIT\"\nruntime_targets = [\"native\"]\n[artifacts.native]\npath = \"native/libm.so\"\n"
      "sha256 = \"{}\"\nsize_bytes = 1\n{}",
      name, core::security::sha256_hex(so), extra);
}

TEST_F(BootstrapTest, PlacementAndPlatformsAgainstTheCluster) {
  const std::string so = "\x7f" "ELF";
  auto native_bundle = [&](const std::string& file, const std::string& platform, const std::string& extra = {}) {
    const auto path = data_.path() / (file + ".kyrz");
    test::write_bytes(path, test::build_kyrz({{"META-INF/MANIFEST.tarn", native_manifest(file, so, extra)},
                                              {"bin/native/libm.so", so},
                                              {"bin/native/" + platform + "/libm.so", so}}));
    return path;
  };
  auto trust = security_trust_store_or_in_memory(*host_).value();

  // Standalone: this host's own platform is the cluster's.
  auto foreign = run(register_module_from_bundle(host_, native_bundle("a", "linux-riscv64"), trust));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_string(),
            "Platform incompatible: module requires [\"linux-riscv64\"], cluster has [\"linux-x86_64\"]");
  EXPECT_TRUE(registered().empty());
  // Without a native runtime the same bundle for this platform fails after registering.
  auto here = run(register_module_from_bundle(host_, native_bundle("b", "linux-x86_64"), trust));
  ASSERT_FALSE(here.has_value());
  EXPECT_TRUE(here.error().to_string().starts_with("Module load error: Native runtime not available for module b@1.0.0/"));
  ASSERT_EQ(registered().size(), 1U);
  EXPECT_EQ(run(registry_->get_module(registered()[0])).value()->platforms, std::vector<std::string>{"linux-x86_64"});

  // A cluster: its nodes' platform labels count, and placement is checked on its first node.
  auto cluster = std::make_shared<FakeCluster>();
  cluster->nodes = {{"n1", {{"kyr.io/platform", "linux-riscv64"}, {"zone", "a"}}, 3}};
  host_->mesh_cluster = cluster;
  auto riscv = run(register_module_from_bundle(host_, native_bundle("c", "linux-riscv64"), trust));
  EXPECT_TRUE(riscv.error().to_string().starts_with("Module load error: Native runtime not available")) << riscv.error().to_string();
  const auto placed = native_bundle("d", "linux-riscv64", "[ext]\nplacement_constraints = [{NodeLabels = [\"zone=b\"]}]\n");
  auto refused = run(register_module_from_bundle(host_, placed, trust));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("Module load error: Placement validation failed for {}: Placement constraint validation failed: "
                        "No active nodes satisfy constraint: NodeLabels([\"zone=b\"])",
                        placed.string()));
  // A constraint that does not decode is ignored.
  auto ignored = run(register_module_from_bundle(
      host_, native_bundle("e", "linux-riscv64", "[ext]\nplacement_constraints = \"nonsense\"\n"), trust));
  EXPECT_TRUE(ignored.error().to_string().starts_with("Module load error: Native runtime not available"));
  cluster->nodes.front().labels.erase("kyr.io/platform");
  auto unlabelled = run(register_module_from_bundle(host_, native_bundle("f", "linux-riscv64"), trust));
  EXPECT_EQ(unlabelled.error().to_string(), "Platform incompatible: module requires [\"linux-riscv64\"], cluster has []");
  host_->mesh_cluster.reset();
}

TEST_F(BootstrapTest, WithACacheTheBundleIsStoredAndNamedInTheRecord) {
  auto cache = run(BundleCache::create(runtime_.blocking_pool(), data_.path() / "bundle_cache"));
  ASSERT_TRUE(cache.has_value());
  host_->bundle_cache = *cache;
  const auto path = write_bundle("cached.kyrz", "cached");
  auto trust = security_trust_store_or_in_memory(*host_).value();
  ASSERT_TRUE(run(register_module_from_bundle(host_, path, trust)).has_value());
  const auto md = run(registry_->get_module(registered().at(0))).value().value();
  ASSERT_TRUE(md.bundle_checksum.has_value());
  EXPECT_EQ(md.bundle_size, fs::file_size(path));
  auto stored = run((*cache)->get(*md.bundle_checksum));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE(answers(registered().at(0)));
  host_->bundle_cache.reset();
}

TEST(SystemEventTest, ModuleUnloadedGoldenBytes) {
  auto bytes = core::endpoints::encode_module_unloaded(1700000000, 1, "m@1.0.0/i", "node-t");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(test::capnp_decode("system_event.capnp", "SystemEvent", *bytes),
            "(seconds = 1700000000, kind = (moduleUnloaded = (reason = 1, seconds = 1700000000, "
            "moduleId = \"m@1.0.0/i\", nodeId = \"node-t\")))");
  // Root data: word 0 the seconds, the kind tag 2 at byte 8 of the data section.
  ASSERT_GE(bytes->size(), 32U);
  const std::size_t data = 8 + 8;  // segment table, root pointer
  EXPECT_EQ((*bytes)[data + 8], 2);
  EXPECT_EQ((*bytes)[data + 9], 0);
}

}  // namespace
}  // namespace kyr::host::testing
