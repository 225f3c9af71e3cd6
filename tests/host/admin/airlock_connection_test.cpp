/*
 * Runs an admin server on a temporary Unix socket and checks, from the client's end, who gets
 * through the handshake, how request lines are answered and when connections are refused or ended.
 * Handshake tests go through hello() and respond() one message at a time, so that a single field
 * can be altered; the others take a ready session from the harness. What the server did is then
 * read from the captured log, the counters, the audit file and the recorded method calls. Logs and
 * audit are mostly polled with eventually, because the server writes them on its own threads.
 * AdminLineReaderTest races the line reader alone, without a server.
 */
#include "host/admin/airlock_connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>

#include "admin_test_support.hpp"
#include "host/admin/admin_line_reader.hpp"
#include "core/log/log_capture.hpp"
#include "support/eventually.hpp"

namespace kyr::host::airlock_connection_test {

using namespace kyr::host::admin_test;
using core::Role;
using test::eventually;

// In milliseconds, as wall_clock_ms returns it; the skew cases count from this value.
constexpr std::int64_t kServerTime = 1'700'000'000'000;

// Pins the wall clock that the handshake compares client_time with. On the real clock the cases at
// 300000 and 300001 ms would drift across the limit while the test runs.
AirlockOptions fixed_server_time() {
  auto options = AirlockHarness::with_recording_methods();
  options.handshake.wall_clock_ms = [] { return kServerTime; };
  return options;
}

// The default in both hello() and respond(): the signature covers the client nonce, so the two
// messages must use the same one to be accepted.
std::vector<std::uint8_t> nonce16() { return std::vector<std::uint8_t>(16, 0x5A); }

// Writes a hello and reads the challenge; fails the test when none comes.
cli::ServerChallenge hello(cli::AdminConnection& c, const std::string& key_hex, std::uint64_t time,
                           const std::vector<std::uint8_t>& nonce = nonce16()) {
  EXPECT_TRUE(c.write_all(cli::client_hello_line(key_hex, nonce, time)));
  auto line = c.read_line(cli::kHandshakeLineLimit);
  // A fatal gtest assertion cannot be used in a function that returns a value, so a missing
  // challenge is recorded as a failure and an empty one returned; the caller carries on with it.
  if (!line) {
    ADD_FAILURE() << "no challenge: " << line.error().to_string();
    return {};
  }
  auto challenge = cli::parse_server_challenge(*line);
  if (!challenge) {
    ADD_FAILURE() << "bad challenge: " << challenge.error().to_string();
    return {};
  }
  return *challenge;
}

// Signs as `signer`, which need not be the key named in the hello, and over `time`, which must
// equal the hello's time for the signature to hold. The failure cases vary just these two.
void respond(cli::AdminConnection& c, const Operator& signer, const cli::ServerChallenge& challenge,
             std::uint64_t time, const std::vector<std::uint8_t>& nonce = nonce16()) {
  EXPECT_TRUE(c.write_all(cli::client_response_line(cli::sign_challenge(signer.key, challenge, nonce, time))));
}

// The first "Authentication failed: " line logged, without that prefix.
std::string auth_failure(const core::log::CaptureSink& sink) {
  // The prefix is 23 characters long, so substr(23) leaves only the reason. Other log lines are
  // skipped.
  for (const auto& e : sink.events()) {
    if (e.message.starts_with("Authentication failed: ")) return e.message.substr(23);
  }
  // A marker rather than an empty string, so that callers can poll until a failure has been
  // logged.
  return "<none>";
}

class AirlockConnectionTest : public ::testing::Test {
 protected:
  // The recorded calls outlive a test, being process-wide. Clearing them also sets release back to
  // false, so a held method really holds in the next test.
  void SetUp() override { forget_calls(); }
  // Lets a held method finish even when an assertion ended the test early. It runs before server_
  // is destroyed, while the runtime can still resume the method's timer.
  void TearDown() override { method_calls().release = true; }

