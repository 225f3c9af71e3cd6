// kyr-raft-node: one Raft node (engine, state machine, mesh transport) as a process of
// its own, with a client port, for the multi-process tests and the benchmarks.
//
//   kyr-raft-node --id NAME --listen IP:PORT --client IP:PORT --data DIR
//                 [--peer NAME=IP:PORT]... [--tls DIR | --plaintext]
//                 [--election-ms N] [--heartbeat-ms N] [--snapshot-threshold N] [--snapshot-trailing N]
//                 [--apply-batch N]
//
// The voters are the node and its peers. --tls DIR holds ca.pem, node.pem and node.key.
// Once it serves, standard output gets "ready NAME"; SIGTERM or SIGINT stop it.
// The client frames are in tests/support/raft_node_client.hpp. Client sessions run on
// threads of their own: the run time's one worker also carries the mesh transport, and
// answering every client in turn there was the longest serial stretch of a busy round.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/engine_storage.hpp"
#include "core/mesh/raft/handoff_count.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_network_transport.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/security/crypto_random.hpp"
#include "support/raft_node_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mesh = kyr::core::mesh;
namespace wire = kyr::test::raft_node;
using asio::ip::tcp;

struct Args {
  std::string id;
  tcp::endpoint listen;
  tcp::endpoint client;
  std::vector<std::pair<std::string, tcp::endpoint>> peers;
  fs::path data;
  std::optional<fs::path> tls;
  bool plaintext = false;
  unsigned election_ms = 1000;
  unsigned heartbeat_ms = 100;
  unsigned snapshot_threshold = 1000;
  unsigned snapshot_trailing = 1000;
  unsigned apply_batch = 0;  // entries per state machine commit; 0: the node's default
};

// The whole text must be digits: "12ms" stops the scan at "m", so end falls short and the answer
// is nullopt. Empty text, a sign and a value too large for unsigned are refused too.
std::optional<unsigned> number(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The split is at the last colon, so an IPv6 address keeps its own: "::1:7000" gives "::1" and
// 7000. The port goes through number, which accepts up to the range of unsigned, hence the
// separate bound of 65535 before the narrowing cast.
std::optional<tcp::endpoint> endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  const auto port = number(text.substr(colon + 1));
  if (ec || !port || *port > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(*port));
}

// Flags are read strictly in pairs, so --plaintext takes a value as well and is on only for "1". A
// repeated flag overwrites the earlier value, except --peer, which adds one entry each time. Any
// unknown flag or malformed value refuses the whole command line.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string_view value = argv[i + 1];
    // Set by the first numeric branch below, whose condition parses the value before it compares
    // the key; the branches after it rely on that and only test n. A numeric flag placed ahead of
    // that branch would find n empty.
    std::optional<unsigned> n;
    if (key == "--id") {
      a.id = value;
    } else if (key == "--listen" || key == "--client") {
      auto e = endpoint(value);
      if (!e) return std::nullopt;
      (key == "--listen" ? a.listen : a.client) = *e;
    } else if (key == "--peer") {
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto e = endpoint(value.substr(eq + 1));
      if (!e) return std::nullopt;
      a.peers.emplace_back(std::string(value.substr(0, eq)), *e);
    } else if (key == "--data") {
      a.data = value;
    } else if (key == "--tls") {
      a.tls = fs::path(value);
    } else if (key == "--plaintext") {
      a.plaintext = value == "1";
    } else if ((n = number(value)) && key == "--election-ms") {
      a.election_ms = *n;
    } else if (n && key == "--heartbeat-ms") {
      a.heartbeat_ms = *n;
    } else if (n && key == "--snapshot-threshold") {
      a.snapshot_threshold = *n;
    } else if (n && key == "--snapshot-trailing") {
      a.snapshot_trailing = *n;
    } else if (n && key == "--apply-batch" && *n > 0) {
      // An explicit 0 fails the condition above and is refused, because 0 in Args already stands
      // for "not set".
      a.apply_batch = *n;
    } else {
      return std::nullopt;
    }
  }
  // The loop stops before a last flag that has no value, and the parity test catches it: "--id a
  // --data" makes argc 4, one pair is read, and 4 % 2 is 0. With the program name, complete pairs
  // always make argc odd.
  if (argc % 2 != 1 || a.id.empty() || a.data.empty() || (!a.tls && !a.plaintext)) return std::nullopt;
  return a;
}

