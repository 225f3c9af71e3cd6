// Version-ordered provider lists, the three selection operations and dependency
// resolution.
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "registry_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

using mesh::registry::MeshRegistryError;

class VersionsTest : public RegistryFixture {
 protected:
  static tarn::TarnManifest requiring(std::vector<ServiceRequirement> reqs) {
    tarn::TarnManifest m;
    m.requires_section.services = std::move(reqs);
    return m;
  }
  void add_version(const std::string& name, const std::string& version, std::vector<std::string> services) {
    add(mid(name, version), provides(std::move(services)));
  }
  std::vector<std::string> versions_of(const std::string& pattern, const char* requirement = nullptr) {
    std::optional<semver::VersionReq> req;
    if (requirement != nullptr) req = semver::VersionReq::parse(requirement).value();
    auto ids = run(registry_->list_module_versions(pattern, req));
    EXPECT_TRUE(ids.has_value());
    std::vector<std::string> out;
    for (const auto& id : *ids) out.push_back(id.version);
    return out;
  }
  static ServiceRequirement need(std::string service, std::optional<std::string> version = std::nullopt,
                                 bool optional = false, std::optional<std::string> fallback = std::nullopt) {
    return ServiceRequirement{std::move(service), std::move(version), optional, std::move(fallback)};
  }
};

TEST_F(VersionsTest, HighestVersionFirstInNumericOrder) {
  for (const char* v : {"1.2.0", "1.10.0", "0.9.9", "1.10.0-rc.1", "2.0.0+build"}) {
    add_version("p" + std::string(v), v, {"payments.charge"});
  }
  EXPECT_EQ(versions_of("payments.charge"),
            (std::vector<std::string>{"2.0.0+build", "1.10.0", "1.10.0-rc.1", "1.2.0", "0.9.9"}));
  EXPECT_EQ(versions_of("payments.*"), versions_of("payments.charge"));
}

TEST_F(VersionsTest, RequirementTable) {
  for (const char* v : {"1.5.0", "2.1.0", "2.2.0-beta.1", "3.0.0"}) add_version("p" + std::string(v), v, {"svc"});
  struct Case {
    const char* requirement;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"^2", {"2.1.0"}},
      {">=1.5, <3", {"2.1.0", "1.5.0"}},
      {"~1.5", {"1.5.0"}},
      {"*", {"3.0.0", "2.1.0", "1.5.0"}},
      {"=2.2.0-beta.1", {"2.2.0-beta.1"}},
      {">=2.2.0-beta.0", {"3.0.0", "2.2.0-beta.1"}},
      {"2.*", {"2.1.0"}},
      {">3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requirement);
    EXPECT_EQ(versions_of("svc", c.requirement), c.expected);
  }
}

TEST_F(VersionsTest, UnusableVersionsAreLeftOut) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  add_version("good", "1.0.0", {"svc"});
  add_version("bad", "latest", {"svc"});
  EXPECT_EQ(versions_of("svc"), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(capture.sink().count("Module has invalid semantic version, skipping"), 1U);
  auto warn = capture.sink().find("Module has invalid semantic version, skipping");
  EXPECT_EQ(warn->field("version")->text(), "latest");

  auto sel = run(registry_->find_providers_by_version({need("svc")}));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->at("svc").module_id, mid("good"));
}

TEST_F(VersionsTest, SelectionOperationsPickTheHighestMatchingVersion) {
  add_version("old", "1.5.0", {"svc"});
  add_version("new", "2.1.0", {"svc"});
  const std::vector<ServiceRequirement> reqs{need("svc", "^2"), need("other.*", std::nullopt, true)};
  const ProviderSelection expected{mid("new", "2.1.0"), semver::Version::parse("2.1.0").value(), 1.0F};

  auto a = run(registry_->find_providers_by_version(reqs));
  auto b = run(registry_->select_provider(requiring(reqs)));
  auto c = run(registry_->find_provider(reqs));
  for (auto* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->has_value()) << r->error().to_string();
    EXPECT_EQ(r->value().size(), 1U);  // the optional one is skipped
    EXPECT_EQ(r->value().at("svc"), expected);
  }
  EXPECT_TRUE(run(registry_->find_provider({})).value().empty());
}

