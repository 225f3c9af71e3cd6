/*
 * Builds and reads the JSON lines of the admin handshake and runs them in order over an
 * AdminConnection. perform_handshake sends the hello, reads the challenge, checks that it echoes
 * the client's nonce, signs it and reads the verdict. The nonce and the client time are made once
 * and used both in the hello and in the signed payload; the two must agree. A refused AuthResult
 * is recognized at the steps before the verdict too, so the host's reason reaches the caller in
 * place of a parse or connection error.
 */
#include "cli/admin_handshake.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/encoding.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::cli {

namespace {

using nlohmann::json;

// How long a client whose write met a closed connection waits for the host's reason.
constexpr std::chrono::milliseconds kRefusalWait{2000};

ClientError protocol(std::string text) { return ClientError(ClientError::Kind::Protocol, std::move(text)); }

// A hex text member of `message`; `length` bytes when given.
ClientResult<std::vector<std::uint8_t>> hex_member(const json& message, const char* name,
                                                   std::optional<std::size_t> length) {
  // find needs message to be an object to be of use, which parse_server_challenge has checked
  // before it calls this.
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return core::fail(protocol(fmt::format("ServerChallenge without {}", name)));
  auto bytes = core::hex_decode(it->get_ref<const std::string&>());
  if (!bytes) return core::fail(protocol(fmt::format("ServerChallenge {}: {}", name, bytes.error().to_string())));
  // The length counts decoded bytes: an expected 32 means 64 hex digits in the message.
  if (length && bytes->size() != *length) {
    return core::fail(protocol(fmt::format("ServerChallenge {} has {} bytes, expected {}", name, bytes->size(), *length)));
  }
  return std::move(*bytes);
}

}  // namespace

std::string client_hello_line(std::string_view public_key_hex, std::span<const std::uint8_t> client_nonce,
                              std::uint64_t client_time) {
  // The compact form escapes line feeds inside strings, so the one appended at the end is the only
  // one and the message stays a single line.
  const json hello = {{"type", "ClientHello"},
                      {"public_key", std::string(public_key_hex)},
                      {"client_nonce", core::hex_encode(client_nonce)},
                      {"client_time", client_time}};
  // The key text may come from a test as any bytes; never let the writer throw.
  return hello.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string client_response_line(std::span<const std::uint8_t> signature) {
  const json response = {{"type", "ClientResponse"}, {"signature", core::hex_encode(signature)}};
  return response.dump() + "\n";
}

ClientResult<ServerChallenge> parse_server_challenge(std::string_view line) {
  auto message = parse_json_line(line, "ServerChallenge");
  if (!message) return core::fail(std::move(message.error()));
  // The null default makes a missing "type" compare unequal, and a "type" that is not a string
  // does so too; with a text default, value would throw on the latter.
  if (!message->is_object() || message->value("type", json()) != "ServerChallenge") {
    return core::fail(protocol(fmt::format("Expected ServerChallenge, got: {}", line.substr(0, 200))));
  }
  ServerChallenge out;
  auto challenge = hex_member(*message, "challenge", 32);
  if (!challenge) return core::fail(std::move(challenge.error()));
  auto server_nonce = hex_member(*message, "server_nonce", 32);
  if (!server_nonce) return core::fail(std::move(server_nonce.error()));
  // Taken at whatever length it has; perform_handshake compares it with the nonce it sent, and a
  // wrong length fails there.
  auto client_nonce = hex_member(*message, "client_nonce", std::nullopt);
  if (!client_nonce) return core::fail(std::move(client_nonce.error()));
  const auto time = message->find("server_time");
  if (time == message->end() || !(time->is_number_integer())) {
    return core::fail(protocol("ServerChallenge without server_time"));
  }
  // The JSON library holds non-negative integers as unsigned, so 9223372036854775808 would get
  // this far and turn negative in the conversion to int64_t below. Negative times are held as
  // signed and pass.
  if (time->is_number_unsigned() && time->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return core::fail(protocol("ServerChallenge server_time out of range"));
  }
  out.challenge = std::move(*challenge);
  out.server_nonce = std::move(*server_nonce);
  out.client_nonce = std::move(*client_nonce);
  out.server_time = time->get<std::int64_t>();
  return out;
}

ClientResult<AuthResult> parse_auth_result(std::string_view line) {
  auto message = parse_json_line(line, "AuthResult");
  if (!message) return core::fail(std::move(message.error()));
  if (!message->is_object() || message->value("type", json()) != "AuthResult") {
    return core::fail(protocol(fmt::format("Expected AuthResult, got: {}", line.substr(0, 200))));
  }
  const auto success = message->find("success");
  if (success == message->end() || !success->is_boolean()) return core::fail(protocol("AuthResult without success"));
  AuthResult out;
  out.success = success->get<bool>();
  // error and role are optional: when absent or not text they stay empty and do not fail the
  // parse, unlike success.
  if (const auto e = message->find("error"); e != message->end() && e->is_string()) out.error = e->get<std::string>();
  if (const auto r = message->find("role"); r != message->end() && r->is_string()) out.role = r->get<std::string>();
  return out;
}

std::optional<ClientError> refusal_of(std::string_view line) {
  // Parsing without exceptions gives a discarded value for bad JSON. That is not an object, so the
  // line counts as no refusal and is left to the caller's own parser.
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("type", json()) != "AuthResult") return std::nullopt;
  auto result = parse_auth_result(line);
  // A successful AuthResult is no refusal either. Arriving in place of the challenge, it goes on
  // to parse_server_challenge and fails there as Protocol.
  if (!result || result->success) return std::nullopt;
  return ClientError(ClientError::Kind::Refused, result->error.value_or("Authentication refused"));
}

