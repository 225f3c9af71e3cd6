#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/types/kyr_command.hpp"
#include "core/types/module_id.hpp"
#include "core/types/operator_entry.hpp"
#include "core/types/runtime_type.hpp"
#include "core/types/storage_module_metadata.hpp"
#include "core/types/trust_policy.hpp"

namespace kyr::core {
namespace {

TEST(RecordsTest, ModuleIdDisplayOrderAndHash) {
  ModuleId id{"auth", "1.0.0", "auth-0"};
  EXPECT_EQ(id.to_string(), "auth@1.0.0/auth-0");
  EXPECT_LT((ModuleId{"a", "2", "z"}), (ModuleId{"b", "1", "a"}));
  EXPECT_LT((ModuleId{"a", "1", "z"}), (ModuleId{"a", "2", "a"}));

  // Moving a character between fields gives a different id and, here, a different hash.
  std::unordered_set<ModuleId> ids{{"ab", "c", "d"}, {"a", "bc", "d"}, {"a", "b", "cd"}, {"ab", "c", "d"}};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(std::hash<ModuleId>{}({"ab", "c", "d"}), std::hash<ModuleId>{}({"a", "bc", "d"}));

  // Ids that differ in one field only, in its first, middle or last bytes, long and short:
  // all hash apart, and their low bits (a table's bucket) spread over every value.
  std::unordered_set<std::size_t> hashes;
  std::unordered_set<std::size_t> buckets;
  std::size_t made = 0;
  for (int i = 0; i < 4000; ++i) {
    const auto n = std::to_string(i);
    for (const ModuleId& m : {ModuleId{"module-" + n, "1.0.0", "default"}, ModuleId{"svc", "1.0." + n, "default"},
                              ModuleId{"svc", "1.0.0", n + "-instance-with-a-long-name"},
                              ModuleId{n + "x", "", ""}, ModuleId{"", "", "inst-" + n}}) {
      const auto h = std::hash<ModuleId>{}(m);
      hashes.insert(h);
      buckets.insert(h % 1024);
      ++made;
    }
  }
  EXPECT_EQ(hashes.size(), made);
  EXPECT_EQ(buckets.size(), 1024u);

  // Every byte of a part's last word counts, whatever the part's length: changing any
  // one of them changes the hash.
  for (std::size_t length = 1; length <= 23; ++length) {
    const std::string base(length, 'a');
    const auto unchanged = std::hash<ModuleId>{}({base, "1", "i"});
    for (std::size_t at = 0; at < length; ++at) {
      auto changed = base;
      changed[at] = 'b';
      EXPECT_NE(std::hash<ModuleId>{}({changed, "1", "i"}), unchanged) << "length " << length << ", byte " << at;
    }
  }
}

TEST(RecordsTest, RolesOrderByValue) {
  EXPECT_LT(Role::Viewer, Role::Operator);
  EXPECT_LT(Role::Operator, Role::Admin);
  EXPECT_EQ(static_cast<int>(Role::Viewer), 1);
  EXPECT_EQ(role_name(Role::Admin), "Admin");
}

TEST(RecordsTest, EnumTextFormsAreVariantNames) {
  EXPECT_EQ(runtime_type_name(RuntimeType::Native), "Native");
  EXPECT_EQ(runtime_type_name(RuntimeType::Wasm), "Wasm");
  EXPECT_EQ(runtime_type_name(RuntimeType::Process), "Process");
  EXPECT_EQ(trust_tier_name(TrustTier::Deprecated), "Deprecated");
  EXPECT_EQ(on_revoke_policy_name(OnRevokePolicy::BlockFuture), "BlockFuture");
}

TEST(RecordsTest, CommandVariantPositionsAndNames) {
  const std::pair<KyrCommand, const char*> cases[] = {
      {KyrCommand{KyrCommand::RegisterModule{}}, "RegisterModule"},
      {KyrCommand{KyrCommand::KvDelete{}}, "KvDelete"},
      {KyrCommand{KyrCommand::AddTrustPolicy{}}, "AddTrustPolicy"},
      {KyrCommand{KyrCommand::AddOperator{}}, "AddOperator"},
      {KyrCommand{KyrCommand::ClearCapabilityOverrides{}}, "ClearCapabilityOverrides"},
  };
  const std::size_t indices[] = {0, 7, 12, 17, 31};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.index(), indices[i]);
    EXPECT_EQ(cases[i].first.name(), cases[i].second);
  }
  EXPECT_EQ(KyrCommand::variant_name(32), "");
}

TEST(RecordsTest, ReplicationFactorDefaultsDiffer) {
  EXPECT_EQ(ModuleMetadata{}.replication_factor, 0u);
  EXPECT_EQ(StorageModuleMetadata{}.replication_factor, 1u);
}

}  // namespace
}  // namespace kyr::core