  // Fresh keys for each test. Only those passed to make_store are known to the server; stranger_
  // is left out of every store.
  Operator admin_, viewer_, stranger_;
  AirlockHarness server_;
};

// One server takes all the cases in turn, each on its own connection, so a failed handshake must
// also leave the server able to accept the next one.
TEST_F(AirlockConnectionTest, HandshakeFailures) {
  server_.start(server_.make_store({{&admin_, Role::Admin}}), fixed_server_time());
  const std::uint64_t now = kServerTime;
  struct Case {
    const char* name;
    std::function<void(cli::AdminConnection&)> steps;
    std::string failure;  // a text ending in ": " is a prefix
    std::string counted;  // the authentication label that grows, "" for none
    std::optional<std::string> refusal;  // the AuthResult's error, none when just closed
  };
  const std::string key = admin_.hex;
  // The returned step holds its own copy of the text, since it runs later, in the loop over the
  // cases.
  auto line = [](std::string text) {
    return [text](cli::AdminConnection& c) { EXPECT_TRUE(c.write_all(text)); };
  };
  // Sends a valid hello first, so that the text under test arrives where the response is expected.
  // `key` and `now` are captured by reference and outlive the table.
  auto after_hello = [&](std::string text) {
    return [&, text](cli::AdminConnection& c) {
      hello(c, key, now);
      EXPECT_TRUE(c.write_all(text));
    };
  };
  // The count depends on how far the handshake got. Failures in the hello count as "error", a bad
  // signature or an unknown key as "unauthorized", and a malformed response, a skewed clock or a
  // key of the wrong length count under no label. The skewed and 31-byte cases still receive a
  // challenge, as hello() would fail the test otherwise, and are turned down only after the
  // response. 62 hex digits make the 31 bytes.
  const Case cases[] = {
      {"request before hello", line("{\"method\":\"getStatus\"}\n"), "Expected ClientHello", "error", {}},
      {"hello not JSON", line("hello\n"), "Failed to parse ClientHello: ", "error", {}},
      {"negative time",
       line(R"({"client_nonce":"","client_time":-1,"public_key":")" + key + R"(","type":"ClientHello"})" "\n"),
       "Missing client_time", "error", {}},
      {"fractional time",
       line(R"({"client_nonce":"","client_time":1.5,"public_key":")" + key + R"(","type":"ClientHello"})" "\n"),
       "Missing client_time", "error", {}},
      {"key not hex", line(R"({"client_nonce":"","client_time":1,"public_key":"abc","type":"ClientHello"})" "\n"),
       "Invalid public_key hex: ", "error", {}},
      {"hello past 65536 bytes", line(std::string(65536, ' ') + "\n"), "ClientHello incomplete or oversized", "error",
       {}},
      {"closed inside the hello",
       [](cli::AdminConnection& c) {
         // An object cut off with no line feed. Only the sending side is shut, so the test can
         // still read how the server ends the connection.
         EXPECT_TRUE(c.write_all(R"({"type":"ClientHello")"));
         c.shutdown_write();
       },
       "ClientHello incomplete or oversized", "error", {}},
      {"response not JSON", after_hello("x\n"), "Failed to parse ClientResponse: ", "", {}},
      {"response of another type", after_hello(R"({"signature":"00","type":"ClientHello"})" "\n"),
       "Expected ClientResponse", "", {}},
      {"no signature", after_hello(R"({"type":"ClientResponse"})" "\n"), "Missing signature", "", {}},
      {"signature not hex", after_hello(R"({"signature":"0g","type":"ClientResponse"})" "\n"),
       "Invalid signature hex: ", "", {}},
      {"clock 300001 ahead",
       [&](cli::AdminConnection& c) { respond(c, admin_, hello(c, key, now + 300001), now + 300001); },
       "Client time skew too large: 300001ms (max: 300000ms)", "", {}},
      {"clock 300001 behind",
       [&](cli::AdminConnection& c) { respond(c, admin_, hello(c, key, now - 300001), now - 300001); },
       "Client time skew too large: 300001ms (max: 300000ms)", "", {}},
      {"31-byte key",
       [&](cli::AdminConnection& c) { respond(c, admin_, hello(c, key.substr(0, 62), now), now); },
       "Invalid public key length: expected 32 bytes, got 31", "", {}},
      {"signed by another key",
       [&](cli::AdminConnection& c) { respond(c, stranger_, hello(c, key, now), now); },
       "Authentication failed: invalid signature", "unauthorized", "Invalid signature"},
      {"signed over another time",
       [&](cli::AdminConnection& c) { respond(c, admin_, hello(c, key, now), now + 1); },
       "Authentication failed: invalid signature", "unauthorized", "Invalid signature"},
      {"key not in the store",
       [&](cli::AdminConnection& c) { respond(c, stranger_, hello(c, stranger_.hex, now), now); },
       "Unauthorized: public key not in trust store", "unauthorized", "Unauthorized: public key not in trust store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    // The counters are read as this object is built, so it has to come before the connection. They
    // are process-wide and keep growing from case to case; only the difference means anything.
    const AuthCounts before;
    auto connection = server_.connect();
    c.steps(connection);
    const Drained rest = drain(connection);
    EXPECT_TRUE(rest.closed);
    if (c.refusal) {
      // Fatal, because lines[0] is used below.
      ASSERT_EQ(rest.lines.size(), 1U);
      auto result = cli::parse_auth_result(rest.lines[0]);
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->success);
      EXPECT_EQ(result->error, c.refusal);
      // The raw line is compared as well, which fixes the key order and shows that a refusal
      // carries no "role" field.
      EXPECT_EQ(rest.lines[0], R"({"error":")" + *c.refusal + R"(","success":false,"type":"AuthResult"})");
    } else {
      // gtest evaluates the streamed text only when the check fails, so lines[0] is not touched on
      // an empty vector.
      EXPECT_TRUE(rest.lines.empty()) << rest.lines[0];
    }
    // The client may see the close before the log line is captured, hence the polling.
    ASSERT_TRUE(eventually([&] { return auth_failure(logs.sink()) != "<none>"; }));
    const std::string failure = auth_failure(logs.sink());
    // These messages go on with the parser's own wording, which the test leaves open.
    if (c.failure.ends_with(": ")) {
      EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
    // grown_since returns "" when no label moved, "several" when more than one did and "?" for a
    // step other than one, so a handshake counted twice fails here too.
    EXPECT_EQ(AuthCounts().grown_since(before), c.counted);
  }
  // Covers all the cases together, as nothing clears the calls between them: no failed handshake
  // got as far as a method.
  EXPECT_TRUE(called_methods().empty());
}

// The accepted side of the limit: a difference of exactly 300000 ms passes in both directions,
// while HandshakeFailures shows 300001 refused.
TEST_F(AirlockConnectionTest, ClocksUpTo300000msApartAndUpperCaseKeysAreAccepted) {
  server_.start(server_.make_store({{&admin_, Role::Admin}}), fixed_server_time());
  std::string upper = admin_.hex;
  // std::toupper is undefined for negative values, which a plain char may hold; hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string key;
    std::uint64_t time;
  };
  const Case cases[] = {
      {"300000 ahead", admin_.hex, kServerTime + 300000},
      {"300000 behind", admin_.hex, kServerTime - 300000},
      {"upper-case key", upper, kServerTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthCounts before;
    auto connection = server_.connect();
    const auto challenge = hello(connection, c.key, c.time);
    EXPECT_EQ(challenge.server_time, kServerTime);
    // The server sends the client's nonce back in its challenge, which ties the challenge to this
    // hello.
    EXPECT_EQ(challenge.client_nonce, nonce16());
    respond(connection, admin_, challenge, c.time);
    auto result = connection.read_line(cli::kHandshakeLineLimit);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, R"({"error":null,"role":"Admin","success":true,"type":"AuthResult"})");
    // Read without polling, so the success has to be counted before the client can read the grant.
    EXPECT_EQ(AuthCounts().grown_since(before), "success");
    auto reply = connection.request({{"method", "getStatus"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["success"], true);
  }
  // The session's key is the lower-case text, in what methods see and in the audit.
  auto calls = method_calls().sessions;
  ASSERT_EQ(calls.size(), 3U);
  // Index 2 is the third case, the one that sent its key in upper case.
  EXPECT_EQ(calls[2].public_key, admin_.hex);
  for (const auto& event : audit_events(server_.audit_path())) EXPECT_EQ(event["public_key"], admin_.hex);
}

// Key, client nonce and client time are the same on both connections. Only the server's challenge
// and nonce differ, and they alone must make the old signature worthless.
TEST_F(AirlockConnectionTest, AReplayedResponseDoesNotSignTheNextChallenge) {
  server_.start(server_.make_store({{&admin_, Role::Admin}}), fixed_server_time());
  auto first = server_.connect();
  const auto challenge = hello(first, admin_.hex, kServerTime);
  // Kept as the finished line, so that the second connection gets exactly the same bytes.
  const std::string response =
      cli::client_response_line(cli::sign_challenge(admin_.key, challenge, nonce16(), kServerTime));
  ASSERT_TRUE(first.write_all(response));
  auto granted = cli::parse_auth_result(first.read_line(cli::kHandshakeLineLimit).value());
  // The response has to be good the first time; otherwise its refusal below would prove nothing
  // about replay.
  ASSERT_TRUE(granted && granted->success);

  // The same hello and the recorded response on a new connection.
  auto second = server_.connect();
  const auto fresh = hello(second, admin_.hex, kServerTime);
  EXPECT_NE(fresh.challenge, challenge.challenge);
  EXPECT_NE(fresh.server_nonce, challenge.server_nonce);
  ASSERT_TRUE(second.write_all(response));
  const Drained rest = drain(second);
  ASSERT_EQ(rest.lines.size(), 1U);
  EXPECT_EQ(rest.lines[0], R"({"error":"Invalid signature","success":false,"type":"AuthResult"})");
  EXPECT_TRUE(rest.closed);
}

TEST_F(AirlockConnectionTest, EachHandshakeStepHasItsOwnTimeLimit) {
  auto clock = std::make_shared<core::ManualClock>();
  auto options = fixed_server_time();
  // Replaces the clock behind the handshake's time limits, so 30 s pass without waiting. It is
  // separate from the wall clock used for the skew check, which stays fixed.
  options.handshake.clock = clock;
  server_.start(server_.make_store({{&admin_, Role::Admin}}), options);

  struct Case {
    const char* name;
    bool send_hello;
    std::string failure;
    std::string counted;
  };
  const Case cases[] = {
      {"silent client", false, "ClientHello timed out", "error"},
      {"no response", true, "ClientResponse timed out", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    const AuthCounts before;
    auto connection = server_.connect();
    // Decides which wait is tested. With the hello sent and its challenge read, the server is left
    // waiting for the response; without it, for the hello.
    if (c.send_hello) hello(connection, admin_.hex, kServerTime);
    // Short enough to poll with: a read on a connection that is still open ends as Timeout after
    // 20 ms, while a closed one gives Io.
    connection.set_timeout(std::chrono::milliseconds(20));
    // 29 s pass without an end; the step's 30 s end it, whenever the server started waiting.
    clock->advance(std::chrono::seconds(29));
    auto early = connection.read_line(cli::kHandshakeLineLimit);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), cli::ClientError::Kind::Timeout);
    // Moving the clock once could miss. If the server starts its 30 s only after an advance, that
    // advance does not count for it, so each try adds another 30 s. A wait begun at 0 ends on the
    // first try, at 59 s; one begun at 59 s ends on the second.
    ASSERT_TRUE(eventually([&] {
      clock->advance(std::chrono::seconds(30));
      auto got = connection.read_line(cli::kHandshakeLineLimit);
      return !got && got.error().kind() == cli::ClientError::Kind::Io;
    }));
    ASSERT_TRUE(eventually([&] { return auth_failure(logs.sink()) != "<none>"; }));
    EXPECT_EQ(auth_failure(logs.sink()), c.failure);
    EXPECT_EQ(AuthCounts().grown_since(before), c.counted);
  }
}

TEST_F(AirlockConnectionTest, WhoTheHandshakeAdmits) {
  struct Case {
    const char* name;
    bool rbac;
    std::optional<std::string> bootstrap;  // the store's configured first admin
    std::vector<std::pair<const Operator*, std::string>> clients;  // in order, with the role granted ("" refused)
  };
  // The order of the clients matters. In the second case the viewer is refused before the
  // bootstrap key has signed in and again afterwards, so neither the empty store nor the new first
  // admin opens the door to other keys.
  const Case cases[] = {
      {"empty store, no bootstrap key", true, std::nullopt, {{&admin_, ""}, {&viewer_, ""}}},
      {"empty store, bootstrap key", true, admin_.hex, {{&viewer_, ""}, {&admin_, "Admin"}, {&viewer_, ""}}},
      {"RBAC off", false, std::nullopt, {{&stranger_, "Admin"}, {&viewer_, "Admin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case, because a bootstrap sign-in changes the store.
    AirlockHarness server;
    // A null store turns RBAC off, and then any key that signs correctly is granted Admin.
    server.start(c.rbac ? server.make_store({}, c.bootstrap) : nullptr);
    for (const auto& [op, role] : c.clients) {
      auto connection = server.connect();
      auto result = cli::perform_handshake(connection, op->key);
      if (role.empty()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "Unauthorized: public key not in trust store");
      } else {
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->role, role);
      }
    }
    if (c.bootstrap) {
      // The first admin is saved with the store.
      auto saved = core::rbac::TrustStore::load(server.dir() / "trust_store.toml");
      // Loaded afresh from the file, so this checks what was saved rather than the server's copy
      // in memory.
      ASSERT_TRUE(saved);
      const auto operators = saved->list_operators();
      ASSERT_EQ(operators.size(), 1U);
      EXPECT_EQ(operators[0].public_key, admin_.hex);
      EXPECT_EQ(operators[0].role, Role::Admin);
      EXPECT_EQ(operators[0].added_by, "bootstrap");
    }
  }
}

TEST_F(AirlockConnectionTest, RequestLinesAndTheirReplies) {
  core::log::ScopedLogCapture logs;
  // The test keeps the pointer it hands to the server. Both work on one store, so the role changes
  // below reach the session that is already open.
  auto store = server_.make_store({{&admin_, Role::Admin}, {&viewer_, Role::Viewer}});
  server_.start(store);
  std::string role;
  auto c = server_.session(viewer_, &role);
  EXPECT_EQ(role, "Viewer");
  // Captures `c` by reference and so follows it when another session is assigned to it further
  // down. A failed read becomes a JSON string, which shows its reason in the comparison that then
  // fails.
  auto next_reply = [&]() -> Json {
    auto line = c.read_line(cli::kReplyLineLimit);
    if (!line) return Json("no reply: " + line.error().to_string());
    return Json::parse(*line);
  };

  // Blank lines get no reply: the first reply read is the next request's.
  ASSERT_TRUE(c.write_all("\n   \n\t\xC2\xA0\n"));
  // The last of the blank lines holds a tab and a no-break space (C2 A0 in UTF-8), so blank means
  // more than ASCII spaces. Had one of them been taken as a request, its reply would be read here
  // first.
  ASSERT_TRUE(c.write_all("{\"method\": \"getStatus\", \"reply\": {\"uptime\": 1}}\n"));
  EXPECT_EQ(next_reply(), (Json{{"uptime", 1}}));
  // A line that does not parse is answered and the session goes on, as the next request shows.
  ASSERT_TRUE(c.write_all("{nope\n"));
  const Json invalid = next_reply();
  EXPECT_EQ(invalid["success"], false);
  EXPECT_TRUE(invalid["error"].get<std::string>().starts_with("Invalid JSON: ")) << invalid;
  // Valid JSON that is not an object gets the same answer as an object without a method.
  ASSERT_TRUE(c.write_all("[1,2]\n"));
  EXPECT_EQ(next_reply(), (Json{{"error", "Missing 'method' field in request"}, {"success", false}}));

  // The role is re-read for every request of the session.
  EXPECT_EQ(c.request({{"method", "trustList"}}).value()["success"], false);
  ASSERT_TRUE(store->update_role(viewer_.hex, Role::Admin));
  EXPECT_EQ(c.request({{"method", "trustList"}}).value()["success"], true);
  ASSERT_TRUE(store->remove_operator(viewer_.hex));
  EXPECT_EQ(c.request({{"method", "getStatus"}}).value()["error"],
            "Access revoked: your operator credentials have been removed. Please contact an administrator.");
  // Two calls for four well-formed requests: the trustList sent as Viewer and the getStatus sent
  // after the removal were answered without running a method.
  EXPECT_EQ(called_methods(), (std::vector<std::string>{"getStatus", "trustList"}));

  c = cli::AdminConnection(server_.session(admin_));
  // A line of exactly 4194304 bytes with its line feed is read; one byte more ends the session.
  const std::string request = R"({"method":"getStatus"})";
  // Pads with spaces, which JSON allows after the object. The request is 22 bytes, so 4194281
  // spaces and the line feed bring it to 4194304.
  std::string longest = request + std::string(kMaxRequestLineBytes - request.size() - 1, ' ') + "\n";
  ASSERT_EQ(longest.size(), 4194304U);
  ASSERT_TRUE(c.write_all(longest));
  EXPECT_EQ(next_reply(), (Json{{"error", nullptr}, {"success", true}}));
  // One space in front makes it 4194305 bytes, still valid JSON, so only the length can be the
  // reason for ending the session.
  longest.insert(0, " ");
  (void)c.write_all(longest);  // the server may close before taking it all
  const Drained over = drain(c);
  EXPECT_TRUE(over.lines.empty());
  EXPECT_TRUE(over.closed);
  ASSERT_TRUE(eventually(
      [&] { return logs.sink().count("RPC request exceeded 4194304 byte limit, disconnecting client") == 1; }));

  // A last request without its line feed gets no reply either.
  auto last = server_.session(admin_);
  // The server reports a final line without its line feed with the same message as one that is too
  // long, which is why the count below goes to 2.
  ASSERT_TRUE(last.write_all(R"({"method":"getStatus"})"));
  last.shutdown_write();
  const Drained unterminated = drain(last);
  EXPECT_TRUE(unterminated.lines.empty());
  EXPECT_TRUE(unterminated.closed);
  ASSERT_TRUE(eventually(
      [&] { return logs.sink().count("RPC request exceeded 4194304 byte limit, disconnecting client") == 2; }));

  // A client that leaves ends its session normally.
  auto leaving = server_.session(admin_);
  // Nothing is pending on this connection when it ends, unlike the one before, so it counts as a
  // normal disconnect.
  leaving.shutdown_write();
  EXPECT_TRUE(drain(leaving).closed);
  ASSERT_TRUE(eventually([&] {
    const auto events = audit_events(server_.audit_path());
    return !events.empty() && events.back()["operation"] == "session_end";
  }));
  const auto events = audit_events(server_.audit_path());
  // The viewer's session was the first one opened. Its event keeps the role held at the start,
  // although the operator was promoted and removed later.
  EXPECT_EQ(events.front()["operation"], "session_start");
  EXPECT_EQ(events.front()["details"], "Session started with 900s timeout");
  EXPECT_EQ(events.front()["role"], "Viewer");
  EXPECT_EQ(events.back()["result"], "success");
  EXPECT_EQ(events.back()["details"], "Client disconnected normally");
}

TEST_F(AirlockConnectionTest, AnIdleSessionEndsAtItsTimeout) {
  // On a hand-moved clock: every complete line, a blank one too, restarts the window.
  {
    auto clock = std::make_shared<core::ManualClock>();
    auto options = AirlockHarness::with_recording_methods();
    options.clock = clock;
    AirlockHarness server;
    server.start(server.make_store({{&admin_, Role::Admin}}), options, std::chrono::seconds(900));
    auto c = server.session(admin_);
    ASSERT_TRUE(c.request({{"method", "getStatus"}}));
    clock->advance(std::chrono::seconds(899));
    ASSERT_TRUE(c.request({{"method", "getStatus"}}));
    // Together 1798 s have passed by now, far beyond 900 s. The session is alive only because the
    // request in between restarted the window.
    clock->advance(std::chrono::seconds(899));
    ASSERT_TRUE(c.write_all("\n"));
    ASSERT_TRUE(c.request({{"method", "getStatus"}}));
    // Exactly the timeout is enough to end the session; it need not be exceeded.
    clock->advance(std::chrono::seconds(900));
    EXPECT_TRUE(drain(c).closed);
  }
  // On the real clock with a timeout of 1 s.
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}), AirlockHarness::with_recording_methods(),
                std::chrono::seconds(1));
  auto c = server_.session(admin_);
  ASSERT_TRUE(c.request({{"method", "getStatus"}}));
  // Waits in real time. The client's limit of 10 s leaves ample room for the 1 s timeout, so a
  // close rather than a silent end is expected.
  const Drained rest = drain(c);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.lines.empty());
  ASSERT_TRUE(eventually([&] {
    const auto events = audit_events(server_.audit_path());
    return !events.empty() && events.back()["operation"] == "session_timeout";
  }));
  const Json last = audit_events(server_.audit_path()).back();
  EXPECT_EQ(last["details"], "Session timed out after 1s of inactivity");
  EXPECT_EQ(last["result"], "success");
  EXPECT_EQ(logs.sink().count("Session timeout expired for " + admin_.hex), 1U);
}

