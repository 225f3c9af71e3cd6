/*
 * Checks two text parsers: the public key check, which gives no value for a good key and an error
 * text for a bad one, and the role words, which match in any letter case but are neither trimmed
 * nor matched by prefix.
 */
#include <gtest/gtest.h>

#include "core/rbac/operator_key.hpp"

namespace kyr::core::rbac::operator_key_test {

TEST(OperatorKey, PublicKeyTextTable) {
  // RFC 8032 test key 1.
  const std::string good = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = good;
  // toupper is defined for values of unsigned char and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bad rows are 63 or 65 characters long, or 64 with a letter outside hex or a leading space,
  // so length and alphabet are tested apart.
  const struct {
    std::string text;
    std::optional<std::string> error;  // the start of the failure text
  } cases[] = {
      {good, std::nullopt},
      {upper, std::nullopt},
      {good.substr(1), "Invalid public key format: expected 64 hex characters"},
      {good + "0", "Invalid public key format: expected 64 hex characters"},
      {good.substr(0, 63) + "g", "Invalid public key format: expected 64 hex characters"},
      {" " + good.substr(1), "Invalid public key format: expected 64 hex characters"},
      // y beyond the field's prime: no canonical point.
      {std::string(64, 'f'), "Invalid Ed25519 public key: "},
  };
  for (const auto& c : cases) {
    const auto error = validate_public_key_hex(c.text);
    if (!c.error) {
      EXPECT_FALSE(error) << c.text << ": " << *error;
    } else {
      // The next line dereferences the optional, so a missing error has to end the test here.
      ASSERT_TRUE(error) << c.text;
      EXPECT_TRUE(error->starts_with(*c.error)) << *error;
    }
  }
}

TEST(OperatorKey, RoleWordsInAnyCaseOnly) {
  EXPECT_EQ(role_from_word("viewer"), Role::Viewer);
  EXPECT_EQ(role_from_word("OPERATOR"), Role::Operator);
  EXPECT_EQ(role_from_word("aDmIn"), Role::Admin);
  for (const char* bad : {"", " admin", "admin ", "superuser", "admins"}) EXPECT_FALSE(role_from_word(bad)) << bad;
}

}  // namespace kyr::core::rbac::operator_key_test
