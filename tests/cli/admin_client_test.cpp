// The client's side of the admin protocol: the signed payload (checked against an
// independent signer), the handshake against a scripted host, and the bounded reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "cli/identity.hpp"
#include "cli/operator_session.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "cli/fake_admin_host.hpp"

namespace kyr::cli::client_test {

using nlohmann::json;
using fakes::FakeAdminHost;
using fakes::reply_line;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_from(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// RFC 8032 section 7.1, TEST 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

core::security::Ed25519SigningKey rfc_key() {
  return *core::security::Ed25519SigningKey::from_seed(*core::hex_decode(kRfcSeed));
}

TEST(HandshakePayload, LaysOutFieldsWithLittleEndianTimes) {
  const auto payload = handshake_payload(bytes_from(0x00, 32), bytes_from(0xa0, 16), bytes_from(0x20, 32),
                                         1700000000123ULL, 1700000000456LL);
  EXPECT_EQ(core::hex_encode(payload),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
            "7b68e5cf8b010000"
            "c869e5cf8b010000");
  // An empty nonce leaves 80 bytes; a negative server time is two's complement.
  const auto empty = handshake_payload(bytes_from(0, 32), {}, bytes_from(0, 32), 0, -2);
  ASSERT_EQ(empty.size(), 80U);
  EXPECT_EQ(core::hex_encode(std::span(empty).subspan(72)), "feffffffffffffff");
}

// The signature over a fixed payload with the RFC's key 1 equals what openssl makes
// with the same key: the client signs exactly the payload bytes, as RFC 8032 says.
TEST(HandshakePayload, SignatureMatchesOpensslWithRfcKey) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "*** openssl is not installed: the golden signature was NOT checked ***";
  }
  const auto key = rfc_key();
  ASSERT_EQ(core::hex_encode(key.public_key().bytes()), kRfcPublic);
  const ServerChallenge challenge{bytes_from(0x00, 32), bytes_from(0x20, 32), bytes_from(0xa0, 16), 1700000000456LL};
  const auto client_nonce = bytes_from(0xa0, 16);
  const auto signature = sign_challenge(key, challenge, client_nonce, 1700000000123ULL);

  auto dir = core::TempDir::create("kyr-golden-");
  ASSERT_TRUE(dir);
  // PKCS#8 wrapping of an Ed25519 seed.
  auto der = *core::hex_decode("302e020100300506032b657004220420");
  const auto seed = *core::hex_decode(kRfcSeed);
  der.insert(der.end(), seed.begin(), seed.end());
  const auto pem = "-----BEGIN PRIVATE KEY-----\n" + core::base64_encode(der) + "\n-----END PRIVATE KEY-----\n";
  const auto payload = handshake_payload(challenge.challenge, client_nonce, challenge.server_nonce, 1700000000123ULL,
                                         1700000000456LL);
  ASSERT_TRUE(core::write_file_atomic(dir->path() / "key.pem", pem, {.mode = 0600}));
  ASSERT_TRUE(core::write_file_atomic(dir->path() / "payload.bin", std::span<const std::uint8_t>(payload)));
  const std::string command = "openssl pkeyutl -sign -rawin -inkey '" + (dir->path() / "key.pem").native() +
                              "' -in '" + (dir->path() / "payload.bin").native() + "' -out '" +
                              (dir->path() / "sig.bin").native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto expected = core::read_file<std::vector<std::uint8_t>>(dir->path() / "sig.bin");
  ASSERT_TRUE(expected);
  EXPECT_EQ(core::hex_encode(signature), core::hex_encode(*expected));
}

TEST(HandshakeMessages, HelloAndResponseCarryTheirFields) {
  const std::string hello = client_hello_line("AB01", bytes_from(0xfe, 2), 18446744073709551615ULL);
  ASSERT_TRUE(hello.ends_with("\n"));
  EXPECT_EQ(json::parse(hello), (json{{"type", "ClientHello"},
                                      {"public_key", "AB01"},
                                      {"client_nonce", "feff"},
                                      {"client_time", 18446744073709551615ULL}}));
  // A key text that is not UTF-8 still makes a line a test can send.
  EXPECT_NO_THROW((void)client_hello_line(std::string("\xff\xfe", 2), {}, 0));
  EXPECT_EQ(json::parse(client_response_line(bytes_from(1, 2))), (json{{"type", "ClientResponse"}, {"signature", "0102"}}));
}