// A line, the stop and the time limit racing, with the caller on a bare context of two
// threads (no strand): whichever wins, the losers are cancelled without touching a wait
// that already ended. Under AddressSanitizer a cancellation into a freed wait fails here.
TEST(AdminLineReaderTest, ALineAndAStopRacingOnABareContextEndSafely) {
  // Other takes in everything that is neither a complete line nor the stop, such as the time
  // limit; no round may end that way.
  enum class Won { Line, Stop, Other };
  constexpr int kRounds = 3000;
  core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start());
  int lines = 0;
  int stops = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The coroutine holds `ours` by reference, so the round has to wait for its result before the
    // sockets go out of scope.
    AdminLineReader::Socket ours(runtime.executor());
    AdminLineReader::Socket theirs(runtime.executor());
    boost::asio::local::connect_pair(ours, theirs);
    auto [sender, receiver] = core::broadcast_channel<std::monostate>(1);
    // The socket and the receiver are passed as parameters, not captured. Parameters live in the
    // coroutine's frame, while captures would go with the temporary lambda before the coroutine
    // resumes.
    auto waited = core::spawn_future(
        runtime.executor(),
        [](AdminLineReader::Socket& socket, AdminStopReceiver stop) -> boost::asio::awaitable<Won> {
          AdminLineReader reader(socket);
          // Longer than the 10 s the test waits for the result, so the time limit is armed and has
          // to be cancelled but does not win.
          const auto deadline = core::steady_clock()->now() + std::chrono::seconds(30);
          auto got = co_await read_line_within(reader, 64, deadline, *core::steady_clock(), &stop);
          // The result holds a LineWaitEnd when the wait ended without a read, and a LineRead
          // otherwise.
          if (const auto* end = std::get_if<LineWaitEnd>(&got)) {
            co_return *end == LineWaitEnd::Stopped ? Won::Stop : Won::Other;
          }
          co_return std::get<LineRead>(got).status == LineStatus::Line ? Won::Line : Won::Other;
        }(ours, std::move(receiver)));
    // Both ends arrive within a few microseconds of each other, in either order, while
    // the wait is parked on all three.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto gap = std::chrono::microseconds(round % 40);
    // Spins because a sleeping thread may wake much later than the few microseconds wanted.
    auto spin = [gap] {
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    if (round % 2 == 0) {
      (void)::write(theirs.native_handle(), "x\n", 2);
      spin();
      (void)sender.send(std::monostate{});
    } else {
      (void)sender.send(std::monostate{});
      spin();
      (void)::write(theirs.native_handle(), "x\n", 2);
    }
    // A wait that is not woken by either event fails here instead of hanging the test.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Won won = waited.get();
    ASSERT_NE(won, Won::Other) << "round " << round;
    (won == Won::Line ? lines : stops)++;
  }
  // Which side wins is left to timing, so only the sum is checked, not the share of each.
  EXPECT_EQ(lines + stops, kRounds);
  runtime.stop();
  runtime.join();
}

