/*
 * Drives the trustAdd, trustRemove, trustUpdate and trustList admin methods through the fixture's
 * call() and compares the JSON replies with what the trust store then holds. SetUp puts one Admin
 * straight into the store and makes the session speak as that key, so each test starts with
 * exactly one operator. Effects are checked in up to three places: the store object, its file on
 * disk and the captured log.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "host/admin/methods_fixture.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"

namespace kyr::host::admin_trust_test {

using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::fresh_key;
using admin_methods_testing::json;

// Works on its own copy, so the caller keeps the lower-case key to compare with. The lambda takes
// unsigned char because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class TrustMethodsTest : public AdminMethodsFixture {
 protected:
  void SetUp() override {
    AdminMethodsFixture::SetUp();
    admin_ = fresh_key();
    // Goes straight to the store, not through trustAdd, so a broken handler can't spoil the
    // set-up. The size checks below count this entry.
    ASSERT_TRUE(trust_->add_operator(admin_, core::Role::Admin, "first", "bootstrap").has_value());
    // Calls are made in this key's name, which is why trustList later shows it as added_by.
    session_.public_key = admin_;
  }

  // A file that can't be read gives an empty string, so a search for a key in it then finds
  // nothing.
  std::string file_text() { return core::read_file(trust_->path()).value_or(""); }

  std::string admin_;
};

// Each row breaks one rule, or two where the order matters: key "abc" with role "superuser" must
// report the key, so the key's form is judged before the role's name. A value of the wrong type,
// such as 5 for the key, counts as missing. The key.substr(1) row has 63 digits, key + "0" has 65,
// and the "g" row has 64 characters with one that is not hex.
TEST_F(TrustMethodsTest, RefusalsComeInTheirOrder) {
  const auto key = fresh_key();
  // 64 hex digits that are no curve point: y = 2^255 - 1 is not canonical.
  const std::string off_curve = "ff" + std::string(60, 'f') + "7f";
  struct Case {
    const char* method;
    json request;
    // Matched as a prefix, so a row can stop where the library's own wording begins, as after
    // "Invalid Ed25519 public key: ".
    std::string error;
  };
  const Case cases[] = {
      {"trustAdd", json::object(), "Missing 'public_key' parameter"},
      {"trustAdd", {{"public_key", 5}, {"role", "admin"}}, "Missing 'public_key' parameter"},
      {"trustAdd", {{"public_key", key}}, "Missing 'role' parameter"},
      {"trustAdd", {{"public_key", key}, {"role", 2}}, "Missing 'role' parameter"},
      {"trustAdd", {{"public_key", "abc"}, {"role", "superuser"}}, "Invalid public key format: expected 64 hex characters"},
      {"trustAdd", {{"public_key", key.substr(1)}, {"role", "admin"}}, "Invalid public key format: expected 64 hex characters"},
      {"trustAdd", {{"public_key", key + "0"}, {"role", "admin"}}, "Invalid public key format: expected 64 hex characters"},
      {"trustAdd", {{"public_key", "g" + key.substr(1)}, {"role", "admin"}}, "Invalid public key format: expected 64 hex characters"},
      {"trustAdd", {{"public_key", off_curve}, {"role", "admin"}}, "Invalid Ed25519 public key: "},
      {"trustAdd", {{"public_key", key}, {"role", "superuser"}}, "Invalid role 'superuser': must be viewer, operator, or admin"},
      {"trustAdd", {{"public_key", key}, {"role", " admin"}}, "Invalid role ' admin': must be viewer, operator, or admin"},
      {"trustAdd", {{"public_key", admin_}, {"role", "viewer"}}, "Failed to add operator: Operator already exists: " + admin_},
      {"trustRemove", json::object(), "Missing 'public_key' parameter"},
      {"trustRemove", {{"public_key", "xyz"}}, "Invalid public key format: expected 64 hex characters"},
      {"trustUpdate", {{"role", "admin"}}, "Missing 'public_key' parameter"},
      {"trustUpdate", {{"public_key", key}}, "Missing 'role' parameter"},
      {"trustUpdate", {{"public_key", key}, {"role", "root"}}, "Invalid role 'root': must be viewer, operator, or admin"},
      {"trustUpdate", {{"public_key", key}, {"role", "viewer"}}, "Failed to update operator: Operator not found: " + key},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.request);
    EXPECT_EQ(reply["success"], false) << c.method << " " << c.request.dump();
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << c.method << " " << c.request.dump()
                                                                         << " -> " << reply.dump();
    // Just success and error: a refusal carries no further fields.
    EXPECT_EQ(reply.size(), 2U);
  }
  // No refused row changed the store; the Admin from SetUp is still alone in it.
  EXPECT_EQ(trust_->size(), 1U);

  // Comes last because the calls above need the store. The requests below are well formed, so the
  // lack of a store is what refuses them.
  context_->trust_store = nullptr;
  for (const char* method : {"trustAdd", "trustRemove", "trustUpdate"}) {
    EXPECT_EQ(call(method, {{"public_key", key}, {"role", "admin"}}),
              json::parse(R"({"error": "RBAC not enabled: trust store unavailable", "success": false})"))
        << method;
  }
  // The list reply keeps its operators field even in failure, as null and not as an empty array.
  EXPECT_EQ(call("trustList"),
            json::parse(R"({"error": "RBAC not enabled: trust store unavailable", "operators": null, "success": false})"));
}

TEST_F(TrustMethodsTest, AddUpdateRemoveAndListWithLowerCaseKeys) {
  const auto key = fresh_key();
  // Has to be in place before the first call, or the "Added operator" line would be missed.
  core::log::ScopedLogCapture capture;
  // Upper-case hex passes and is stored in lower case; the role word is any case.
  EXPECT_EQ(call("trustAdd", {{"public_key", upper(key)}, {"role", "OpErAtOr"}, {"comment", 12}}),
            json::parse(R"({"error": null, "success": true})"));
  EXPECT_EQ(trust_->get_role(key), core::Role::Operator);
  // The store itself matches keys exactly, so it is the handler that must lower the case before it
  // asks the store.
  EXPECT_FALSE(trust_->get_role(upper(key)).has_value());
  EXPECT_EQ(capture.sink().count(fmt::format("Added operator to trust store: {} (role: Operator)", key)), 1U);
  // The same key in the other case is the same operator.
  EXPECT_EQ(call("trustAdd", {{"public_key", key}, {"role", "viewer"}})["error"],
            "Failed to add operator: Operator already exists: " + key);

  auto listed = call("trustList");
  EXPECT_EQ(listed["success"], true);
  EXPECT_EQ(listed["error"], nullptr);
  ASSERT_EQ(listed["operators"].size(), 2U);
  for (const auto& entry : listed["operators"]) {
    // Skips the Admin from SetUp, so the test does not depend on the order of the list.
    if (entry["public_key"] != key) continue;
    EXPECT_EQ(entry["role"], "operator");
    // The comment was sent as the number 12: a value that is not a string is dropped for an empty
    // one and the add still succeeds.
    EXPECT_EQ(entry["comment"], "");
    EXPECT_EQ(entry["added_by"], admin_);
    EXPECT_FALSE(entry["added_at"].get<std::string>().empty());
  }

  EXPECT_EQ(call("trustUpdate", {{"public_key", upper(key)}, {"role", "ADMIN"}})["success"], true);
  EXPECT_EQ(trust_->get_role(key), core::Role::Admin);
  EXPECT_EQ(capture.sink().count(fmt::format("Updated operator role in trust store: {} -> Admin", key)), 1U);
  // The store's file already holds the key when the call returns, with no separate save.
  EXPECT_NE(file_text().find(key), std::string::npos);

  EXPECT_EQ(call("trustRemove", {{"public_key", upper(key)}})["success"], true);
  EXPECT_FALSE(trust_->get_role(key).has_value());
  EXPECT_EQ(file_text().find(key), std::string::npos);
  // An absent key is no error.
  EXPECT_EQ(call("trustRemove", {{"public_key", fresh_key()}})["success"], true);
  EXPECT_EQ(trust_->size(), 1U);
}

TEST_F(TrustMethodsTest, TheLastAdminCanBeNeitherRemovedNorDemoted) {
  // Taken as a whole, so that a refused call which rewrites the file with other content shows up
  // too.
  const auto before = file_text();
  EXPECT_EQ(call("trustRemove", {{"public_key", admin_}}),
            json::parse(R"({"error": "Failed to remove operator: last Admin", "success": false})"));
  EXPECT_EQ(call("trustUpdate", {{"public_key", admin_}, {"role", "operator"}}),
            json::parse(R"({"error": "Failed to update operator: last Admin", "success": false})"));
  EXPECT_EQ(trust_->get_role(admin_), core::Role::Admin);
  EXPECT_EQ(file_text(), before);
  // Re-stating the role is no demotion.
  EXPECT_EQ(call("trustUpdate", {{"public_key", admin_}, {"role", "admin"}})["success"], true);

  // With a second Admin either may go.
  const auto second = fresh_key();
  // An ASSERT, since the demotion below is allowed only while this second Admin exists.
  ASSERT_EQ(call("trustAdd", {{"public_key", second}, {"role", "admin"}})["success"], true);
  // The demotion leaves second as the one Admin, so the rule that protected admin_ now protects
  // second.
  EXPECT_EQ(call("trustUpdate", {{"public_key", admin_}, {"role", "viewer"}})["success"], true);
  EXPECT_EQ(call("trustRemove", {{"public_key", second}})["error"], "Failed to remove operator: last Admin");
}

}  // namespace kyr::host::admin_trust_test