TEST(HandshakeMessages, MalformedServerMessagesAreProtocolErrors) {
  const std::string hex32(64, 'a');
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {"not json", "not JSON"},
      {R"({"type":"AuthResult"})", "wrong type"},
      {R"({"type":"ServerChallenge","challenge":"aa","server_nonce":")" + hex32 + R"(","server_time":1,"client_nonce":""})",
       "short challenge"},
      {R"({"type":"ServerChallenge","challenge":")" + hex32 + R"(","server_nonce":"zz","server_time":1,"client_nonce":""})",
       "bad hex"},
      {R"({"type":"ServerChallenge","challenge":")" + hex32 + R"(","server_nonce":")" + hex32 +
           R"(","server_time":1.5,"client_nonce":""})",
       "fractional time"},
      {R"({"type":"ServerChallenge","challenge":")" + hex32 + R"(","server_nonce":")" + hex32 +
           R"(","server_time":18446744073709551615,"client_nonce":""})",
       "time beyond signed range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_challenge(c.line);
    ASSERT_FALSE(parsed) << c.why;
    EXPECT_EQ(parsed.error().kind(), ClientError::Kind::Protocol) << c.why;
  }
  EXPECT_FALSE(parse_auth_result(R"({"type":"AuthResult","success":"yes"})"));
  auto refused = parse_auth_result(R"({"type":"AuthResult","success":false,"error":"Invalid signature"})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error, "Invalid signature");
}

// Whether the host has seen `count` connections end within a few seconds.
bool eventually_ended(const FakeAdminHost& host, std::size_t count) {
  for (int i = 0; i < 500 && host.connections_ended() < count; ++i) std::this_thread::sleep_for(10ms);
  return host.connections_ended() == count;
}

class AdminConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = core::TempDir::create("kyr-cli-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  [[nodiscard]] std::filesystem::path socket() const { return dir_->path() / "kyr.sock"; }

  std::optional<core::TempDir> dir_;
  core::security::Ed25519SigningKey key_ = *core::security::Ed25519SigningKey::generate();
};

TEST_F(AdminConnectionTest, HandshakeThenRequestsOnOneSession) {
  FakeAdminHost host(socket(), [](const json& request) {
    return reply_line({{"echo", request.value("method", "")}, {"success", true}});
  });
  auto connection = AdminConnection::connect(socket());
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto result = perform_handshake(*connection, key_);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->role, "Admin");
  EXPECT_EQ(host.signature_ok(), true);
  const json hello = host.last_hello();
  EXPECT_EQ(hello.at("public_key"), core::hex_encode(key_.public_key().bytes()));
  EXPECT_EQ(hello.at("client_nonce").get<std::string>().size(), 32U);
  const auto sent = hello.at("client_time").get<std::uint64_t>();
  EXPECT_LE(sent, unix_time_ms());
  EXPECT_GT(sent + 60'000, unix_time_ms());

  for (const char* method : {"getStatus", "listModules"}) {
    auto reply = connection->request({{"method", method}});
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->at("echo"), method);
  }
  EXPECT_EQ(host.requests().size(), 2U);
}

TEST_F(AdminConnectionTest, HandshakeFailuresNameTheirCause) {
  const struct {
    FakeAdminHost::Script script;
    ClientError::Kind kind;
    std::string text;
  } cases[] = {
      {FakeAdminHost::Script::Refuse, ClientError::Kind::Refused, "Unauthorized: public key not in trust store"},
      {FakeAdminHost::Script::CloseAfterHello, ClientError::Kind::Io, "Handshake failed at ServerChallenge"},
      {FakeAdminHost::Script::SilentAfterHello, ClientError::Kind::Timeout, "Timed out"},
  };
  for (const auto& c : cases) {
    FakeAdminHost host(socket(), [](const json&) { return std::string(); }, {.script = c.script});
    auto connection = AdminConnection::connect(socket(), 300ms);
    ASSERT_TRUE(connection);
    auto result = perform_handshake(*connection, key_);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text;
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos) << result.error().to_string();
  }
}

// The host tells a connection it will not serve why, in the handshake's own line, and
// may close at once without reading what the client sent: the client gets the reason
// whether it is still writing (the write finds the socket closed), reading the
// challenge (the close resets the connection behind the line) or past the challenge.
TEST_F(AdminConnectionTest, HostRefusalsReachTheClientAtEveryStep) {
  const struct {
    FakeAdminHost::Script script;
    bool host_gone_before_hello;
    std::string why;
  } cases[] = {
      {FakeAdminHost::Script::RefuseAtOnce, true, "hello written after the host closed"},
      {FakeAdminHost::Script::RefuseUnreadHello, false, "hello left unread"},
      {FakeAdminHost::Script::RefuseAfterChallenge, false, "response left unread"},
  };
  for (const auto& c : cases) {
    FakeAdminHost host(socket(), [](const json&) { return std::string(); },
                       {.script = c.script, .refusal = "Too many admin connections"});
    auto connection = AdminConnection::connect(socket(), 5s);
    ASSERT_TRUE(connection);
    if (c.host_gone_before_hello) {
      while (host.connections_ended() == 0) std::this_thread::sleep_for(5ms);
    }
    auto result = perform_handshake(*connection, key_);
    ASSERT_FALSE(result) << c.why;
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Refused) << c.why << ": " << result.error().to_string();
    EXPECT_EQ(result.error().to_string(), "Too many admin connections") << c.why;
  }
}