// Pins the limits that servers get when nothing is set. Other tests rely on them, for instance on
// the 16 handshake places.
TEST_F(AirlockConnectionTest, TheDefaultBounds) {
  const AirlockLimits defaults;
  EXPECT_EQ(defaults.max_connections, 64U);
  EXPECT_EQ(defaults.max_unauthenticated, 16U);
  EXPECT_EQ(defaults.handshakes_per_second, 20U);
  EXPECT_EQ(defaults.requests_per_second, 100U);
  EXPECT_EQ(defaults.max_request_bytes, 4194304U);
}

TEST_F(AirlockConnectionTest, SessionsPastTheOpenLimitAreRefused) {
  auto options = AirlockHarness::with_recording_methods();
  options.limits.max_connections = 3;
  // Raised from 20 so that the many connections made here, those of the retries included, run into
  // the session limit and not the rate.
  options.limits.handshakes_per_second = 1000;
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}), options);

  std::vector<cli::AdminConnection> open;
  for (int i = 0; i < 3; ++i) open.push_back(server_.session(admin_));
  // A connection in its handshake takes no session's place; once through, it finds none
  // and is refused in place of the grant.
  auto waiting = server_.connect();
  // Completes its handshake while `waiting` is still in its own, and finds the three sessions
  // above holding all the places.
  auto fourth = server_.connect();
  auto result = cli::perform_handshake(fourth, admin_.key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), cli::ClientError::Kind::Refused);
  EXPECT_EQ(result.error().to_string(), "Too many admin connections");
  EXPECT_TRUE(drain(fourth).closed);
  EXPECT_EQ(logs.sink().count("Authentication failed: Too many admin connections"), 1U);

  // One leaves: its place comes free once the server has seen it go.
  open.pop_back();
  // Each try is a whole new connection, since a refused one is closed. Until the server has
  // noticed the departure the handshake fails and the try returns false.
  EXPECT_TRUE(eventually([&] {
    auto probe = cli::AdminConnection::connect(server_.socket_path(), std::chrono::seconds(10));
    if (!probe || !cli::perform_handshake(*probe, admin_.key)) return false;
    auto reply = probe->request({{"method", "getStatus"}});
    return reply && (*reply)["success"] == true;
  }));
}

