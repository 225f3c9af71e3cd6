// Capability names derived from a manifest's `capabilities` and services'
// permissions: aliases, rewrite rows, de-duplication and the namespace log events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log_capture.hpp"
#include "core/tarn/capability_namespace.hpp"

namespace {

using namespace kyr::core;
using namespace kyr::core::tarn;

using Operations = std::vector<std::pair<std::string, bool>>;

TarnManifest manifest_with(const std::vector<std::pair<std::string, Operations>>& capabilities,
                           const std::vector<std::vector<std::string>>& permissions = {}) {
  TarnManifest m;
  for (const auto& [ns, ops] : capabilities) {
    for (const auto& [op, enabled] : ops) m.capabilities[ns][op] = enabled;
    m.capabilities[ns];  // a namespace without operations is still an entry
  }
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    m.services["svc" + std::to_string(i)].permissions = permissions[i];
  }
  return m;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NormalizeCapabilityNamespace, AliasRows) {
  const std::pair<const char*, const char*> rows[] = {
      {"kv", "storage"},           {"kvstore", "storage"},    {"kv_store", "storage"},
      {"events", "eventbus"},      {"event_bus", "eventbus"}, {"messagebus", "messaging"},
      {"message_bus", "messaging"}, {"registry", "discovery"}, {"asset_resolver", "assets"},
      // Not aliases: canonical names, other case, near misses.
      {"storage", "storage"},      {"KV", "KV"},              {"kv ", "kv "},
      {"eventBus", "eventBus"},    {"", ""},                  {"blob", "blob"},
  };
  for (const auto& [alias, canonical] : rows) EXPECT_EQ(normalize_capability_namespace(alias), canonical) << alias;
}

TEST(NormalizeCapabilityNamespace, ReturnsTheInputItselfWhenNotAnAlias) {
  const std::string custom = "custom_ns";
  EXPECT_EQ(normalize_capability_namespace(custom).data(), custom.data());
}

struct NamespaceCase {
  const char* name;
  std::vector<std::pair<std::string, Operations>> capabilities;
  std::vector<std::vector<std::string>> permissions;
  std::vector<std::string> expected;  // compared as sets; see the ordering tests below
  std::size_t infos;
  std::size_t warns;
};

TEST(CollectRequiredCapabilities, Table) {
  const NamespaceCase cases[] = {
      {"empty manifest", {}, {}, {}, 0, 0},
      {"alias kv", {{"kv", {{"get", true}}}}, {}, {"storage.get"}, 1, 0},
      {"two aliases of one namespace", {{"kv", {{"get", true}}}, {"kv_store", {{"get", true}}}}, {}, {"storage.get"}, 2, 0},
      {"storage blob", {{"storage", {{"blob", true}}}}, {}, {"blob_store.read", "blob_store.write"}, 0, 0},
      {"storage persistent", {{"storage", {{"persistent", true}}}}, {}, {"storage.read", "storage.write"}, 0, 0},
      {"rewrite after normalisation", {{"kvstore", {{"local", true}}}}, {}, {"local_store.read", "local_store.write"}, 1, 0},
      {"registry discover", {{"registry", {{"discover", true}}}}, {}, {"discovery.query"}, 1, 0},
      {"registry list", {{"registry", {{"list", true}}}}, {}, {"discovery.list"}, 1, 0},
      {"asset_resolver serve", {{"asset_resolver", {{"serve", true}}}}, {}, {"assets.read"}, 1, 0},
      {"observability rows",
       {{"observability", {{"record", true}, {"health", true}, {"trace", true}}}},
       {},
       {"observability.metrics.record", "observability.health.register", "observability.trace"},
       0,
       0},
      {"disabled operation", {{"events", {{"publish", true}, {"subscribe", false}}}}, {}, {"eventbus.publish"}, 1, 0},
      {"canonical without rows", {{"blob_store", {{"read", true}}}}, {}, {"blob_store.read"}, 0, 0},
      {"case-sensitive namespace", {{"KV", {{"get", true}}}}, {}, {"KV.get"}, 0, 1},
      {"unknown namespace", {{"custom", {{"on", true}, {"off", false}}}}, {}, {"custom.on"}, 0, 1},
      {"all operations disabled", {{"kv", {{"get", false}}}, {"custom", {{"x", false}}}}, {}, {}, 1, 1},
      {"namespace without operations", {{"message_bus", {}}}, {}, {}, 1, 0},
      {"rows keyed by canonical namespace only", {{"assets", {{"blob", true}}}, {"storage", {{"serve", true}}}}, {},
       {"assets.blob", "storage.serve"}, 0, 0},
      {"operation text as written", {{"messaging", {{"Send", true}, {"send.all", true}}}}, {},
       {"messaging.Send", "messaging.send.all"}, 0, 0},
      {"permissions as written, once",
       {{"storage", {{"persistent", true}}}},
       {{"storage.read", "custom:perm"}, {"custom:perm", "KV.GET"}},
       {"storage.read", "storage.write", "custom:perm", "KV.GET"},
       0,
       0},
      {"one name from two rows", {{"storage", {{"persistent", true}, {"read", true}}}}, {}, {"storage.read", "storage.write"}, 0, 0},
  };
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  for (const NamespaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture.sink().clear();
    const auto names = collect_required_capabilities(manifest_with(c.capabilities, c.permissions));
    EXPECT_EQ(sorted(names), sorted(c.expected));
    EXPECT_EQ(names.size(), sorted(c.expected).size());
    EXPECT_EQ(capture.sink().count("Capability namespace alias normalized"), c.infos);
    EXPECT_EQ(capture.sink().count("Unknown capability namespace (not a canonical namespace)"), c.warns);
  }
}

