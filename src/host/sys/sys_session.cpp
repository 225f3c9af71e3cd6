// "truststore.validate_session": whether a web session token is good, judged afresh
// against the operator trust store on every request.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/rbac/session_token.hpp"
#include "host/sys/sys_module.hpp"
#include "host/sys/sys_wire.hpp"
#include "schema/system_request.capnp.h"

namespace kyr::host::sys {

namespace {

constexpr std::string_view kValidateTopic = "truststore.validate_session";

// Builds the answer on a fixed topic with SessionTokenResponse as the message root, unlike the
// schema topics, which wrap their answers in SystemReply through build_reply.
SysResult session_reply(bool valid, const std::string& user_id, const std::string& role,
                        const std::string& session_id) {
  return build_reply_as<schema::SessionTokenResponse>("truststore.validate_session.response",
                                                      [&](schema::SessionTokenResponse::Builder root) {
                                                        root.setValid(valid);
                                                        root.setUserId(text_of(user_id));
                                                        root.setRole(text_of(role));
                                                        root.setSessionId(text_of(session_id));
                                                      });
}

}  // namespace

// An error result means the question could not be answered: wrong topic, missing configuration or
// unreadable request. A token that was checked and refused is still a successful reply, with valid
// set to false.
SysResult validate_session(const SysModule& module, const SysRequest& request) {
  if (request.topic != kValidateTopic) {
    KYR_LOG_WARN(kSysLogTarget, "Unknown truststore topic", {{"topic", request.topic}});
    return std::unexpected(fmt::format("Unknown truststore topic: {}", request.topic));
  }
  // Both are dereferenced below, so this check has to come before any token work.
  if (!module.trust_store || !module.session_secret) {
    KYR_LOG_WARN(kSysLogTarget, "TrustStore not configured - session validation unavailable");
    return std::unexpected(std::string("TrustStore not configured"));
  }
  // The limits are far below the defaults, as the request holds a single text: 8192 words of 8
  // bytes allow 64 KiB of traversal. A request beyond them ends as a parse error.
  auto token = read_request_text<schema::SessionTokenRequest>(request.payload, "SessionTokenRequest", "token",
                                                              [](auto r) { return r.getToken(); },
                                                              ReaderLimits{.traversal_words = 8192, .nesting = 16});
  if (!token) {
    KYR_LOG_WARN(kSysLogTarget, fmt::format("Failed to parse Cap'n Proto SessionTokenRequest: {}", token.error()));
    return std::unexpected(fmt::format("Invalid request format: {}", token.error()));
  }
  // The time is read once per request and passed in, so the whole check uses one instant.
  const auto now = static_cast<std::int64_t>(unix_now_secs(module));
  // Logs the refusal's reason (never the token) at debug level.
  auto checked = core::rbac::validate_web_session_token(*token, *module.session_secret, *module.trust_store, now);
  // Every refusal looks the same to the requester, with no reason and no identity fields.
  if (!checked) return session_reply(false, "", "", "");
  return session_reply(true, checked->sub, checked->role, checked->sid);
}

}  // namespace kyr::host::sys