TEST_F(VersionsTest, SelectionErrorTable) {
  add_version("old", "1.5.0", {"svc"});
  struct Case {
    const char* name;
    std::vector<ServiceRequirement> reqs;
    MeshRegistryError by_version;
    MeshRegistryError select;
    MeshRegistryError find;
  };
  const std::string bad_parse =
      "Invalid version constraint 'x.y' for service 'svc': " + semver::VersionReq::parse("x.y").error().to_string();
  const Case cases[] = {
      {"unmet requirement",
       {need("svc", "^2")},
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' matching version constraint '^2'"),
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' with version constraint '^2'"),
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' matching version constraint '^2'")},
      {"normalised against as written",
       {need("svc", ">= 2.0")},
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' matching version constraint '>=2.0'"),
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' with version constraint '>= 2.0'"),
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'svc' matching version constraint '>=2.0'")},
      {"no provider at all",
       {need("svc"), need("none")},
       MeshRegistryError::dependency_not_satisfied("No provider found for required service 'none'"),
       MeshRegistryError::dependency_not_satisfied("No provider found for required service 'none'"),
       MeshRegistryError::dependency_not_satisfied("No provider found for required service 'none'")},
      {"unparsable requirement",
       {need("svc", "x.y")},
       MeshRegistryError::dependency_not_satisfied(bad_parse),
       MeshRegistryError::configuration(bad_parse),
       MeshRegistryError::configuration(bad_parse)},
      {"fallback without provider",
       {need("none", std::nullopt, false, "gone")},
       MeshRegistryError::dependency_not_satisfied("No provider found for required service 'none'"),
       MeshRegistryError::dependency_not_satisfied("No provider found for required service 'none'"),
       MeshRegistryError::dependency_not_satisfied(
           "No provider found for required service 'none' (primary) or 'gone' (fallback)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = run(registry_->find_providers_by_version(c.reqs));
    auto b = run(registry_->select_provider(requiring(c.reqs)));
    auto f = run(registry_->find_provider(c.reqs));
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(a.error().to_string(), c.by_version.to_string());
    EXPECT_EQ(b.error().to_string(), c.select.to_string());
    EXPECT_EQ(f.error().to_string(), c.find.to_string());
  }
}

TEST_F(VersionsTest, FallbackIsRecordedUnderThePrimaryNameWithoutItsVersion) {
  add_version("cache", "0.1.0", {"cache.get"});
  auto r = run(registry_->find_provider({need("kv.get", "^5", false, "cache.get")}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->at("kv.get").module_id, mid("cache", "0.1.0"));
  // An optional requirement whose fallback has no provider either is skipped.
  auto skipped = run(registry_->find_provider({need("kv.get", std::nullopt, true, "nothing")}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
}

TEST_F(VersionsTest, VersionComesFromTheRecordNotTheId) {
  // The id says 1.0.0, the registry record says otherwise: the record decides.
  add_version("a", "1.0.0", {"svc"});
  ModuleMetadata wrong = meta_for(mid("b"));
  wrong.version = "not-a-version";
  ASSERT_TRUE(run(registry_->register_module(mid("b"), provides({"svc"}), wrong)).has_value());
  EXPECT_EQ(versions_of("svc"), std::vector<std::string>{"1.0.0"});
}

struct DependencyCase {
  const char* name;
  // Each module: name, provides, requires. The first module is the one resolved.
  std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> modules;
  std::optional<std::string> error;  // the display text, none for success
};

TEST_F(VersionsTest, DependencyResolutionTable) {
  const DependencyCase cases[] = {
      {"requires nothing", {{"a", {"x"}, {}}}, std::nullopt},
      {"satisfied chain", {{"a", {}, {"b.svc"}}, {"b", {"b.svc"}, {"c.svc"}}, {"c", {"c.svc"}, {}}}, std::nullopt},
      {"self-provided requirement is no cycle", {{"a", {"a.svc"}, {"a.svc"}}}, std::nullopt},
      {"self-provided through a wildcard", {{"a", {"a.*"}, {"a.get"}}, {"b", {"b"}, {"a.get"}}}, std::nullopt},
      {"two-module cycle names the start",
       {{"a", {"a.svc"}, {"b.svc"}}, {"b", {"b.svc"}, {"a.svc"}}},
       "Configuration error: Circular dependency detected involving module a@1.0.0/i1"},
      {"cycle further down the chain",
       {{"a", {}, {"b.svc"}}, {"b", {"b.svc"}, {"c.svc"}}, {"c", {"c.svc"}, {"b.svc"}}},
       "Configuration error: Circular dependency detected involving module a@1.0.0/i1"},
      {"cycle through a second provider of a self-provided service",
       {{"a", {"x"}, {"x"}}, {"b", {"x"}, {"y"}}, {"c", {"y"}, {"x"}}},
       "Configuration error: Circular dependency detected involving module a@1.0.0/i1"},
      {"missing direct dependency",
       {{"a", {}, {"b.svc", "nobody"}}, {"b", {"b.svc"}, {}}},
       "Configuration error: Missing dependency: no provider found for service 'nobody'"},
      {"missing indirect dependency is not checked", {{"a", {}, {"b.svc"}}, {"b", {"b.svc"}, {"nobody"}}},
       std::nullopt},
      {"missing is reported before a cycle",
       {{"a", {"a.svc"}, {"b.svc", "nobody"}}, {"b", {"b.svc"}, {"a.svc"}}},
       "Configuration error: Missing dependency: no provider found for service 'nobody'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_ = InMemoryRegistry::create();
    for (const auto& [name, prov, req] : c.modules) add(mid(name), provides(prov, req));
    auto r = run(registry_->resolve_dependencies(mid(std::get<0>(c.modules.front()))));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace kyr::core::registry::testing