TEST(CollectRequiredCapabilities, RewrittenNamesAreAdjacentAndInRowOrder) {
  for (const auto& [op, first, second] :
       {std::tuple{"blob", "blob_store.read", "blob_store.write"}, std::tuple{"local", "local_store.read", "local_store.write"},
        std::tuple{"persistent", "storage.read", "storage.write"}}) {
    const auto names = collect_required_capabilities(
        manifest_with({{"storage", {{"zzz", true}, {op, true}, {"aaa", true}, {"mmm", true}}}}));
    const auto at = std::find(names.begin(), names.end(), first);
    ASSERT_NE(at, names.end()) << op;
    ASSERT_NE(at + 1, names.end()) << op;
    EXPECT_EQ(*(at + 1), second) << op;
  }
}

TEST(CollectRequiredCapabilities, PermissionsFollowDerivedNamesAndFirstOccurrenceWins) {
  const auto names = collect_required_capabilities(manifest_with(
      {{"kv", {{"get", true}, {"put", true}}}, {"events", {{"publish", true}}}, {"custom", {{"x", true}}}},
      {{"zeta.perm", "storage.get"}, {"alpha.perm", "zeta.perm"}}));
  ASSERT_EQ(names.size(), 6U);
  const std::vector<std::string> derived(names.begin(), names.begin() + 4);
  EXPECT_EQ(sorted(derived), sorted({"storage.get", "storage.put", "eventbus.publish", "custom.x"}));
  const std::vector<std::string> permissions(names.begin() + 4, names.end());
  EXPECT_EQ(sorted(permissions), sorted({"zeta.perm", "alpha.perm"}));
}

TEST(CollectRequiredCapabilities, LogEventsCarryTheirFields) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  (void)collect_required_capabilities(manifest_with({{"kv", {{"get", true}}}, {"KV", {}}}));
  const auto info = capture.sink().find("Capability namespace alias normalized");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->target, "kyr_core::tarn");
  EXPECT_EQ(info->level, log::Level::Info);
  ASSERT_NE(info->field("alias"), nullptr);
  EXPECT_EQ(info->field("alias")->text(), "kv");
  ASSERT_NE(info->field("canonical"), nullptr);
  EXPECT_EQ(info->field("canonical")->text(), "storage");
  const auto warn = capture.sink().find("Unknown capability namespace (not a canonical namespace)");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->target, "kyr_core::tarn");
  EXPECT_EQ(warn->level, log::Level::Warn);
  ASSERT_NE(warn->field("namespace"), nullptr);
  EXPECT_EQ(warn->field("namespace")->text(), "KV");
}

}  // namespace