TEST_F(AirlockConnectionTest, IdleUnauthenticatedConnectionsCannotKeepAnOperatorOut) {
  auto options = AirlockHarness::with_recording_methods();
  options.limits.handshakes_per_second = 1000;
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}), options);

  // More idle connections than there are sessions, none of them ever saying hello.
  std::vector<cli::AdminConnection> idle;
  // 70 is more than both the 64 sessions and the 16 handshake places, so these would fill either
  // limit if they were allowed to stay.
  for (int i = 0; i < 70; ++i) idle.push_back(server_.connect());
  auto session = server_.session(admin_);
  auto reply = session.request({{"method", "getStatus"}});
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ((*reply)["success"], true);
  // The oldest idle ones made room, one for each connection past the 16 handshake places,
  // and each was told why.
  const Drained evicted = drain(idle.front());
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.lines, (std::vector<std::string>{
                               R"({"error":"Closed to make room for a newer connection","success":false,"type":"AuthResult"})"}));
  // 70 idle connections and the operator's make 71; less the 16 places, 55 had to go. The 15
  // youngest idle ones and the operator's remain.
  EXPECT_EQ(logs.sink().count("Too many admin connections awaiting authentication, closing the oldest"), 55U);
}

TEST_F(AirlockConnectionTest, NewConnectionsPastTheHandshakeRateAreRefused) {
  // Nanoseconds, moved only by the test. Shared and atomic because the server reads it on its own
  // threads.
  auto now_ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000'000'000'000ULL);
  auto options = AirlockHarness::with_recording_methods();
  options.limits.handshakes_per_second = 2;
  options.rate_clock = [now_ns] { return now_ns->load(); };
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}), options);

  // These two use up the second's allowance of 2. With the clock standing still nothing is
  // refilled, however slowly the test runs.
  auto first = server_.session(admin_);
  auto second = server_.session(admin_);
  // Told before the close, in the handshake's line, whether or not its hello got through.
  auto third = server_.connect();
  const Drained refused = drain(third);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.lines, (std::vector<std::string>{
                               R"({"error":"Too many new admin connections per second","success":false,"type":"AuthResult"})"}));
  auto fourth = server_.connect();
  auto result = cli::perform_handshake(fourth, admin_.key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), cli::ClientError::Kind::Refused);
  EXPECT_EQ(result.error().to_string(), "Too many new admin connections per second");
  // One each for the third and the fourth connection.
  EXPECT_EQ(logs.sink().count("Too many new admin connections per second, closing new connection"), 2U);
  // Sessions already open are not affected, and the next second admits again.
  EXPECT_TRUE(first.request({{"method", "getStatus"}}));
  // One second in nanoseconds.
  now_ns->fetch_add(1'000'000'000);
  // session() throws when the handshake is refused, so not throwing means admitted.
  EXPECT_NO_THROW(server_.session(admin_));
}

