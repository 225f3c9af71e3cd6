// trustAdd, trustRemove, trustUpdate and trustList: the operator table of this node's
// trust store. Keys meet the store in lower case, as the handshake presents them.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/log/log.hpp"
#include "core/rbac/operator_key.hpp"
#include <variant>
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"

namespace kyr::host::admin {

namespace {

constexpr std::string_view kNoStore = "RBAC not enabled: trust store unavailable";

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The request's key, validated and lower-cased, or the error reply.
std::variant<std::string, Json> key_param(const Json& request) {
  auto key = string_param(request, "public_key");
  if (!key) return error_reply("Missing 'public_key' parameter");
  if (auto invalid = core::rbac::validate_public_key_hex(*key)) return error_reply(*invalid);
  return lower(std::move(*key));
}

struct KeyAndRole {
  std::string key;
  core::Role role;
};

// "public_key" and "role", both strings, then the key validated and the role word
// mapped: the first failure as the error reply.
std::variant<KeyAndRole, Json> key_and_role(const Json& request) {
  if (!string_param(request, "public_key")) return error_reply("Missing 'public_key' parameter");
  const auto word = string_param(request, "role");
  if (!word) return error_reply("Missing 'role' parameter");
  auto key = key_param(request);
  if (auto* reply = std::get_if<Json>(&key)) return std::move(*reply);
  auto role = core::rbac::role_from_word(*word);
  if (!role) return error_reply(fmt::format("Invalid role '{}': must be viewer, operator, or admin", *word));
  return KeyAndRole{std::move(std::get<std::string>(key)), *role};
}

}  // namespace

Reply trust_add(const Json& request, const AdminSession& session, Context context) {
  auto store = context->trust_store;
  if (!store) co_return error_reply(kNoStore);
  auto parsed = key_and_role(request);
  if (auto* reply = std::get_if<Json>(&parsed)) co_return std::move(*reply);
  const auto& public_key = std::get<KeyAndRole>(parsed).key;
  const auto new_role = std::get<KeyAndRole>(parsed).role;
  const std::string comment = string_param(request, "comment").value_or("");
  if (auto added = store->add_operator(public_key, new_role, comment, session.public_key); !added) {
    const auto text = added.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to add operator to trust store: {}", text));
    co_return error_reply(fmt::format("Failed to add operator: {}", text));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Added operator to trust store: {} (role: {})", public_key,
                                                core::role_name(new_role)));
  co_return success_reply();
}

Reply trust_remove(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  auto store = context->trust_store;
  if (!store) co_return error_reply(kNoStore);
  auto key = key_param(request);
  if (auto* reply = std::get_if<Json>(&key)) co_return std::move(*reply);
  const auto& public_key = std::get<std::string>(key);
  if (auto removed = store->remove_operator(public_key); !removed) {
    const auto text = removed.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to remove operator from trust store: {}", text));
    co_return error_reply(fmt::format("Failed to remove operator: {}", text));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Removed operator from trust store: {}", public_key));
  co_return success_reply();
}

Reply trust_update(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  auto store = context->trust_store;
  if (!store) co_return error_reply(kNoStore);
  auto parsed = key_and_role(request);
  if (auto* reply = std::get_if<Json>(&parsed)) co_return std::move(*reply);
  const auto& public_key = std::get<KeyAndRole>(parsed).key;
  const auto new_role = std::get<KeyAndRole>(parsed).role;
  if (auto updated = store->update_role(public_key, new_role); !updated) {
    const auto text = updated.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to update operator in trust store: {}", text));
    co_return error_reply(fmt::format("Failed to update operator: {}", text));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Updated operator role in trust store: {} -> {}", public_key,
                                                core::role_name(new_role)));
  co_return success_reply();
}

Reply trust_list(const Json& request, const AdminSession& session, Context context) {
  (void)request;
  (void)session;
  auto store = context->trust_store;
  if (!store) co_return Json{{"error", kNoStore}, {"operators", nullptr}, {"success", false}};
  Json operators = Json::array();
  for (const auto& entry : store->list_operators()) {
    operators.push_back(Json{{"added_at", entry.added_at},
                             {"added_by", entry.added_by},
                             {"comment", entry.comment},
                             {"public_key", entry.public_key},
                             {"role", lower(std::string(core::role_name(entry.role)))}});
  }
  co_return Json{{"error", nullptr}, {"operators", std::move(operators)}, {"success", true}};
}

}  // namespace kyr::host::admin
