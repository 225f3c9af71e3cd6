#pragma once
// The admin methods called directly, as the dispatcher calls them, over a context built
// from in-memory parts: a registry double, a trust store in a temporary directory, the
// test's own run time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/admin_methods.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::host::admin_methods_testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh Ed25519 public key as 64 lower-case hex digits.
inline std::string fresh_key() {
  auto key = core::security::Ed25519SigningKey::generate().value();
  return core::hex_encode(key.public_key().bytes());
}

class AdminMethodsFixture : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto store = core::rbac::TrustStore::open(data_.path() / "trust" / "trust_store.toml");
    ASSERT_TRUE(store.has_value());
    trust_ = std::make_shared<core::rbac::TrustStore>(std::move(*store));
    auto config = std::make_shared<HostConfig>();
    config->data_dir = data_.path();
    config->node_id = "node-t";
    config->require_signatures = false;
    context_ = std::make_shared<AdminContext>();
    context_->data_dir = data_.path();
    context_->node_id = "node-t";
    context_->config = config;
    context_->registry = registry_;
    context_->trust_store = trust_;
    context_->started_at = std::chrono::system_clock::now();
    context_->blocking_pool = &runtime_.blocking_pool();
    session_.public_key = std::string(64, 'a');
    session_.role = core::Role::Admin;
    session_.session_id = "00000000-0000-4000-8000-000000000000";
  }

  // The named method's reply; fails the test for an unknown name.
  json call(std::string_view method, const json& request = json::object()) {
    auto handler = find_admin_method(method);
    EXPECT_NE(handler, nullptr) << method;
    if (handler == nullptr) return json();
    return run(handler(request, session_, context_));
  }

  core::TempDir data_ = core::TempDir::create().value();
  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<core::rbac::TrustStore> trust_;
  std::shared_ptr<AdminContext> context_;
  AdminSession session_;
};

}  // namespace kyr::host::admin_methods_testing
