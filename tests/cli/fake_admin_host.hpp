#pragma once
// A scripted admin host on a Unix socket, for the client's tests: it runs the host's
// side of the handshake (checking the signature with the client's public key over the
// payload it expects) and answers each request line with a handler's reply. One
// connection at a time, on a thread of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/admin_handshake.hpp"
#include "core/formats/encoding.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::cli::fakes {

// A reply as one line.
inline std::string reply_line(const nlohmann::json& reply) { return reply.dump() + "\n"; }

enum class FakeHostScript {
  Serve,             // full handshake, then requests
  CloseAfterHello,   // read the hello, close without a word
  SilentAfterHello,  // read the hello, never answer
  Refuse,            // AuthResult refusing with `refusal`
  // The host's refusals of a connection it will not serve, each `refusal` and a close:
  RefuseAtOnce,          // on accepting it, reading nothing
  RefuseUnreadHello,     // once the hello has arrived, left unread (the close resets it)
  RefuseAfterChallenge,  // in place of the AuthResult, the response left unread
};

struct FakeHostOptions {
  FakeHostScript script = FakeHostScript::Serve;
  std::string refusal = "Unauthorized: public key not in trust store";
  std::string role = "Admin";
  // How many connections follow the script; those after it are served.
  std::size_t scripted_connections = SIZE_MAX;
};

class FakeAdminHost {
 public:
  // The bytes to answer with; without a final line feed the host then hangs up.
  using Handler = std::function<std::string(const nlohmann::json& request)>;

  using Script = FakeHostScript;
  using Options = FakeHostOptions;

  FakeAdminHost(std::filesystem::path socket, Handler handler, Options options = {})
      : path_(std::move(socket)), handler_(std::move(handler)), options_(std::move(options)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path_.native());
    }
    thread_ = std::thread([this] { run(); });
  }

  ~FakeAdminHost() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  // The requests answered so far, as parsed.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Whether the last handshake's signature verified.
  [[nodiscard]] std::optional<bool> signature_ok() const {
    std::lock_guard lock(mutex_);
    return signature_ok_;
  }
  [[nodiscard]] nlohmann::json last_hello() const {
    std::lock_guard lock(mutex_);
    return hello_;
  }
  // Connections accepted and closed again.
  [[nodiscard]] std::size_t connections_ended() const { return ended_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd, ended_ < options_.scripted_connections ? options_.script : Script::Serve);
      ::close(fd);
      ++ended_;
    }
  }

  // One line without its line feed; nullopt when the client closed or the host stops.
  std::optional<std::string> read_line(int fd) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (stop_) return std::nullopt;
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static void write_line(int fd, const std::string& line) { write_bytes(fd, line + "\n"); }

  static void write_bytes(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void refuse(int fd) const {
    write_line(fd, nlohmann::json{{"type", "AuthResult"}, {"success", false}, {"error", options_.refusal}}.dump());
  }

  void serve(int fd, Script script) {
    buffer_.clear();
    if (script == Script::RefuseAtOnce) return refuse(fd);
    if (script == Script::RefuseUnreadHello) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      while (!stop_ && ::poll(&p, 1, 20) == 0) {
      }
      return refuse(fd);
    }
    auto hello_line = read_line(fd);
    if (!hello_line) return;
    const nlohmann::json hello = nlohmann::json::parse(*hello_line, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      hello_ = hello;
    }
    if (script == Script::CloseAfterHello) return;
    if (script == Script::SilentAfterHello) {
      while (!stop_ && read_line(fd)) {
      }
      return;
    }
    const auto challenge = *core::security::random_array<32>();
    const auto server_nonce = *core::security::random_array<32>();
    const std::int64_t server_time = 1'700'000'000'000;
    const auto client_nonce = *core::hex_decode(hello.at("client_nonce").get<std::string>());
    write_line(fd, nlohmann::json{{"type", "ServerChallenge"},
                                  {"challenge", core::hex_encode(challenge)},
                                  {"server_nonce", core::hex_encode(server_nonce)},
                                  {"server_time", server_time},
                                  {"client_nonce", core::hex_encode(client_nonce)}}
                       .dump());
    if (script == Script::RefuseAfterChallenge) return refuse(fd);
    auto response_line = read_line(fd);
    if (!response_line) return;
    const nlohmann::json response = nlohmann::json::parse(*response_line, nullptr, false);
    const auto key = core::security::Ed25519PublicKey::from_bytes(
        *core::hex_decode(hello.at("public_key").get<std::string>()));
    const auto signature = core::hex_decode(response.value("signature", std::string()));
    const auto payload = handshake_payload(challenge, client_nonce, server_nonce,
                                           hello.at("client_time").get<std::uint64_t>(), server_time);
    const bool ok = key && signature && key->verify(payload, *signature).has_value();
    {
      std::lock_guard lock(mutex_);
      signature_ok_ = ok;
    }
    if (!ok || script == Script::Refuse) {
      const std::string text = ok ? options_.refusal : "Invalid signature";
      write_line(fd, nlohmann::json{{"type", "AuthResult"}, {"success", false}, {"error", text}}.dump());
      return;
    }
    write_line(fd,
               nlohmann::json{{"type", "AuthResult"}, {"success", true}, {"error", nullptr}, {"role", options_.role}}.dump());
    while (auto line = read_line(fd)) {
      const nlohmann::json request = nlohmann::json::parse(*line, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply = handler_(request);
      write_bytes(fd, reply);
      if (!reply.ends_with('\n')) return;
    }
  }

  std::filesystem::path path_;
  Handler handler_;
  Options options_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> ended_{0};
  std::thread thread_;
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  std::optional<bool> signature_ok_;
  nlohmann::json hello_;
};

}  // namespace kyr::cli::fakes