core::security::Ed25519Signature sign_challenge(const core::security::Ed25519SigningKey& key,
                                                const ServerChallenge& challenge,
                                                std::span<const std::uint8_t> client_nonce, std::uint64_t client_time) {
  // The client nonce comes from the caller, not from the echo in the challenge. The order of the
  // arguments is part of what gets signed, so swapping the two nonces or the two times would yield
  // a signature over another message.
  return key.sign(handshake_payload(challenge.challenge, client_nonce, challenge.server_nonce, client_time,
                                    challenge.server_time));
}

std::uint64_t unix_time_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Each step runs once and the first failure ends the handshake; the connection is neither closed
// nor retried here, which is left to the caller.
ClientResult<AuthResult> perform_handshake(AdminConnection& connection, const core::security::Ed25519SigningKey& key) {
  auto nonce = core::security::random_array<16>();
  if (!nonce) return core::fail(ClientError(ClientError::Kind::Io, nonce.error().to_string()));
  // Read once: a second reading for the signature could differ from the time in the hello.
  const std::uint64_t client_time = unix_time_ms();
  // Only Io errors get the name of the step added; a Timeout or Oversized error passes through
  // unchanged, so callers can still tell the kinds apart.
  const auto closed = [](ClientError e, std::string_view step) {
    // The host ends the connection without a word for a malformed or skewed message;
    // say where the talk stopped.
    if (e.kind() == ClientError::Kind::Io) {
      return ClientError(ClientError::Kind::Io, fmt::format("Handshake failed at {}: {}", step, e.to_string()));
    }
    return e;
  };
  // A write that fails because the host has hung up may have a refusal waiting behind it:
  // the host writes its reason and closes without reading what the client sent.
  const auto write_failed = [&](ClientError e, std::string_view step) {
    // Only an Io failure suggests that the host has hung up. After a timeout, waiting for a reason
    // would just add to the delay.
    if (e.kind() == ClientError::Kind::Io) {
      const auto limit = connection.timeout();
      // A limit of 30000 ms is cut to 2000, one of 500 stays 500, and 0, which stands for no
      // limit, becomes 2000 instead of waiting forever.
      connection.set_timeout(std::min(limit.count() > 0 ? limit : kRefusalWait, kRefusalWait));
      auto line = connection.read_line(kHandshakeLineLimit);
      // Restored before the line is looked at, so the caller's limit holds again on each way out.
      connection.set_timeout(limit);
      if (line) {
        // When the line read is something else, or none came, the original write error is reported
        // below.
        if (auto refused = refusal_of(*line)) return std::move(*refused);
      }
    }
    return closed(std::move(e), step);
  };

  if (auto w = connection.write_all(client_hello_line(core::hex_encode(key.public_key().bytes()), *nonce, client_time));
      !w) {
    return core::fail(write_failed(std::move(w.error()), "ClientHello"));
  }
  auto challenge_line = connection.read_line(kHandshakeLineLimit);
  if (!challenge_line) return core::fail(closed(std::move(challenge_line.error()), "ServerChallenge"));
  // This must come before parse_server_challenge, which would report the refusal as an unexpected
  // message and lose its kind.
  if (auto refused = refusal_of(*challenge_line)) return core::fail(std::move(*refused));
  auto challenge = parse_server_challenge(*challenge_line);
  if (!challenge) return core::fail(std::move(challenge.error()));
  // Checked before signing, so the key does not sign a challenge that answers some other hello.
  // The vectors differ in length as well as in content, so a shortened echo fails too.
  if (challenge->client_nonce != std::vector<std::uint8_t>(nonce->begin(), nonce->end())) {
    return core::fail(protocol("ServerChallenge echoed another client nonce"));
  }
  const auto signature = sign_challenge(key, *challenge, *nonce, client_time);
  if (auto w = connection.write_all(client_response_line(signature)); !w) {
    return core::fail(write_failed(std::move(w.error()), "ClientResponse"));
  }
  auto result_line = connection.read_line(kHandshakeLineLimit);
  if (!result_line) return core::fail(closed(std::move(result_line.error()), "AuthResult"));
  auto result = parse_auth_result(*result_line);
  if (!result) return core::fail(std::move(result.error()));
  // Turning a refusal into an error here means that an AuthResult returned to the caller has
  // success set.
  if (!result->success) {
    return core::fail(ClientError(ClientError::Kind::Refused, result->error.value_or("Authentication refused")));
  }
  return std::move(*result);
}

}  // namespace kyr::cli
