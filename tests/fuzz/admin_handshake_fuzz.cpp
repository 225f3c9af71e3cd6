// libFuzzer target for the admin handshake's client messages. The input is read as a
// ClientHello and as a ClientResponse line. A hello that parses is answered as the
// server would: the challenge text must echo its nonce as lower-case hex, and checking
// a signature over it (the input's signature when it has one, with the hello's time
// against a server time the input picks) must give a result or one of the documented
// failures, never anything else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/formats/encoding.hpp"
#include "host/admin/admin_auth.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  auto hello = kyr::host::parse_client_hello(line);
  if (!hello) {
    require(starts_with_any(hello.error(), {"Failed to parse ClientHello: ", "Expected ClientHello",
                                            "Missing public_key", "Missing client_nonce", "Missing client_time",
                                            "Invalid public_key hex: ", "Invalid client_nonce hex: "}));
  }
  auto signature = kyr::host::parse_client_response(line);
  if (!signature) {
    require(starts_with_any(signature.error(), {"Failed to parse ClientResponse: ", "Expected ClientResponse",
                                                "Missing signature", "Invalid signature hex: "}));
  }
  if (!hello) return 0;
  require(hello->client_time <= static_cast<std::uint64_t>(INT64_MAX));

  kyr::host::Challenge challenge;
  for (std::size_t i = 0; i < challenge.challenge.size(); ++i) {
    challenge.challenge[i] = static_cast<std::uint8_t>(i);
    challenge.server_nonce[i] = static_cast<std::uint8_t>(0xFF - i);
  }
  std::int64_t server_time = 0;
  std::memcpy(&server_time, data, std::min(size, sizeof server_time));
  // Half the time near the client's clock, so the checks past the skew are reached.
  if (size > 8 && (data[8] & 1)) server_time = static_cast<std::int64_t>(hello->client_time) + (data[8] >> 1);

  const auto text = kyr::host::server_challenge_text(challenge, server_time, hello->client_nonce);
  const auto sent = nlohmann::json::parse(text);
  require(sent["client_nonce"] == kyr::core::hex_encode(hello->client_nonce));
  require(sent["server_time"] == server_time);

  const std::vector<std::uint8_t> none;
  const auto& sig = signature ? *signature : none;
  auto verified = kyr::host::verify_client_signature(hello->public_key, challenge.challenge, hello->client_nonce,
                                                     challenge.server_nonce, hello->client_time, server_time, sig);
  if (!verified) {
    require(starts_with_any(verified.error(),
                            {"Client time skew too large: ", "Invalid public key length: expected 32 bytes, got ",
                             "Invalid signature length: expected 64 bytes, got ", "Invalid public key: "}));
  }
  return 0;
}
