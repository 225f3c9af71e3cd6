/*
 * Small builders make ids, metadata, deployments, policies and actors, and sample_commands
 * combines them into a list of labelled commands. The values are fixed, so two calls give equal
 * samples and a test can compare a decoded command with a freshly built one. Many sit on an edge:
 * the ends of an integer's range, empty beside absent, bytes that are not text. Changing one to an
 * ordinary value quietly drops the case it stands for.
 */
#pragma once
// Sample records and one or more commands of every variant, with options present
// and absent and maps non-empty, shared by the binary and JSON form tests and the
// state machine tests.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types/kyr_command.hpp"

namespace kyr::core::samples {

using Cmd = KyrCommand;
using PC = PlacementConstraint;

// The version is the same for every name: module_id("auth") is auth, 1.2.3, auth-0. It is
// independent of the 2.0.0 that full_metadata carries.
inline ModuleId module_id(const std::string& name) { return ModuleId{name, "1.2.3", name + "-0"}; }

inline ActorContext actor(bool with_addr) {
  return ActorContext{"fp-op", "alice", with_addr ? std::optional<std::string>("10.0.0.1:5000") : std::nullopt};
}

inline ModuleMetadata full_metadata() {
  ModuleMetadata m;
  m.name = "auth";
  m.version = "2.0.0";
  m.runtime_type = RuntimeType::Process;
  m.config.settings = {{"level", "debug"}, {"port", "8080"}};
  // The section named empty has no entries, so a form that drops empty maps would lose its key.
  m.config.sections = {{"db", {{"url", "sqlite://x"}, {"pool", "4"}}}, {"empty", {}}};
  m.provides_services = {"auth.login", "auth.logout"};
  m.dependencies = {"kv"};
  // Above 65535, so a 16-bit field would cut it to 4464.
  m.replication_factor = 70000;
  m.wasm_path = std::filesystem::path("/srv/modules/auth.wasm");
  // One constraint of each kind used here, in a fixed order. The largest 64-bit number shows up a
  // detour through a double, which cannot hold it exactly and rounds it to 2^64.
  m.placement_constraints = {
      PC{PC::MinMemory{std::numeric_limits<std::uint64_t>::max()}},
      PC{PC::MinCPU{4}},
      PC{PC::MaxLatency{Duration{5, 250'000'000}}},
      PC{PC::NodeLabels{{"zone=eu", "gpu"}}},
      PC{PC::AntiAffinity{{module_id("cache"), module_id("db")}}},
      PC{PC::PreferredNodes{{"node-1", "node-2"}}},
  };
  m.platforms = {"linux-x86_64", "linux-aarch64"};
  m.bundle_checksum = "b3:abcdef";
  m.bundle_size = 123456789;
  m.signing_key_fingerprint = "SHA256:xyz";
  // A zero byte must not end the blob, and 0xFF never occurs in valid UTF-8, so the value cannot
  // pass as plain text. The second key has no bytes but must survive.
  m.ext = {{"blob", {0x00, 0xFF, 0x10}}, {"empty", {}}};
  return m;
}

// Sets three fields and leaves the rest at their defaults, the counterpart to full_metadata.
inline ModuleMetadata minimal_metadata() {
  ModuleMetadata m;
  m.name = "tiny";
  m.version = "0.1.0";
  m.runtime_type = RuntimeType::Wasm;
  return m;
}

inline DeploymentConfig deployment() {
  // Together with the key nested below, this puts maps inside maps: nested, then depth, then leaf.
  ConfigValue::Map inner{{"depth", ConfigValue{ConfigValue::Map{{"leaf", ConfigValue{std::uint16_t{1}}}}}},
                         {"on", ConfigValue{true}}};
  DeploymentConfig d;
  d.module_name = "auth";
  d.module_version = "2.0.0";
  d.replicas = 3;
  d.placement_constraints = {"zone=eu"};
  // The integer types are spelled out because a bare 8080 would be an int. 70000 needs more than
  // 16 bits, while 8080 does not.
  d.cluster_config = {
      {"port", ConfigValue{std::uint16_t{8080}}},
      {"limit", ConfigValue{std::uint32_t{70000}}},
      {"name", ConfigValue{std::string("svc")}},
      {"debug", ConfigValue{false}},
      {"nested", ConfigValue{inner}},
      {"empty", ConfigValue{ConfigValue::Map{}}},
  };
  // node-2 is present with no overrides, which differs from not being listed.
  d.node_config = {{"node-1", {{"port", ConfigValue{std::uint16_t{9090}}}}}, {"node-2", {}}};
  return d;
}

// With options true the policy is a revoked one with its optional fields filled; with false those
// fields stay at their defaults.
inline TrustPolicy policy(bool options) {
  TrustPolicy p;
  p.fingerprint = "SHA256:key";
  // Gives 0, 7, 14 and so on, with the cast keeping the low eight bits, so a shifted or reordered
  // key does not compare equal.
  for (std::size_t i = 0; i < p.public_key.size(); ++i) p.public_key[i] = static_cast<std::uint8_t>(i * 7);
  p.name = "Vendor key";
  p.tier = TrustTier::Deprecated;
  p.on_revoke = OnRevokePolicy::Terminate;
  p.added_at = -5;
  p.added_by = "admin";
  p.revoked = options;
  if (options) {
    p.contact = "sec@example.org";
    p.expires_at = 1'700'000'000;
    p.notes = "rotated";
    // The lowest 64-bit value has no positive counterpart, so code that negates it before writing
    // its digits overflows.
    p.revoked_at = std::numeric_limits<std::int64_t>::min();
    p.revoked_by = "root";
  }
  return p;
}

inline UuidBytes uuid(std::uint8_t seed) {
  UuidBytes u{};
  // Bytes count up from the seed, so uuid(1) begins 1, 2, 3; a sum above 255 wraps to 0.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(seed + i);
  return u;
}

// The labels are distinct, so a failing test can name the sample; keep them so when adding one.
inline std::vector<std::pair<std::string, KyrCommand>> sample_commands() {
  std::vector<std::pair<std::string, KyrCommand>> out;
  auto add = [&](std::string name, KyrCommand c) { out.emplace_back(std::move(name), std::move(c)); };
  add("RegisterModule full", {Cmd::RegisterModule{module_id("auth"), "node-1", full_metadata(), "b3:abc", 4096,
                                                  {"node-1", "node-2"}}});
  add("RegisterModule minimal", {Cmd::RegisterModule{module_id("tiny"), "", minimal_metadata(), "", 0, {}}});
  add("UpdateModuleState", {Cmd::UpdateModuleState{module_id("auth"), "Running"}});
  add("RemoveModule", {Cmd::RemoveModule{module_id("auth")}});
  add("BulkRegisterModules", {Cmd::BulkRegisterModules{{BulkModuleEntry{module_id("a"), full_metadata(), "c1", 1},
                                                        BulkModuleEntry{module_id("b"), minimal_metadata(), "c2", 2}},
                                                       "node-3"}});
  // 1ULL << 40 is 1,099,511,627,776, too large for 32 bits; the ULL suffix keeps the shift itself
  // from overflowing an int.
  add("UpdateModule", {Cmd::UpdateModule{module_id("auth"), "b3:new", 1ULL << 40, full_metadata()}});
  add("KvPut", {Cmd::KvPut{"auth", "session/1", {1, 2, 3, 0, 255}, 1'700'000'000}});
  add("KvPutWithTtl", {Cmd::KvPutWithTtl{"auth", "t", {}, -1, 3600}});
  add("KvDelete", {Cmd::KvDelete{"auth", "session/1"}});
  // This sample expects no value and the next expects an empty one. The two must stay different
  // after a round trip.
  add("KvCompareAndSwap absent", {Cmd::KvCompareAndSwap{"auth", "k", std::nullopt, {9}}});
  add("KvCompareAndSwap empty", {Cmd::KvCompareAndSwap{"auth", "k", Bytes{}, {}}});
  add("KvBatch", {Cmd::KvBatch{"auth", {KvBatchOp{KvBatchOp::Put{"a", {1}}}, KvBatchOp{KvBatchOp::Delete{"b"}}}, 7}});
  add("KvBatch empty", {Cmd::KvBatch{"auth", {}, 0}});
  add("RegisterModuleWithConfig", {Cmd::RegisterModuleWithConfig{"auth", "2.0.0", deployment()}});
  add("UpdateModuleConfig", {Cmd::UpdateModuleConfig{"auth", "2.0.1", DeploymentConfig{}}});
  add("AddTrustPolicy full", {Cmd::AddTrustPolicy{policy(true)}});
  add("AddTrustPolicy bare", {Cmd::AddTrustPolicy{policy(false)}});
  add("UpdateTrustPolicy", {Cmd::UpdateTrustPolicy{"fp", "n", "Core", "Quarantine", "c", -3, "x"}});
  add("UpdateTrustPolicy empty", {Cmd::UpdateTrustPolicy{"fp", {}, {}, {}, {}, {}, {}}});
  add("RevokeTrustPolicy", {Cmd::RevokeTrustPolicy{"fp", "root"}});
  add("RegisterEventSubscription",
      {Cmd::RegisterEventSubscription{
          uuid(1), SubscriptionMetadata{uuid(1), module_id("auth"), "orders.*", "node-1", TimePoint{1'700'000'000, 5}}}});
  add("UnregisterEventSubscription", {Cmd::UnregisterEventSubscription{uuid(0xF0)}});
  add("AddOperator", {Cmd::AddOperator{Operator{"fp-op", "alice", "-----BEGIN PUBLIC KEY-----\n...",
                                                {"modules.deploy", "kv.read"}, 10, 20}}});
  add("RemoveOperator", {Cmd::RemoveOperator{"fp-op"}});
  // The payload is itself JSON text, so its quotes have to be escaped when the command is written
  // as JSON.
  add("StorageRegisterModule", {Cmd::StorageRegisterModule{R"({"name":"auth","version":"1"})"}});
  add("StorageUnregisterModule", {Cmd::StorageUnregisterModule{"auth"}});
  add("RegisterServiceProvider", {Cmd::RegisterServiceProvider{"auth.login", "node-1", "auth", "tcp://x:1"}});
  add("UnregisterServiceProvider", {Cmd::UnregisterServiceProvider{"auth.login", "node-1"}});
  add("ReplaceModulePlacement", {Cmd::ReplaceModulePlacement{module_id("auth"), "node-1", "node-2", {"node-2", "n3"}}});
  add("MarkNodeFailed", {Cmd::MarkNodeFailed{"node-1", "heartbeat timeout", 1'700'000'123}});
  add("MarkNodeHealthy", {Cmd::MarkNodeHealthy{"node-1", 1'700'000'456}});
  // The last two escapes are the UTF-8 bytes of one accented letter, so the byte length is one
  // more than the number of characters.
  add("AddAnnotation", {Cmd::AddAnnotation{"module", "auth", "note", "owned by team \xC3\xA9", actor(true)}});
  add("UpdateAnnotation", {Cmd::UpdateAnnotation{"module", "auth", "note", "new", actor(false)}});
  add("RemoveAnnotation", {Cmd::RemoveAnnotation{"module", "auth", "note", actor(true)}});
  add("GrantCapabilities", {Cmd::GrantCapabilities{"auth", "2.0.0", {"kv.write"}, 99, actor(true)}});
  add("GrantCapabilities empty", {Cmd::GrantCapabilities{"auth", {}, {}, {}, actor(false)}});
  add("RevokeCapabilities", {Cmd::RevokeCapabilities{"auth", {}, {"kv.write", "net"}, actor(true)}});
  add("ClearCapabilityOverrides", {Cmd::ClearCapabilityOverrides{"auth", "2.0.0", actor(false)}});
  return out;
}

}  // namespace kyr::core::samples