TEST_F(AirlockConnectionTest, RequestsPastTheSessionRateAreRefused) {
  auto now_ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000'000'000'000ULL);
  auto options = AirlockHarness::with_recording_methods();
  options.limits.requests_per_second = 3;
  options.rate_clock = [now_ns] { return now_ns->load(); };
  server_.start(server_.make_store({{&admin_, Role::Admin}}), options);
  // The same still clock also governs new connections, but two handshakes are well within the
  // default of 20 per second.
  auto c = server_.session(admin_);
  auto other = server_.session(admin_);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request({{"method", "getStatus"}}).value()["success"], true);
  // Blank lines spend nothing.
  ASSERT_TRUE(c.write_all("\n\n"));
  // Refused with a reply, and the session stays open: it is used again once the clock has moved.
  EXPECT_EQ(c.request({{"method", "getStatus"}}).value(),
            (Json{{"error", "Rate limit exceeded: too many admin requests"}, {"success", false}}));
  // The refused fourth request did not run its method.
  EXPECT_EQ(called_methods().size(), 3U);
  // Each session has its own bucket.
  EXPECT_EQ(other.request({{"method", "getStatus"}}).value()["success"], true);
  now_ns->fetch_add(1'000'000'000);
  EXPECT_EQ(c.request({{"method", "getStatus"}}).value()["success"], true);
}