// Snapshots installed by this run: the tests check that a lagging node took one.
std::atomic<std::uint64_t> g_installs{0};
// The adapter's own restore function, saved by run before counting_restore takes its place. It
// must be set before the engine can call the hook, which would otherwise call through null.
int (*g_restore)(struct raft_fsm*, struct raft_buffer*) = nullptr;

// Stands in for the state machine's restore hook: it passes the call on, returns the result
// unchanged and counts only successes (0), so a failed restore doesn't show as an installed
// snapshot.
int counting_restore(struct raft_fsm* fsm, struct raft_buffer* buf) {
  const int rv = g_restore(fsm, buf);
  if (rv == 0) g_installs.fetch_add(1);
  return rv;
}

// Beyond four, client threads only contend for the cores the nodes share.
constexpr std::size_t kClientThreads = 4;

// One context per client thread, sessions dealt round them. Stopped and joined when it
// goes, also when the node's start-up or shutdown throws.
class ClientThreads {
 public:
  explicit ClientThreads(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Held by pointer, since an io_context can't be moved and the guards and threads keep
      // references to it while the vector grows.
      auto& io = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      // Without a work guard, run() would return at once on a context that has no session yet, and
      // its thread would end.
      work_.emplace_back(io.get_executor());
    }
    // Threads start only after the first loop has built all the contexts, so contexts_ no longer
    // changes while they run.
    for (auto& io : contexts_) threads_.emplace_back([&io = *io] { io.run(); });
  }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  ~ClientThreads() { stop(); }

  // Round robin: with four contexts the fifth call gets 4 % 4, the first context again. next_ has
  // no lock, so calls must not overlap; the one serve coroutine is the caller.
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  // Stops the contexts without waiting for open sessions, then joins. The joinable test lets the
  // destructor call it again after an explicit stop. It must not run on one of these threads,
  // which would then join itself.
  void stop() {
    work_.clear();
    for (auto& io : contexts_) io->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // Declared ahead of the guards and threads that refer to the contexts, so it is destroyed after
  // them.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The node and its state machine; the client sessions only propose and read metrics.
struct Node {
  Args args;
  kyr::core::Runtime* runtime = nullptr;
  // The adapter is built on *sm, so sm is declared first and destroyed after it.
  std::unique_ptr<mesh::KyrStateMachine> sm;
  std::unique_ptr<mesh::FsmAdapter> adapter;
  std::shared_ptr<mesh::RaftNode> consensus;

  // Lays out a reply body: one status byte, then the payload. The length prefix is added later, by
  // wire::frame in session.
  std::vector<std::uint8_t> answer(wire::Status status, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(status)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  std::vector<std::uint8_t> answer(wire::Status status, std::string_view text) {
    return answer(status, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Turns one request body into one reply body; the first byte selects the operation. The span is
  // only borrowed across the awaits, so the caller must keep the bytes alive until the reply is
  // there, as session does with its body vector.
  asio::awaitable<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> body) {
    if (body.empty()) co_return answer(wire::Status::BadRequest, "empty request");
    if (body[0] == static_cast<std::uint8_t>(wire::Op::Status)) {
      const auto m = consensus->metrics();
      const auto h = mesh::raft_handoff_counts();
      // Eleven fields separated by spaces, whose order is part of the protocol. The leader address
      // comes last, so an empty one leaves the ten before it in place.
      co_return answer(wire::Status::Info, fmt::format("{} {} {} {} {} {} {} {} {} {} {}", m.state, m.term, m.last_applied,
                                                       m.commit_index, g_installs.load(), h[0], h[1], h[2], h[3], h[4],
                                                       m.leader_address));
    }
    if (body[0] != static_cast<std::uint8_t>(wire::Op::Propose)) co_return answer(wire::Status::BadRequest, "unknown operation");
    // Skips the operation byte. The command must use up the rest exactly: bytes left over are
    // refused like a command that doesn't decode.
    kyr::core::ByteReader in(body.subspan(1));
    auto command = kyr::core::decode_command(in);
    if (!command || in.remaining() != 0) co_return answer(wire::Status::BadRequest, "undecodable command");
    // One request id per client request: a forward retried by the engine applies once.
    mesh::RequestId request_id{};
    if (!kyr::core::security::fill_random(request_id)) co_return answer(wire::Status::NotApplied, "no randomness");
    // The command isn't moved here, because the NotLeader path below still needs it. That path
    // also sends the same request id, so both attempts count as one request.
    auto done = co_await consensus->client_write(request_id, *command);
    if (!done && done.error().kind() == mesh::RaftNodeError::Kind::NotLeader) {
      // Forwarded from the run time, whose executor the transport's connections are made on.
      done = co_await asio::co_spawn(runtime->executor(), consensus->propose_command(request_id, std::move(*command)),
                                     asio::use_awaitable);
    }
    if (!done) {
      using K = mesh::RaftNodeError::Kind;
      const auto kind = done.error().kind();
      // These kinds mean that the command never got into the log, so the client hears NotApplied
      // and may send it again. Any other error becomes Unknown: the command may still take effect,
      // and a repeat from the client would carry a new request id.
      const bool never_proposed =
          kind == K::NoLeader || kind == K::NotLeader || kind == K::Unauthorized || kind == K::NotSent;
      co_return answer(never_proposed ? wire::Status::NotApplied : wire::Status::Unknown, done.error().to_string());
    }
    co_return answer(wire::Status::Applied, mesh::encode_command_response(done->response));
  }

  // Serves one connection, one request at a time: the next frame is read only after the reply is
  // written, so replies keep the order of the requests. The coroutine owns the socket, and each
  // co_return closes it.
  asio::awaitable<void> session(tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code nodelay;
    // Replies are small and the client waits for them, so they shouldn't be held back to be
    // merged. A failure here is ignored, as it costs only latency.
    socket.set_option(tcp::no_delay(true), nodelay);
    for (;;) {
      std::uint8_t head[4];
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), tuple);
      if (ec) co_return;
      // The length is checked before the buffer is allocated, so a bad header can't ask for more
      // than kMaxFrame bytes.
      const auto len = wire::frame_length(head);
      if (len == 0 || len > wire::kMaxFrame) co_return;  // closes: the stream is not ours to resync
      std::vector<std::uint8_t> body(len);
      std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(body), tuple);
      if (ec) co_return;
      const auto reply = wire::frame(co_await handle(body));
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(reply), tuple);
      if (ec) co_return;
    }
  }

  // Accepts until the acceptor is closed. Both arguments are references kept across the awaits, so
  // they must outlive this coroutine.
  asio::awaitable<void> serve(tcp::acceptor& acceptor, ClientThreads& clients) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      // The context is picked before the accept, so that the new socket is bound to it and the
      // session then runs on the same thread as its socket.
      auto& io = clients.next();
      auto [ec, socket] = co_await acceptor.async_accept(io, tuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other accept errors, such as a connection reset before it was taken, concern one client
      // and don't end the loop.
      if (ec) continue;
      // A std::exception from a session is printed and ends that session alone; the accept loop
      // and the other clients go on.
      asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::cerr << "client session: " << x.what() << "\n";
        }
      });
    }
  }
};

