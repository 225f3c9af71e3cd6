/*
 * Drives a system module without a bus: a request is encoded to bytes, `send` passes it with the
 * sender's permissions to the dispatcher and blocks for the result, and `Decoded` reads the reply.
 * Each test starts its own runtime, then builds the module over a registry and a node that the
 * fixture shares with it. The module asks for environment and time through callbacks into the
 * fixture, so a change to `env_`, `mono_` or `wall_` takes effect without rebuilding the module.
 * Modules must be added before they send, since permissions come from their registry records.
 */
#pragma once
// A system module over a registry double and a stand-in node, with a fixed environment
// and clocks set by hand; requests go straight to the dispatcher.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/log/log_capture.hpp"
#include "host/sys/sys_module.hpp"
#include "schema/system_reply.capnp.h"
#include "schema/system_request.capnp.h"
#include "support/register_module.hpp"
#include "support/registry_double.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host::sys_test {

using Bytes = std::vector<std::uint8_t>;

// Writes the message as one flat array, segment table first. The bytes are copied out because
// `flat` owns them and dies on return.
inline Bytes to_bytes(capnp::MessageBuilder& message) {
  const auto flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

// A request struct whose one text field is set by `set`.
template <class S, class Set>
Bytes request_of(Set set) {
  capnp::MallocMessageBuilder message;
  set(message.initRoot<S>());
  return to_bytes(message);
}

// Holds the words a reader points into.
class Decoded {
 public:
  // Rounds up to whole words: 17 bytes give (17 + 7) / 8 = 3 words, the tail of the last staying
  // zero. The copy also gives the reader the word alignment that a byte vector does not promise.
  explicit Decoded(const Bytes& bytes) : words_((bytes.size() + 7) / 8) {
    std::memcpy(words_.data(), bytes.data(), bytes.size());
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(
        kj::ArrayPtr<const capnp::word>(words_.data(), words_.size()));
  }
  // The returned reader points into `words_`, so it must not outlive this object; a temporary
  // `Decoded` serves for one full expression only.
  template <class S>
  typename S::Reader root() {
    return reader_->getRoot<S>();
  }
  schema::SystemReply::Reader reply() { return root<schema::SystemReply>(); }

 private:
  // Declared before `reader_`, so it is destroyed after the reader that points into it.
  std::vector<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

inline std::vector<std::string> texts(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  for (auto t : list) out.emplace_back(t.cStr());
  return out;
}

class SysFixture : public ::testing::Test {
 protected:
  // A derived SetUp has to call this first: `add_module` and `send` both need the running runtime.
  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    node_->leader = true;
    config_ = std::make_shared<HostConfig>();
    config_->data_dir = "/srv/kyr";
    config_->node_id = "node-7";
    make_module();
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  void make_module() {
    module_ = std::make_shared<sys::SysModule>("node-7", registry_, node_, config_);
    // The callbacks capture the fixture and read its members at each call, not at build time.
    module_->environment = [this] { return Environment(env_); };
    module_->monotonic_now = [this] { return mono_; };
    module_->wall_now_secs = [this] { return wall_; };
  }

  template <class A>
  auto run(A awaitable) {
    return core::block_on(runtime_, std::move(awaitable));
  }

  void add_module(const core::ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list,
                  std::vector<std::string> tags = {}) {
    core::registry::ModuleCapabilities caps;
    caps.provides = std::move(provides);
    caps.requires_ = std::move(requires_list);
    core::registry::ModuleMetadata meta;
    meta.name = id.name;
    meta.version = id.version;
    meta.description = "desc of " + id.name;
    meta.author = "author";
    meta.runtime = core::RuntimeType::Process;
    meta.tags = std::move(tags);
    // A failed ASSERT here ends only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(run(registry_->register_module(id, caps, meta)));
  }

  // Dispatches as the loop does: the sender's permissions are its `requires` list.
  sys::SysResult send(std::string topic, Bytes payload = {}, core::ModuleId sender = caller_id()) {
    sys::SysRequestContext context;
    context.identity = sender;
    auto caps = run(registry_->get_capabilities(sender));
    // A failed read and an absent record both leave the permissions empty, and the request is
    // still sent.
    if (caps && *caps) context.permissions = (*caps)->requires_;
    context.request_id = "id";
    sys::SysRequest request{std::move(topic), std::move(payload), sender};
    // Takes everything by value, so the references handed to the dispatcher point into the
    // coroutine frame and hold across suspensions.
    auto body = [](std::shared_ptr<sys::SysModule> m, sys::SysRequest r,
                   sys::SysRequestContext c) -> boost::asio::awaitable<sys::SysResult> {
      co_return co_await sys::handle_sys_request(*m, r, c);
    };
    return run(body(module_, std::move(request), std::move(context)));
  }

  // An empty operator store in a fresh directory, with the module given it and `secret`.
  std::shared_ptr<core::rbac::TrustStore> attach_trust_store(std::array<std::uint8_t, 32> secret) {
    store_dir_ = core::TempDir::create("kyr-sys-").value();
    auto store =
        std::make_shared<core::rbac::TrustStore>(core::rbac::TrustStore::open(store_dir_->path() / "trust.toml").value());
    module_->with_trust_store(store, secret);
    return store;
  }

  static core::ModuleId caller_id() { return core::ModuleId{"caller", "1.0.0", "c1"}; }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<test::StandInNode> node_ = std::make_shared<test::StandInNode>("node-7");
  std::shared_ptr<HostConfig> config_;
  std::shared_ptr<sys::SysModule> module_;
  Environment::Vars env_;
  std::optional<core::TempDir> store_dir_;
  std::chrono::steady_clock::time_point mono_{std::chrono::seconds(1000)};
  std::int64_t wall_ = 1'700'000'000;
};

}  // namespace kyr::host::sys_test