TEST_F(AirlockConnectionTest, ShutdownEndsSessionsAfterTheRequestInHand) {
  server_.start(server_.make_store({{&admin_, Role::Admin}}));
  auto busy = server_.session(admin_);
  auto idle = server_.session(admin_);
  // "clusterInfo" is the one method that holding_lookup holds back until release is set.
  ASSERT_TRUE(busy.write_all("{\"method\":\"clusterInfo\"}\n"));
  // Without this wait the stop could arrive before the request was read, and the session would
  // then end with no reply owed.
  ASSERT_TRUE(eventually([] { return method_calls().holding.load() == 1; }));
  server_.stop();
  // Checked before the release, so an idle session does not wait for another session's method.
  EXPECT_TRUE(drain(idle).closed);
  method_calls().release = true;
  const Drained rest = drain(busy);
  // The request already in hand is still answered, and the connection closes after its reply.
  ASSERT_EQ(rest.lines.size(), 1U);
  EXPECT_EQ(Json::parse(rest.lines[0]), (Json{{"error", nullptr}, {"success", true}}));
  EXPECT_TRUE(rest.closed);
  ASSERT_TRUE(eventually([&] {
    int ended = 0;
    for (const auto& e : audit_events(server_.audit_path())) {
      ended += e["operation"] == "session_end" && e["details"] == "Server shutting down";
    }
    // One for the idle session and one for the busy one; both give the shutdown as their reason.
    return ended == 2;
  }));
}

