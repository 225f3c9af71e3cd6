#pragma once
// A userspace TCP proxy on 127.0.0.1:0 in front of one upstream address, for network
// fault tests: each direction can be delayed, dropped (bytes discarded), partitioned
// (bytes held back until healed) or cut (both sides closed, now or after N more bytes).
// It runs on a thread and an io_context of its own.
#include "loopback_port.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kyr::test {

class TcpProxy {
 public:
  using tcp = boost::asio::ip::tcp;
  enum class Direction : std::uint8_t { ToServer = 0, ToClient = 1 };

  explicit TcpProxy(tcp::endpoint upstream)
      : upstream_(std::move(upstream)), acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    endpoint_ = acceptor_.local_endpoint();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    io_.stop();
    thread_.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  [[nodiscard]] tcp::endpoint endpoint() const { return endpoint_; }
  // New connections go to `upstream` (its listener moved); open ones stay where they are.
  void set_upstream(tcp::endpoint upstream) {
    std::lock_guard lock(mutex_);
    upstream_ = std::move(upstream);
  }

  void set_delay(Direction d, std::chrono::milliseconds delay) { rule(d).delay_ms.store(delay.count()); }
  void set_dropping(Direction d, bool on) { rule(d).drop.store(on); }
  void set_partitioned(Direction d, bool on) { rule(d).partitioned.store(on); }
  void partition(bool on) {
    set_partitioned(Direction::ToServer, on);
    set_partitioned(Direction::ToClient, on);
  }
  // After `bytes` more bytes have passed in `d`, every open connection is closed.
  void cut_after(Direction d, std::size_t bytes) { rule(d).cut_after.store(bytes); }
  // Closes every open connection now; new ones are still accepted.
  void cut_now() {
    boost::asio::post(io_, [this] { close_all(); });
  }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }

 private:
  struct Rule {
    std::atomic<long> delay_ms{0};
    std::atomic<bool> drop{false};
    std::atomic<bool> partitioned{false};
    std::atomic<std::size_t> cut_after{std::numeric_limits<std::size_t>::max()};
  };
  struct Link {
    explicit Link(boost::asio::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
    void close() {
      boost::system::error_code ec;
      client.close(ec);
      server.close(ec);
    }
  };

  Rule& rule(Direction d) { return rules_[static_cast<int>(d)]; }

  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->close();
    }
    links_.clear();
  }

  boost::asio::awaitable<void> accept_loop() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto link = std::make_shared<Link>(io_);
      auto [ec] = co_await acceptor_.async_accept(link->client, tuple);
      if (ec) co_return;
      accepted_.fetch_add(1);
      tcp::endpoint upstream;
      {
        std::lock_guard lock(mutex_);
        upstream = upstream_;
      }
      auto [cec] = co_await link->server.async_connect(upstream, tuple);
      if (cec) {
        link->close();
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        links_.push_back(link);
      }
      boost::asio::co_spawn(io_, pump(link, Direction::ToServer), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(link, Direction::ToClient), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> pump(std::shared_ptr<Link> link, Direction d) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto& from = d == Direction::ToServer ? link->client : link->server;
    auto& to = d == Direction::ToServer ? link->server : link->client;
    auto& r = rule(d);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), tuple);
      if (ec) break;
      boost::asio::steady_timer timer(io_);
      while (r.partitioned.load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(tuple);
      }
      if (const auto ms = r.delay_ms.load(); ms > 0) {
        timer.expires_after(std::chrono::milliseconds(ms));
        co_await timer.async_wait(tuple);
      }
      if (r.drop.load()) continue;
      std::size_t pass = n;
      bool cut = false;
      const auto budget = r.cut_after.load();
      if (budget != std::numeric_limits<std::size_t>::max()) {
        pass = std::min(n, budget);
        r.cut_after.store(budget - pass);
        cut = pass == budget;
      }
      if (pass > 0) {
        auto [wec, w] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), pass), tuple);
        if (wec) break;
      }
      if (cut) {
        r.cut_after.store(std::numeric_limits<std::size_t>::max());
        close_all();
        break;
      }
    }
    link->close();
  }

  tcp::endpoint upstream_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  Rule rules_[2];
  std::mutex mutex_;
  std::vector<std::weak_ptr<Link>> links_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A loopback endpoint that was free a moment ago.
inline boost::asio::ip::tcp::endpoint free_loopback_endpoint() {
  std::uint16_t port = test_support::pick_loopback_ports(1);
  if (port == 0) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  return {boost::asio::ip::address_v4::loopback(), port};
}

// The first of `count` loopback ports in a row that nobody listened on a moment ago
// (clusters that number their nodes' ports from a base); 0 when none was found.
inline std::uint16_t free_loopback_ports(std::uint16_t count) {
  return test_support::pick_loopback_ports(count);
}

// The proxies of a set of named nodes, keyed by the link they carry: one per link from
// a node to another (so that a node can be cut off both ways), or one in front of a node
// that all its peers dial.
class ProxyLinks {
 public:
  using tcp = boost::asio::ip::tcp;

  // The proxy `from` dials to reach `to`, whose listener is at `upstream`.
  TcpProxy& add_link(const std::string& from, const std::string& to, tcp::endpoint upstream) {
    return add({from, to}, std::move(upstream));
  }
  TcpProxy& link(const std::string& from, const std::string& to) { return *proxies_.at({from, to}); }
  // Every link to `to` dials `upstream` from now on.
  void move_upstream(const std::string& to, const tcp::endpoint& upstream) {
    for (auto& [link, proxy] : proxies_) {
      if (link.second == to) proxy->set_upstream(upstream);
    }
  }
  // The proxy every peer dials to reach `to`.
  TcpProxy& add_front(const std::string& to, tcp::endpoint upstream) { return add({kAnyPeer, to}, std::move(upstream)); }

  // Holds back every byte to and from `name` (both directions of each of its links).
  void isolate(const std::string& name, bool on) {
    for (auto& [link, proxy] : proxies_) {
      if (link.first == name || link.second == name) proxy->partition(on);
    }
  }
  void cut_link(const std::string& a, const std::string& b, bool on) {
    proxies_.at({a, b})->partition(on);
    proxies_.at({b, a})->partition(on);
  }
  void heal_all() {
    for (auto& [link, proxy] : proxies_) proxy->partition(false);
  }

 private:
  static constexpr const char* kAnyPeer = "";

  TcpProxy& add(std::pair<std::string, std::string> key, tcp::endpoint upstream) {
    auto& slot = proxies_[std::move(key)];
    slot = std::make_unique<TcpProxy>(std::move(upstream));
    return *slot;
  }

  std::map<std::pair<std::string, std::string>, std::unique_ptr<TcpProxy>> proxies_;
};

}  // namespace kyr::test