// Refused for the host's connection rate, a session tries once more a moment later;
// any other refusal, or a second one, is the answer, with the host's words.
TEST_F(AdminConnectionTest, ASessionRetriesOnceWhenRefusedForTheConnectionRate) {
  const fs::path home = dir_->path() / "home";
  fs::create_directories(home);
  ASSERT_TRUE(init_identity(home, false));
  const struct {
    std::string refusal;
    std::size_t refused;
    bool opens;
    std::size_t connections;
  } cases[] = {
      {"Too many new admin connections per second", 1, true, 2},
      {"Too many new admin connections per second", 2, false, 2},
      {"Too many admin connections", 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal + " x" + std::to_string(c.refused));
    FakeAdminHost host(socket(), [](const json&) { return reply_line({{"success", true}}); },
                       {.script = FakeAdminHost::Script::RefuseAtOnce, .refusal = c.refusal,
                        .scripted_connections = c.refused});
    {
      auto session = OperatorSession::open(dir_->path(), home, 20ms);
      EXPECT_EQ(session.has_value(), c.opens);
      if (session) {
        EXPECT_EQ(session->role(), "Admin");
      } else {
        EXPECT_EQ(session.error().text, "Authentication failed: " + c.refusal);
        EXPECT_FALSE(session.error().no_host);
      }
    }
    // Hung up, so the host has counted the served connection too.
    EXPECT_TRUE(eventually_ended(host, c.connections)) << host.connections_ended();
  }
}

TEST_F(AdminConnectionTest, NothingListeningIsAConnectError) {
  auto missing = AdminConnection::connect(socket());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Connect);
  // A plain file where the socket should be: no host either.
  ASSERT_TRUE(core::write_file_atomic(socket(), "x"));
  auto not_socket = AdminConnection::connect(socket());
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().kind(), ClientError::Kind::Connect);
}

// The reply bound counts the line feed: a line of exactly the limit is read, one byte
// more is refused, and a line cut short by the host's close is no reply.
TEST_F(AdminConnectionTest, ReplyLinesAreBounded) {
  constexpr std::size_t kLimit = 1000;
  FakeAdminHost host(socket(), [](const json& request) {
    const auto size = request.at("size").get<std::size_t>();
    if (request.value("cut", false)) return std::string("{\"partial\":");
    // {"p":"xxx..."} and a line feed, `size` bytes in all.
    return "{\"p\":\"" + std::string(size - 9, 'x') + "\"}\n";
  });
  {
  // The host serves one connection at a time: this one ends before the next.
  auto connection = AdminConnection::connect(socket());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(perform_handshake(*connection, key_));
  auto exact = connection->request({{"size", kLimit}}, kLimit);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->at("p").get<std::string>().size(), kLimit - 9);
  auto over = connection->request({{"size", kLimit + 1}}, kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ClientError::Kind::Oversized);
  }

  auto fresh = AdminConnection::connect(socket());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(perform_handshake(*fresh, key_));
  auto cut = fresh->request({{"size", 10}, {"cut", true}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientError::Kind::Io);
  EXPECT_NE(cut.error().to_string().find("middle of a line"), std::string::npos);
}

TEST_F(AdminConnectionTest, RequestsTheHostWouldDropAreRefusedLocally) {
  FakeAdminHost host(socket(), [](const json&) { return reply_line({{"success", true}}); });
  auto connection = AdminConnection::connect(socket());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(perform_handshake(*connection, key_));
  // The line feed makes it one byte too many.
  auto big = connection->request({{"p", std::string(kRequestLineLimit - 8, 'x')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ClientError::Kind::Oversized);
  auto not_utf8 = connection->request({{"p", std::string("\xff")}});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ClientError::Kind::Protocol);
  // The session is still good.
  EXPECT_TRUE(connection->request({{"method", "getStatus"}}));
  EXPECT_EQ(host.requests().size(), 1U);
}

}  // namespace kyr::cli::client_test