int fail_with(const std::string& text) {
  std::cerr << "kyr-raft-node: " << text << std::endl;
  return 1;
}

// Reads all three files or returns nothing: the first one that can't be read, or is over the limit
// of 1 << 20 (1048576) bytes, ends it.
std::optional<mesh::TlsMaterial> read_tls(const fs::path& dir) {
  mesh::TlsMaterial m;
  for (auto [name, into] : {std::pair{"ca.pem", &m.ca_cert_pem}, {"node.pem", &m.cert_pem}, {"node.key", &m.key_pem}}) {
    auto text = kyr::core::read_file_bounded(dir / name, 1 << 20);
    if (!text) return std::nullopt;
    *into = std::move(*text);
  }
  return m;
}

// Builds the node from the bottom up: run time, database, transport, engine, then the client port.
// Each step that fails returns 1 with a message, before "ready" is printed. Then it waits for a
// signal and takes things down in a set order.
int run(Args args) {
  // Every thread started from here on inherits the mask: the signals wait for sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Logs go to standard error, since the tests wait for the "ready" line on standard output.
  kyr::core::log::LogOutput out{kyr::core::log::Filter(), kyr::core::log::LineSink::to_stderr(kyr::core::log::LogFormat::Text, false)};
  (void)kyr::core::log::global().install(std::move(out));

  kyr::core::Runtime runtime(kyr::core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4});
  if (!runtime.start()) return fail_with("cannot start the run time");
  std::error_code made;
  fs::create_directories(args.data, made);
  const fs::path db = args.data / "node.db";
  // Test data only: one fixed value key for every node.
  kyr::core::security::ValueKey key;
  key.fill(wire::kValueKeyFill);
  auto storage = kyr::core::block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), db, key));
  if (!storage) return fail_with("database: " + storage.error().to_string());

  Node node;
  node.args = args;
  node.runtime = &runtime;

  mesh::TransportConfig tc;
  tc.node_id = args.id;
  tc.bind_addr = args.listen;
  // At least half a second even with a short election timeout: 200 gives 500 ms, the default 1000
  // stays 1000 ms.
  tc.connect_timeout = std::chrono::milliseconds(std::max(args.election_ms, 500u));
  tc.timeouts.retry_tick = std::chrono::milliseconds(200);
  // When both --tls and --plaintext 1 are given, TLS wins.
  if (args.tls) {
    auto material = read_tls(*args.tls);
    if (!material) return fail_with("cannot read the TLS files in " + args.tls->string());
    auto client = mesh::tls_client_config(*material);
    auto server = mesh::tls_server_config(*material);
    if (!client || !server) return fail_with("TLS configuration refused");
    tc.tls_client_config = *client;
    tc.tls_server_config = *server;
  } else {
    tc.plaintext = true;
  }
  auto transport = mesh::CapnpTransport::create(std::move(tc));
  if (auto started = kyr::core::block_on(runtime, transport->start_transport()); !started) {
    return fail_with("transport: " + started.error().to_string());
  }
  for (const auto& [name, at] : args.peers) {
    // A peer not up yet is retried by the transport; the engine dials on demand anyway.
    (void)kyr::core::block_on(runtime, transport->connect_peer(name, at));
  }

  // As a mesh node: the log and the state machine on one connection.
  mesh::EngineStorageOpening opening(runtime.blocking_pool(), db, key);
  auto engine_storage = kyr::core::block_on(runtime, opening.opened());
  if (!engine_storage) return fail_with("engine storage: " + engine_storage.error().to_string());
  // Used twice: the network below takes its executor, then start takes the loop itself. The
  // network must therefore be created before the move.
  auto loop = opening.take_loop();
  auto& [log, sm] = *engine_storage;
  node.sm = std::move(sm);
  // The adapter's clock is in whole seconds, so the milliseconds are divided: 1999 becomes 1.
  node.adapter = std::make_unique<mesh::FsmAdapter>(*node.sm, [] { return unix_ms() / 1000; });
  mesh::RaftNodeOptions options;
  options.id = mesh::raft_node_id_of(args.id);
  // The engine addresses nodes by name, not by IP and port; the transport learned where each name
  // lives from connect_peer above.
  options.address = args.id;
  options.storage = std::move(log);
  options.network = mesh::TransportRaftNetwork::create({.transport = transport,
                                                         .loop = loop->get_executor(),
                                                         .io = runtime.executor(),
                                                         .election_timeout = std::chrono::milliseconds(args.election_ms)});
  // Save first, then replace: the other way round g_restore would point at counting_restore, which
  // would call itself without end. Both come before start, so the engine never runs with the
  // uncounted hook.
  g_restore = node.adapter->fsm()->restore;
  node.adapter->fsm()->restore = &counting_restore;
  options.command_fsm = node.adapter.get();
  // A node without peers runs without the separate apply thread.
  options.apply_thread = !args.peers.empty();
  options.transport = transport;  // followers forward proposals to the leader
  options.blocking = &runtime.blocking_pool();
  options.election_timeout_ms = args.election_ms;
  options.heartbeat_ms = args.heartbeat_ms;
  options.snapshot_threshold = args.snapshot_threshold;
  options.snapshot_trailing = args.snapshot_trailing;
  if (args.apply_batch > 0) options.apply_batch.entries = args.apply_batch;
  // Every node lists itself and its peers, with ids derived from the names, so nodes given
  // matching --peer flags arrive at the same voters without talking first. Node a with peers b and
  // c makes three.
  options.bootstrap.push_back({.id = options.id, .address = args.id, .role = RAFT_VOTER});
  for (const auto& [name, at] : args.peers) {
    options.bootstrap.push_back({.id = mesh::raft_node_id_of(name), .address = name, .role = RAFT_VOTER});
  }
  auto started = mesh::RaftNode::start(std::move(options), std::move(loop));
  if (!started) return fail_with("raft: " + started.error());
  node.consensus = std::move(*started);
  mesh::RaftNode::serve_forwarded_proposals(*transport, node.consensus);

  tcp::acceptor acceptor(runtime.executor());
  boost::system::error_code ec;
  acceptor.open(args.client.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the message
  // below. The option must be set before bind; it lets a restarted node take its port again while
  // old connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(args.client, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_with("client port: " + ec.message());
  // Declared after node and acceptor, so on any way out its threads are joined before the things
  // their sessions use are destroyed.
  ClientThreads clients(kClientThreads);
  asio::co_spawn(runtime.executor(), node.serve(acceptor, clients), asio::detached);

  // Printed only once the port listens, so a test may connect as soon as it reads the line; endl
  // flushes it through a pipe.
  std::cout << "ready " << args.id << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);

  // Closed on the run time's executor, where serve uses the acceptor, not from this thread. The
  // pending accept then ends with operation_aborted and serve returns.
  asio::post(runtime.executor(), [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  // Consensus stops first, while the transport it sends through is still up. Then the client
  // threads are joined, and the run time goes last, because block_on and the posted close need it
  // running.
  node.consensus->stop();
  (void)kyr::core::block_on(runtime, transport->shutdown_transport());
  clients.stop();
  runtime.stop();
  runtime.join();
  return 0;
}

}  // namespace

// Exits with 2 for a bad command line and 1 for a failed start or an exception; a stop by signal
// gives 0.
int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: kyr-raft-node --id NAME --listen IP:PORT --client IP:PORT --data DIR [--peer NAME=IP:PORT]... "
                 "(--tls DIR | --plaintext 1) [--election-ms N] [--heartbeat-ms N] [--snapshot-threshold N] "
                 "[--snapshot-trailing N] [--apply-batch N]\n";
    return 2;
  }
  try {
    return run(std::move(*args));
  } catch (const std::exception& e) {
    std::cerr << "kyr-raft-node: " << e.what() << "\n";
    return 1;
  }
}
