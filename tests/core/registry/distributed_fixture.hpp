#pragma once
// A DistributedRegistry over a real state machine on a temporary mesh database: the
// submitter applies each command as the one node of a cluster would, and the view
// drains the applied commands as on a node.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/registry/distributed_registry.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::registry::testing {

// Applies each command through the state machine at the next index; records what it
// was given, and refuses everything with `refusal` when set.
class StateMachineSubmitter final : public mesh::registry::CommandSubmitter {
 public:
  explicit StateMachineSubmitter(mesh::KyrStateMachine& sm) : sm_(sm) {}

  boost::asio::awaitable<mesh::registry::MeshResult<mesh::CommandResponse>> submit(KyrCommand command) override {
    co_return apply(std::move(command));
  }

  std::vector<KyrCommand> submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
  }
  void refuse_with(std::optional<mesh::registry::MeshRegistryError> refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }

 private:
  // Synchronous: the whole apply happens before the caller resumes.
  mesh::registry::MeshResult<mesh::CommandResponse> apply(KyrCommand command) {
    std::lock_guard lock(mutex_);
    submitted_.push_back(command);
    if (refusal_) return std::unexpected(*refusal_);
    mesh::CommandEnvelope env;
    env.term = 1;
    env.leader_id = 1;
    env.proposed_at_ms = 1'700'000'000'000;
    const auto n = ++requests_;
    for (std::size_t i = 0; i < 8; ++i) env.request_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    env.command = std::move(command);
    auto bytes = mesh::encode_command_envelope(env);
    if (!bytes) return std::unexpected(mesh::registry::MeshRegistryError::storage("encode"));
    auto reply = sm_.apply(sm_.applied_index() + 1, *bytes);
    if (!reply) return std::unexpected(mesh::registry::MeshRegistryError::storage(reply.error().to_string()));
    return *reply;
  }

  mesh::KyrStateMachine& sm_;
  mutable std::mutex mutex_;
  std::vector<KyrCommand> submitted_;
  std::optional<mesh::registry::MeshRegistryError> refusal_;
  std::uint64_t requests_ = 0;
};

class DistributedFixture : public core::testing::StateMachineFixture {
 protected:
  void SetUp() override {
    StateMachineFixture::SetUp();
    make_registry("node-a");
  }
  void TearDown() override {
    if (drain_) drain_->stop();
  }

  // A fresh view and registry for `node`; `peers` as the node's peer list (none: the
  // view's active nodes are the candidates).
  void make_registry(std::string node, std::optional<std::vector<std::string>> peers = std::nullopt,
                     std::chrono::milliseconds view_wait = std::chrono::seconds(5)) {
    if (drain_) drain_->stop();
    state_ = std::make_shared<mesh::registry::RegistryState>(node, mesh::registry::RegistryWatch::create(),
                                                             mesh::registry::ServiceDiscovery::create());
    submitter_ = std::make_shared<StateMachineSubmitter>(*sm_);
    drain_ = mesh::registry::RegistryEventDrain::start(runtime_.executor(), state_, storage_, *sm_);
    DistributedRegistryParts parts;
    parts.node_id = std::move(node);
    parts.state = state_;
    parts.submitter = submitter_;
    parts.storage = storage_;
    parts.drain = drain_;
    parts.applied_watermark = [sm = sm_.get()] { return sm->event_watermark(); };
    if (peers) parts.peers = [list = *peers] { return list; };
    parts.view_wait = view_wait;
    registry_ = DistributedRegistry::create(std::move(parts));
  }

  // A new, empty database and state machine for the next make_registry.
  void fresh_database() {
    if (drain_) drain_->stop();
    Storage keep;
    auto sm = open_other("node-" + std::to_string(++databases_) + ".db", keep);
    ASSERT_TRUE(sm);
    storage_ = keep;
    sm_ = std::move(sm);
  }

  static ModuleMetadata record_of(const ModuleId& id) {
    ModuleMetadata m;
    m.name = id.name;
    m.version = id.version;
    return m;
  }
  static ModuleCapabilities caps(std::vector<std::string> provides, std::vector<std::string> needs = {}) {
    ModuleCapabilities c;
    c.provides = std::move(provides);
    c.requires_ = std::move(needs);
    return c;
  }
  // Registers through the registry; fails the test on error.
  void add(const ModuleId& id, ModuleCapabilities c, std::optional<ModuleMetadata> record = std::nullopt) {
    auto r = run(registry_->register_module(id, std::move(c), record ? *record : record_of(id)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // The error text of a result, or "(ok)".
  template <class R>
  static std::string error_text(const R& r) {
    return r ? std::string("(ok)") : r.error().to_string();
  }

  std::shared_ptr<mesh::registry::RegistryState> state_;
  std::shared_ptr<StateMachineSubmitter> submitter_;
  std::shared_ptr<mesh::registry::RegistryEventDrain> drain_;
  std::shared_ptr<DistributedRegistry> registry_;
  int databases_ = 0;
};

}  // namespace kyr::core::registry::testing
