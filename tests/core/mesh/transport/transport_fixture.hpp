#pragma once
// Transports on loopback ports for the tests of this folder: started ones that are shut
// down at the end, blocking raw clients that speak the wire by hand, and scripted peers
// that answer a transport's client side with bytes of the test's choosing.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "support/runtime_fixture.hpp"
#include "support/test_ca.hpp"

namespace kyr::core::mesh::transport_test {

using boost::asio::ip::tcp;

inline Endpoint loopback0() { return Endpoint(boost::asio::ip::address_v4::loopback(), 0); }

// Short limits so that the tests of time-outs run in milliseconds.
inline TransportConfig test_config(std::string node_id) {
  TransportConfig c;
  c.node_id = std::move(node_id);
  c.bind_addr = loopback0();
  c.connect_timeout = std::chrono::milliseconds(2000);
  c.timeouts.request = std::chrono::milliseconds(5000);
  c.timeouts.tls_handshake = std::chrono::milliseconds(300);
  c.timeouts.handshake = std::chrono::milliseconds(300);
  c.timeouts.frame = std::chrono::milliseconds(300);
  c.timeouts.retry_tick = std::chrono::hours(1);  // the retry tests set their own
  return c;
}

inline TransportConfig plain_config(std::string node_id) {
  auto c = test_config(std::move(node_id));
  c.plaintext = true;
  return c;
}

inline TransportConfig tls_config_for(std::string node_id, const TlsMaterial& material) {
  auto c = test_config(std::move(node_id));
  c.tls_client_config = tls_client_config(material).value();
  c.tls_server_config = tls_server_config(material).value();
  return c;
}

inline Bytes frame_of(std::uint8_t kind, const Bytes& body, std::optional<std::uint32_t> length = std::nullopt) {
  Bytes out{kind};
  const auto len = length.value_or(static_cast<std::uint32_t>(body.size()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A blocking client socket with a receive limit, so a test never hangs on a read.
class RawClient {
 public:
  explicit RawClient(const Endpoint& server) : socket_(io_) {
    socket_.connect(server);
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool write(const Bytes& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  bool write(std::string_view text) { return write(Bytes(text.begin(), text.end())); }
  // Exactly n bytes, or nothing when the stream ends or fails first.
  std::optional<Bytes> read(std::size_t n) {
    Bytes out(n);
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(out), ec);
    if (ec) return std::nullopt;
    return out;
  }
  bool handshake(std::string_view node_id, std::string_view channel = "app") {
    if (!write(fmt::format("HANDSHAKE:{}:{}\n", node_id, channel))) return false;
    auto ack = read(14);
    return ack && std::string(ack->begin(), ack->end()) == kHandshakeAck;
  }
  // The reply body of one frame, or nothing when the server closed instead.
  std::optional<Bytes> reply() {
    auto header = read(4);
    if (!header) return std::nullopt;
    const std::uint32_t len = (*header)[0] | ((*header)[1] << 8) | ((*header)[2] << 16) | ((*header)[3] << 24);
    return read(len);
  }
  // True when the server ends the connection (rather than the receive limit passing).
  bool closed_by_server() {
    std::uint8_t b = 0;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&b, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  Endpoint local() const { return socket_.local_endpoint(); }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
};

// A plain TCP peer that serves each accepted connection with the next script, on a
// thread of its own.
class ScriptedPeer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  explicit ScriptedPeer(std::vector<Script> scripts) : acceptor_(io_, loopback0()), scripts_(std::move(scripts)) {
    endpoint_ = acceptor_.local_endpoint();
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        timeval tv{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        script(socket);
      }
    });
  }
  ~ScriptedPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  [[nodiscard]] Endpoint endpoint() const { return endpoint_; }

  static std::string read_line(tcp::socket& s) {
    std::string line;
    boost::system::error_code ec;
    boost::asio::read_until(s, boost::asio::dynamic_buffer(line), '\n', ec);
    return line;
  }
  static std::optional<Bytes> read_frame(tcp::socket& s) {
    Bytes header(5);
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(header), ec);
    if (ec) return std::nullopt;
    const std::uint32_t len = header[1] | (header[2] << 8) | (header[3] << 16) | (header[4] << 24);
    Bytes body(len);
    boost::asio::read(s, boost::asio::buffer(body), ec);
    if (ec) return std::nullopt;
    header.insert(header.end(), body.begin(), body.end());
    return header;
  }
  static void send(tcp::socket& s, const Bytes& bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
  }
  static void send(tcp::socket& s, std::string_view text) { send(s, Bytes(text.begin(), text.end())); }
  static Bytes reply_frame(const Bytes& body) {
    Bytes out;
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Endpoint endpoint_;
  std::vector<Script> scripts_;
  std::thread thread_;
};

// A named service that answers with the request's own message, after the number of
// milliseconds its topic names when the topic starts with "sleep:".
inline boost::asio::awaitable<std::expected<ServiceResult, std::string>> echo_service(ServiceRequest request) {
  if (request.message.topic.starts_with("sleep:")) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(std::stoi(request.message.topic.substr(6))));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (request.message.topic == "fail") co_return std::unexpected(std::string("handler broke"));
  co_return ServiceResult{ServiceResult::Reply{std::move(request.message)}};
}

inline std::shared_ptr<const MessageHandler> echo_handler() {
  return std::make_shared<const MessageHandler>([](ServiceRequest r, std::string) { return echo_service(std::move(r)); });
}

inline ServiceRequest service_call(std::string topic, std::string service = "echo") {
  return ServiceRequest{std::move(service), "c-" + topic, ServiceMessage{std::move(topic), {1, 2, 3}, 2, std::nullopt}};
}

inline std::string topic_of(const TransportResult<MeshMessage>& answer) {
  if (!answer) return "error: " + answer.error().to_string();
  if (const auto* e = std::get_if<RemoteError>(&*answer)) return "remote: " + e->message;
  const auto* r = std::get_if<ServiceResponse>(&*answer);
  if (r == nullptr) return "unexpected";
  const auto* reply = std::get_if<ServiceResult::Reply>(&r->result.value);
  return reply != nullptr ? reply->message.topic : "no reply";
}

class TransportFixture : public core::testing::RuntimeFixture {
 protected:
  void TearDown() override {
    for (auto& t : transports_) (void)run(t->shutdown_transport());
  }

  std::shared_ptr<CapnpTransport> start(TransportConfig config) {
    auto t = CapnpTransport::create(std::move(config));
    auto started = run(t->start_transport());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().to_string());
    transports_.push_back(t);
    return t;
  }
  static Endpoint at(const std::shared_ptr<CapnpTransport>& t) { return t->bound_addr().value(); }
  // Introduces `to` to `from` without connecting.
  void know(const std::shared_ptr<CapnpTransport>& from, const std::string& id, Endpoint addr) {
    (void)run(learn(from, id, addr));
  }
  static boost::asio::awaitable<TransportResult<void>> learn(std::shared_ptr<CapnpTransport> from, std::string id,
                                                             Endpoint addr) {
    // connect_peer records the address; its connect may fail, which is fine here.
    co_return co_await from->connect_peer(std::move(id), addr);
  }

  std::vector<std::shared_ptr<CapnpTransport>> transports_;
};

}  // namespace kyr::core::mesh::transport_test