TEST_F(AirlockConnectionTest, NoTokenReachesTheLogOrTheAudit) {
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}));
  auto c = server_.session(admin_);
  // Carries one token in the request and another in the reply, which recording_method takes from
  // "reply". The two texts differ, but both contain SECRET, so one search finds either.
  const Json request = {{"method", "createWebSession"},
                        {"token", "req-SECRET-1"},
                        {"reply", {{"error", nullptr}, {"success", true}, {"token", "reply-SECRET-2"}}}};
  auto reply = c.request(request);
  ASSERT_TRUE(reply);
  // The client must still receive the real token; only what is written down is redacted.
  EXPECT_EQ((*reply)["token"], "reply-SECRET-2");
  c.shutdown_write();
  drain(c);
  // The session's end is awaited so that its log lines are there before they are searched.
  ASSERT_TRUE(eventually([&] { return logs.sink().count("Client disconnected normally") == 1; }));

  // Guards against an empty success: if requests were not logged at all, no SECRET would be found
  // either.
  bool redacted = false;
  for (const auto& e : logs.sink().events()) {
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
    redacted = redacted || e.message.find("\"token\":\"<redacted>\"") != std::string::npos;
    // Structured fields are searched as well, because a token could be logged there and not in the
    // message.
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.to_string().find("SECRET"), std::string::npos) << f.key;
    }
  }
  EXPECT_TRUE(redacted);
  EXPECT_EQ(read_all_text(server_.audit_path()).find("SECRET"), std::string::npos);
}

TEST_F(AirlockConnectionTest, PeersOfOtherUsersAreClosed) {
  // The peer's user comes first, the host's second. The same user and root are let in; any other
  // is not, even when the host itself is root.
  EXPECT_TRUE(admin_peer_uid_allowed(1000, 1000));
  EXPECT_TRUE(admin_peer_uid_allowed(0, 1000));
  EXPECT_FALSE(admin_peer_uid_allowed(1001, 1000));
  EXPECT_FALSE(admin_peer_uid_allowed(65534, 0));

  // Placed after the plain checks, so those run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: connecting as another user needs root to switch users";
  core::log::ScopedLogCapture logs;
  server_.start(server_.make_store({{&admin_, Role::Admin}}));
  // Past the file's mode, so that only the server's own check stands in the way.
  ASSERT_EQ(::chmod(server_.dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server_.socket_path().c_str(), 0666), 0);
  // Built before the fork, because making a string in the child could allocate memory.
  const std::string path = server_.socket_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, as a process that has given up root may no longer change it. The
  // exit codes tell the steps apart: 2 for switching user, 3 for connecting, 4 for a read that did
  // not find the end of the stream.
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed structure supplies the terminator after the copied bytes; the path has to be
    // shorter than sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Connecting succeeds even for a user who will be refused, since the kernel queues the
    // connection before the server looks at it. The refusal shows only in the read.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A single byte is enough: anything the server sent, even a refusal line, would make the read
    // return 1 and the child exit with 4.
    char byte = 0;
    // Closed by the server at once: the end of the stream. Admitted, it would wait for a
    // hello past this read's time limit.
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to look at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] { return logs.sink().count("Refused admin connection of another user: uid=65534") == 1; }));
  // The host's own user still gets in.
  EXPECT_NO_THROW(server_.session(admin_));
}

}  // namespace kyr::host::airlock_connection_test
