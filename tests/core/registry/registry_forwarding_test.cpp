// A worker's lookups and writes on the control-plane peers: what each peer outcome
// (refusal, unreachable, silent, wrong correlation id, bad bytes, an answer) makes of
// the whole operation, and a silent peer over a real transport.
#include "core/mesh/registry/registry_forwarding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "../mesh/transport/transport_fixture.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "core/types/module_metadata_json.hpp"
#include "support/loopback_mesh.hpp"

namespace kyr::core::mesh::registry {
namespace {

using namespace std::chrono_literals;
namespace tt = mesh::transport_test;

// What one peer does with a request: the reply bytes for the request's correlation id,
// or a transport error.
using PeerScript = std::function<TransportResult<Bytes>(const std::string& correlation_id)>;

// Stands in for the transport. A test scripts each peer's behaviour in the maps and afterwards
// reads from calls who was contacted, in what order and with which timeout.
class FakeLink final : public RegistryPeerLink {
 public:
  std::map<std::string, PeerScript> peers;
  std::map<std::string, std::string> refusing;  // peer -> breaker text
  struct Call {
    std::string peer;
    std::uint8_t kind;
    std::chrono::milliseconds timeout;
    std::string correlation_id;
  };
  std::vector<Call> calls;

  // A refusal here is not recorded in calls, so a test can tell a peer held back by its breaker
  // from one that was contacted and failed.
  ResultOf<void, std::string> allow(const std::string& peer) override {
    if (auto it = refusing.find(peer); it != refusing.end()) return fail(it->second);
    return {};
  }
  boost::asio::awaitable<TransportResult<Bytes>> exchange(std::string peer, std::uint8_t kind, Bytes body,
                                                          std::chrono::milliseconds timeout) override {
    // The sender makes up a correlation id for each request, so it has to be read out of the
    // encoded body before a script can echo it in a matching reply.
    std::string correlation;
    if (kind == static_cast<std::uint8_t>(MeshMessageType::RegistryWrite)) {
      correlation = decode_registry_write(body).value().correlation_id;
    } else {
      correlation = decode_registry_query(body).value().correlation_id;
    }
    // Recorded before the script is looked up, so a peer without a script still counts as
    // contacted.
    calls.push_back({peer, kind, timeout, correlation});
    auto it = peers.find(peer);
    if (it == peers.end()) co_return std::unexpected(TransportError::peer_not_found(peer));
    co_return it->second(correlation);
  }
};

PeerScript write_reply(bool success, std::string error = "") {
  return [=](const std::string& id) { return encode_registry_write_reply({success, error, id}); };
}
PeerScript query_reply(bool found, std::string metadata, std::string error = "") {
  return [=](const std::string& id) { return encode_registry_query_reply({found, metadata, error, id}); };
}
// Hands the inner script a fixed id instead of the request's own. The reply is well formed in all
// other respects, so only the id check can reject it.
PeerScript wrong_correlation(PeerScript inner) {
  return [=](const std::string&) { return inner("00000000-0000-4000-8000-000000000000"); };
}
PeerScript silent() {
  return [](const std::string&) -> TransportResult<Bytes> { return std::unexpected(TransportError::timeout()); };
}
PeerScript bad_bytes() {
  return [](const std::string&) -> TransportResult<Bytes> { return Bytes{1, 2, 3}; };
}

// Drives one coroutine to its end on the calling thread, with an io_context of its own, so the
// scripted tests need no run time or network.
template <class T>
T run_now(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    // Thrown again inside the handler, the exception leaves io.run() and reaches the test instead
    // of being lost.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

TEST(RegistryForwardingTest, WriteOutcomesPerPeer) {
  struct Case {
    std::string name;
    std::vector<std::string> order;
    std::map<std::string, PeerScript> peers;
    std::map<std::string, std::string> refusing;
    std::optional<std::string> failure;  // none: success
    std::vector<std::string> contacted;
  };
  // Peers are tried in the given order until one accepts. With a refusing and then b timing out,
  // the result is b's timeout, because only the last failure is kept.
  const std::vector<Case> cases{
      {"no peers", {}, {}, {}, "No control plane peers available", {}},
      {"first accepts", {"a", "b"}, {{"a", write_reply(true)}, {"b", write_reply(true)}}, {}, std::nullopt, {"a"}},
      {"silent then accepted", {"a", "b"}, {{"a", silent()}, {"b", write_reply(true)}}, {}, std::nullopt, {"a", "b"}},
      {"wrong correlation id", {"a"}, {{"a", wrong_correlation(write_reply(true))}}, {}, "Invalid message format", {"a"}},
      {"refused by the peer", {"a"}, {{"a", write_reply(false, "No registry write handler available")}}, {},
       "Network error: Registry write failed: No registry write handler available", {"a"}},
      {"breaker open", {"a"}, {}, {{"a", "Circuit breaker open for a: retry in 10ms"}},
       "Connection failed: Circuit breaker open for a: Circuit breaker open for a: retry in 10ms", {}},
      {"last failure wins", {"a", "b"}, {{"a", write_reply(false, "x")}, {"b", silent()}}, {}, "Timeout occurred",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<FakeLink>();
    link->peers = c.peers;
    link->refusing = c.refusing;
    // The payload is passed on as it is and the scripts never look at it, so any text would do.
    auto result = run_now(forward_registry_write(c.order, "{}", link));
    if (c.failure) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
    std::vector<std::string> contacted;
    for (const auto& call : link->calls) {
      contacted.push_back(call.peer);
      // No limits are passed, so this pins the default. Each peer gets the full ten seconds; the
      // time is not shared out among them.
      EXPECT_EQ(call.timeout, 10s) << c.name;
      // Written as a number, not as the enum name, so that renumbering the message type on the
      // wire fails here.
      EXPECT_EQ(call.kind, 9);
    }
    EXPECT_EQ(contacted, c.contacted) << c.name;
  }
  auto bad = std::make_shared<FakeLink>();
  bad->peers = {{"a", bad_bytes()}};
  auto failed = run_now(forward_registry_write({"a"}, "{}", bad));
  ASSERT_FALSE(failed);
  // Either text is accepted, since three stray bytes may fail while being decoded or in a later
  // check of the message.
  EXPECT_TRUE(failed.error().starts_with("Serialization error: ") || failed.error() == "Invalid message format")
      << failed.error();
}

TEST(RegistryForwardingTest, QueryOutcomesPerPeer) {
  const ModuleId id{"kv", "1.0.0", "i1"};
  core::ModuleMetadata record;
  record.name = "kv";
  record.version = "1.0.0";
  record.provides_services = {"kv.get"};
  const std::string text = serialize_module_metadata(record)->dump();

  struct Case {
    std::string name;
    std::map<std::string, PeerScript> peers;
    std::optional<std::string> found;  // the name of the record found
    std::optional<std::string> failure;
    std::size_t calls;
  };
  // Both peers are asked for in each case; one without a script is unreachable. A peer that is
  // silent, garbled, in error or without the record only moves the query on, and ending with no
  // record is a success holding nothing. Metadata that cannot be read is different: it ends the
  // query after one call, even though b holds a good copy.
  const std::vector<Case> cases{
      {"not found then unreachable", {{"a", query_reply(false, "")}}, std::nullopt, std::nullopt, 2},
      {"first has it", {{"a", query_reply(true, text)}, {"b", query_reply(true, text)}}, "kv", std::nullopt, 1},
      {"silent then answered", {{"a", silent()}, {"b", query_reply(true, text)}}, "kv", std::nullopt, 2},
      {"wrong correlation id is skipped",
       {{"a", wrong_correlation(query_reply(true, text))}, {"b", query_reply(false, "")}}, std::nullopt, std::nullopt, 2},
      {"bad bytes then answered", {{"a", bad_bytes()}, {"b", query_reply(true, text)}}, "kv", std::nullopt, 2},
      {"error text then answered", {{"a", query_reply(false, "", "Registry error: x")}, {"b", query_reply(true, text)}},
       "kv", std::nullopt, 2},
      {"success with empty metadata", {{"a", query_reply(true, "")}}, std::nullopt, std::nullopt, 2},
      {"unreadable metadata ends the query", {{"a", query_reply(true, "{\"name\":1}")}, {"b", query_reply(true, text)}},
       std::nullopt, "Failed to deserialize metadata: ", 1},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<FakeLink>();
    link->peers = c.peers;
    auto result = run_now(query_control_plane_registry(id, {"a", "b"}, link));
    EXPECT_EQ(link->calls.size(), c.calls) << c.name;
    for (const auto& call : link->calls) {
      // Lookups have a shorter default than writes, two seconds against ten, again for each peer.
      EXPECT_EQ(call.timeout, 2s) << c.name;
    }
    if (c.failure) {
      ASSERT_FALSE(result) << c.name;
      // Only the prefix is compared, as the rest is the parser's own wording.
      EXPECT_TRUE(result.error().starts_with(*c.failure)) << c.name << ": " << result.error();
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    ASSERT_EQ(result->has_value(), c.found.has_value()) << c.name;
    if (c.found) {
      EXPECT_EQ((*result)->name, *c.found);
    }
  }
  auto link = std::make_shared<FakeLink>();
  link->peers = {{"a", query_reply(false, "")}, {"b", query_reply(false, "")}};
  (void)run_now(query_control_plane_registry(id, {"a", "b"}, link));
  ASSERT_EQ(link->calls.size(), 2U);
  // Each peer gets a fresh id, so a reply meant for one request cannot pass as the answer to
  // another.
  EXPECT_NE(link->calls[0].correlation_id, link->calls[1].correlation_id);
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(link->calls[0].correlation_id.size(), 36U);
}

// A control plane that takes the request and never answers: the worker gives up after
// its bound, the peer's breaker counts a failure, and the connection is dropped, so the
// next request opens a fresh one instead of reading the late reply.
class SilentPeerTest : public core::testing::LoopbackMeshFixture {};

TEST_F(SilentPeerTest, ATimeoutCountsOnTheBreakerAndClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start_transports({"worker", "cp"}, tt::plain_config));
  transports_.at("cp")->set_registry_write_handler(std::make_shared<const RegistryWriteHandler>(
      [](std::string, std::string) -> boost::asio::awaitable<HandlerOutcome> { co_return HandlerOutcome{true, {}}; }));
  auto link = transport_peer_link(transports_.at("worker"));
  // Much shorter than the defaults, because this test waits out a real timeout.
  const RegistryForwardingLimits limits{.query_timeout = 300ms, .write_timeout = 300ms};
  // This first write shows that the path works and opens the connection, so the count read next is
  // the baseline for the comparison at the end.
  ASSERT_TRUE(run(forward_registry_write({"cp"}, "{}", link, limits)));
  auto& proxy = proxies_.link("worker", "cp");
  const auto accepted = proxy.accepted();

  // Only replies are dropped. The request still reaches the control plane, so the worker sees
  // silence and not a failed connection.
  proxy.set_dropping(test::TcpProxy::Direction::ToClient, true);
  auto silent_write = run(forward_registry_write({"cp"}, "{}", link, limits));
  ASSERT_FALSE(silent_write);
  EXPECT_EQ(silent_write.error(), "Timeout occurred");
  EXPECT_EQ(transports_.at("worker")->circuit_breaker().failure_count("cp"), 1U);

  // Replies flow again, so the next write can succeed. If the worker had kept the old connection,
  // the accepted count would not have grown.
  proxy.set_dropping(test::TcpProxy::Direction::ToClient, false);
  ASSERT_TRUE(run(forward_registry_write({"cp"}, "{}", link, limits)));
  EXPECT_GT(proxy.accepted(), accepted);  // a new connection, not the timed-out one
}

TEST_F(SilentPeerTest, APayloadAboveTheFrameLimitIsNotSent) {
  ASSERT_NO_FATAL_FAILURE(start_transports({"worker", "cp"}, tt::plain_config));
  auto link = transport_peer_link(transports_.at("worker"));
  // 4 << 20 is 4,194,304 characters of payload, before the message around it is added.
  auto big = run(forward_registry_write({"cp"}, std::string(4 << 20, 'x'), link));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Message too large: ")) << big.error();
  // The size is refused on the worker's side and says nothing about the peer, so it must not count
  // against the peer's breaker.
  EXPECT_EQ(transports_.at("worker")->circuit_breaker().failure_count("cp"), 0U);
}

}  // namespace
}  // namespace kyr::core::mesh::registry
