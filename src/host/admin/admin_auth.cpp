/*
 * Runs the server side of the admin handshake as one coroutine, authenticate_client, over small
 * functions that parse, build and check its messages. The decoded hello and the random challenge
 * are kept in the coroutine until the response arrives, then go together into the signature check,
 * and the proven key goes on to the role decision. The order matters: a role is looked up only for
 * a verified key, and the claim runs only for a client that has a role.
 */
#include "host/admin/admin_auth.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/formats/encoding.hpp"
#include "core/formats/json/parse.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/rbac/handshake_payload.hpp"
#include "core/rbac/metrics.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using core::Role;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnauthorized = "Unauthorized: public key not in trust store";
constexpr std::uint64_t kLargestClientTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Returns a pointer into `object`, so the result is usable only while that document lives
// unchanged. A non-object, an absent key and a member that is not a string all give null.
const Json* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

bool has_type(const Json& message, std::string_view type) {
  const Json* value = text_member(message, "type");
  return value && value->get_ref<const std::string&>() == type;
}

std::optional<std::uint64_t> client_time_of(const Json& hello) {
  const auto it = hello.find("client_time");
  if (it == hello.end()) return std::nullopt;
  // Tested before the signed branch because the JSON library's is_number_integer is also true for
  // unsigned values. Here 9223372036854775807 passes and 9223372036854775808 gives nullopt, as do
  // -1 and 5.0 further down.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= kLargestClientTime) return value;
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Checks that all members are present before it decodes any hex, so a hello with a malformed
// public_key and no client_nonce is reported as "Missing client_nonce".
AuthResultOf<ClientHello> parse_client_hello(std::string_view line) {
  auto parsed = core::json::parse(line);
  if (!parsed) return core::fail(fmt::format("Failed to parse ClientHello: {}", parsed.error().to_string()));
  const Json& hello = *parsed;
  if (!has_type(hello, "ClientHello")) return core::fail(std::string("Expected ClientHello"));
  const Json* key = text_member(hello, "public_key");
  if (!key) return core::fail(std::string("Missing public_key"));
  const Json* nonce = text_member(hello, "client_nonce");
  if (!nonce) return core::fail(std::string("Missing client_nonce"));
  const auto time = client_time_of(hello);
  if (!time) return core::fail(std::string("Missing client_time"));
  auto key_bytes = core::hex_decode(key->get_ref<const std::string&>());
  if (!key_bytes) return core::fail(fmt::format("Invalid public_key hex: {}", key_bytes.error().to_string()));
  auto nonce_bytes = core::hex_decode(nonce->get_ref<const std::string&>());
  if (!nonce_bytes) return core::fail(fmt::format("Invalid client_nonce hex: {}", nonce_bytes.error().to_string()));
  return ClientHello{
      .public_key = std::move(*key_bytes),
      .client_nonce = std::move(*nonce_bytes),
      .client_time = *time,
  };
}

AuthResultOf<std::vector<std::uint8_t>> parse_client_response(std::string_view line) {
  auto parsed = core::json::parse(line);
  if (!parsed) return core::fail(fmt::format("Failed to parse ClientResponse: {}", parsed.error().to_string()));
  if (!has_type(*parsed, "ClientResponse")) return core::fail(std::string("Expected ClientResponse"));
  const Json* signature = text_member(*parsed, "signature");
  if (!signature) return core::fail(std::string("Missing signature"));
  auto bytes = core::hex_decode(signature->get_ref<const std::string&>());
  if (!bytes) return core::fail(fmt::format("Invalid signature hex: {}", bytes.error().to_string()));
  return std::move(*bytes);
}

AuthResultOf<Challenge> generate_challenge() {
  Challenge out;
  if (auto r = core::security::fill_random(out.challenge); !r) {
    return core::fail(fmt::format("Failed to generate challenge: {}", r.error().to_string()));
  }
  if (auto r = core::security::fill_random(out.server_nonce); !r) {
    return core::fail(fmt::format("Failed to generate challenge: {}", r.error().to_string()));
  }
  KYR_LOG_DEBUG(kAirlockAuthTarget, "Generated challenge and server nonce");
  return out;
}

// The two kinds of refusal mean different things to authenticate_client: an error ends the
// handshake without an AuthResult, while false means well-formed input whose signature did not
// verify, which the client is told.
AuthResultOf<bool> verify_client_signature(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> challenge,
                                           std::span<const std::uint8_t> client_nonce,
                                           std::span<const std::uint8_t> server_nonce, std::uint64_t client_time,
                                           std::int64_t server_time, std::span<const std::uint8_t> signature) {
  // Exact in 128 bits: the distance between any two 64-bit times fits 64 bits unsigned.
  const __int128 distance = static_cast<__int128>(server_time) - static_cast<__int128>(client_time);
  // The sign is dropped so that a client ahead and a client behind are treated alike. With
  // server_time 1000000, a client_time of 700000 or 1300000 gives 300000 and passes, while 699999
  // gives 300001 and is refused.
  const auto skew = static_cast<std::uint64_t>(distance < 0 ? -distance : distance);
  if (skew > kMaxClockSkewMs) {
    return core::fail(fmt::format("Client time skew too large: {}ms (max: {}ms)", skew, kMaxClockSkewMs));
  }
  if (public_key.size() != core::security::kEd25519PublicKeyLen) {
    return core::fail(fmt::format("Invalid public key length: expected 32 bytes, got {}", public_key.size()));
  }
  if (signature.size() != core::security::kEd25519SignatureLen) {
    return core::fail(fmt::format("Invalid signature length: expected 64 bytes, got {}", signature.size()));
  }
  auto key = core::security::Ed25519PublicKey::from_bytes(public_key);
  if (!key) return core::fail(fmt::format("Invalid public key: {}", key.error().to_string()));
  // The payload is rebuilt from the values the server holds for this handshake, so a signature
  // made over another challenge does not match.
  const auto message = core::rbac::handshake_payload(challenge, client_nonce, server_nonce, client_time, server_time);
  if (auto verified = key->verify(message, signature); !verified) {
    KYR_LOG_ERROR(kAirlockAuthTarget, fmt::format("Signature verification failed: {}", verified.error().to_string()));
    return false;
  }
  KYR_LOG_DEBUG(kAirlockAuthTarget, "Signature verification succeeded");
  return true;
}

std::string server_challenge_text(const Challenge& challenge, std::int64_t server_time,
                                  std::span<const std::uint8_t> client_nonce) {
  // Uses nlohmann::json and not the Json alias, which keeps insertion order: this type sorts its
  // keys. dump() without an indent adds no line breaks, which keeps the message on one line.
  nlohmann::json message = {
      {"type", "ServerChallenge"},
      {"challenge", core::hex_encode(challenge.challenge)},
      {"server_nonce", core::hex_encode(challenge.server_nonce)},
      {"server_time", server_time},
      {"client_nonce", core::hex_encode(client_nonce)},
  };
  return message.dump();
}

std::string auth_result_text(std::optional<Role> granted, std::string_view error) {
  nlohmann::json message = {{"type", "AuthResult"}, {"success", granted.has_value()}};
  if (granted) {
    message["error"] = nullptr;
    message["role"] = std::string(core::role_name(*granted));
  } else {
    message["error"] = std::string(error);
  }
  return message.dump();
}

namespace {

// A line of the handshake, or the failure text of the step's read.
struct StepLine {
  std::optional<std::string> line;
  std::string failure;
};

// Folds the outcomes of the wait into a line or one failure text. `message` only names the step in
// that text; whether the right message arrived is left to the parsers.
asio::awaitable<StepLine> read_step(AdminLineReader& reader, const HandshakeOptions& options, core::Clock& clock,
                                    core::Clock::TimePoint deadline, AdminStopReceiver* stop,
                                    std::string_view message) {
  auto waited = co_await read_line_within(reader, options.max_line_bytes, deadline, clock, stop);
  if (const auto* end = std::get_if<LineWaitEnd>(&waited)) {
    // authenticate_client compares against this exact text to tell a shutdown from a client
    // failure, so the two literals must change together.
    if (*end == LineWaitEnd::Stopped) co_return StepLine{.line = std::nullopt, .failure = "Server shutting down"};
    co_return StepLine{.line = std::nullopt, .failure = fmt::format("{} timed out", message)};
  }
  const auto& read = std::get<LineRead>(waited);
  switch (read.status) {
    case LineStatus::Line: {
      // Without its line feed, so the reader's positions stay on line 1.
      std::string_view text = read.line;
      // Relies on LineStatus::Line meaning that the line feed is still there, since removing a
      // suffix from an empty view is undefined.
      text.remove_suffix(1);
      co_return StepLine{.line = std::string(text), .failure = {}};
    }
    case LineStatus::Failed:
      co_return StepLine{.line = std::nullopt, .failure = fmt::format("Failed to read {}: {}", message,
                                                                      read.error.message())};
    case LineStatus::Closed:
    case LineStatus::Unterminated: break;
  }
  co_return StepLine{.line = std::nullopt, .failure = fmt::format("{} incomplete or oversized", message)};
}

// The role a verified key is granted, or why not (with whether the client is told).
struct RoleDecision {
  std::optional<Role> role;
  std::string failure;
  bool tell_client = false;
};

// `key` must belong to a client whose signature has already been verified; called earlier, this
// would grant a stored role or the bootstrap to anyone who merely names the key.
RoleDecision decide_role(core::rbac::TrustStore* store, const std::string& key) {
  if (!store) {
    KYR_LOG_WARN(kAirlockAuthTarget, "RBAC not enabled - granting Admin role to authenticated client (INSECURE)");
    return RoleDecision{.role = Role::Admin, .failure = {}, .tell_client = false};
  }
  if (store->size() == 0) {
    // Only the configured bootstrap key may claim an empty store; any other key is judged
    // by the (empty) store below.
    auto added = store->bootstrap_first_admin(key, "Auto-bootstrapped first admin");
    // The bootstrap has three outcomes: an error ends the decision, true means this key was just
    // added, and false means it was not. Both of the last two go on to the lookup below, so a new
    // admin's role also comes from the store.
    if (!added) {
      const auto text = added.error().to_string();
      KYR_LOG_ERROR(kAirlockAuthTarget, fmt::format("Bootstrap check failed: {}", text));
      return RoleDecision{.role = std::nullopt, .failure = fmt::format("Bootstrap check failed: {}", text),
                          .tell_client = false};
    }
    if (*added) KYR_LOG_INFO(kAirlockAuthTarget, fmt::format("Bootstrapped first admin: {}", key));
  }
  if (auto role = store->get_role(key)) return RoleDecision{.role = *role, .failure = {}, .tell_client = false};
  KYR_LOG_WARN(kAirlockAuthTarget, fmt::format("Authentication rejected: public key not in trust store: {}", key));
  return RoleDecision{.role = std::nullopt, .failure = std::string(kUnauthorized), .tell_client = true};
}

}  // namespace

// Reference parameters are held across every wait, so the reader, socket, options and claim must
// stay alive until the coroutine finishes.
asio::awaitable<AuthResultOf<AdminSession>> authenticate_client(AdminLineReader& reader,
                                                                asio::local::stream_protocol::socket& socket,
                                                                std::shared_ptr<core::rbac::TrustStore> trust_store,
                                                                const HandshakeOptions& options,
                                                                AdminStopReceiver* stop, const SessionClaim& claim) {
  auto clock = options.clock ? options.clock : core::steady_clock();
  // Two clocks serve different ends: the steady one times the steps, unaffected by clock
  // adjustments, and this one supplies the server_time sent in the challenge. The explicit
  // std::function gives both arms of the conditional one type.
  const auto wall_ms = options.wall_clock_ms ? options.wall_clock_ms : std::function<std::int64_t()>(system_clock_ms);

  auto hello_line = co_await read_step(reader, options, *clock, clock->now() + options.step_timeout, stop, "ClientHello");
  if (!hello_line.line) {
    // A stopping server is not the client's failure, so it is left out of the metric.
    if (hello_line.failure != "Server shutting down") core::rbac::record_authentication_attempt("error");
    co_return core::fail(std::move(hello_line.failure));
  }
  auto hello = parse_client_hello(*hello_line.line);
  if (!hello) {
    core::rbac::record_authentication_attempt("error");
    co_return core::fail(std::move(hello.error()));
  }

  auto challenge = generate_challenge();
  if (!challenge) co_return core::fail(std::move(challenge.error()));
  // Read once and used again in the signature check, because the client signs the value it was
  // sent. The skew is therefore measured at the moment of the challenge, and time the client
  // spends on its answer does not add to it.
  const std::int64_t server_time = wall_ms();
  if (auto ec = co_await write_admin_line(socket, server_challenge_text(*challenge, server_time, hello->client_nonce))) {
    co_return core::fail(ec.message());
  }

  auto response_line =
      co_await read_step(reader, options, *clock, clock->now() + options.step_timeout, stop, "ClientResponse");
  if (!response_line.line) co_return core::fail(std::move(response_line.failure));
  auto signature = parse_client_response(*response_line.line);
  if (!signature) co_return core::fail(std::move(signature.error()));

  auto verified = verify_client_signature(hello->public_key, challenge->challenge, hello->client_nonce,
                                          challenge->server_nonce, hello->client_time, server_time, *signature);
  if (!verified) co_return core::fail(std::move(verified.error()));
  if (!*verified) {
    core::rbac::record_authentication_attempt("unauthorized");
    if (auto ec = co_await write_admin_line(socket, auth_result_text(std::nullopt, "Invalid signature"))) {
      co_return core::fail(ec.message());
    }
    co_return core::fail(std::string("Authentication failed: invalid signature"));
  }

  // Encoded again from the decoded bytes instead of reusing the client's text, so one key has one
  // spelling in the store lookup, the logs and the session.
  const std::string key = core::hex_encode(hello->public_key);
  auto decision = decide_role(trust_store.get(), key);
  if (!decision.role) {
    if (decision.tell_client) {
      core::rbac::record_authentication_attempt("unauthorized");
      if (auto ec = co_await write_admin_line(socket, auth_result_text(std::nullopt, decision.failure))) {
        co_return core::fail(ec.message());
      }
    }
    co_return core::fail(std::move(decision.failure));
  }
  // Comes after the role decision so that a client without a role never takes a place. The test is
  // needed because calling an empty std::function throws.
  if (claim) {
    if (auto placed = claim(); !placed) {
      if (auto ec = co_await write_admin_line(socket, auth_result_text(std::nullopt, placed.error()))) {
        co_return core::fail(ec.message());
      }
      co_return core::fail(std::move(placed.error()));
    }
  }
  // Counted before the client can read its grant, so a counter read after it sees this.
  core::rbac::record_authentication_attempt("success");
  if (auto ec = co_await write_admin_line(socket, auth_result_text(decision.role, {}))) co_return core::fail(ec.message());
  // handle_admin_request later compares this key and role with the trust store, and the id is a
  // UUID text because write_session_event parses it back.
  co_return AdminSession{
      .public_key = key,
      .role = *decision.role,
      .session_id = core::Uuid::new_v4().to_string(),
      .authenticated_at = std::chrono::system_clock::now(),
  };
}

}  // namespace kyr::host
