#pragma once
// What the admin server tests share: recording stand-ins for the admin methods, a
// server on a temporary socket driven through the operator client's library, and
// readers of the audit file and the RBAC counters.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/metrics/registry.hpp"
#include "core/rbac/audit.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "host/admin/admin_listener.hpp"
#include "host/admin/airlock_accept_loop.hpp"

namespace kyr::host::admin_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The value of an exported sample line (`series` as exported, labels included); 0 when absent.
inline double counter_value(std::string_view series) {
  const std::string text = "\n" + core::metrics::default_registry().encode();
  const std::string needle = "\n" + std::string(series) + " ";
  const auto at = text.find(needle);
  if (at == std::string::npos) return 0;
  const auto begin = at + needle.size();
  return std::stod(text.substr(begin, text.find('\n', begin) - begin));
}

inline double auth_attempts(std::string_view result) {
  return counter_value(std::string("kyr_rbac_authentication_attempts_total{result=\"") + std::string(result) + "\"}");
}

inline double permission_checks(std::string_view role, std::string_view operation, std::string_view result) {
  return counter_value(std::string("kyr_rbac_permission_checks_total{role=\"") + std::string(role) +
                       "\",operation=\"" + std::string(operation) + "\",result=\"" + std::string(result) + "\"}");
}

// Each authentication label's count, to compare before and after.
struct AuthCounts {
  double success = auth_attempts("success");
  double unauthorized = auth_attempts("unauthorized");
  double error = auth_attempts("error");
  // The one label that grew by exactly one since `before` ("" when none grew).
  std::string grown_since(const AuthCounts& before) const {
    std::string grown;
    int changed = 0;
    if (success != before.success) ++changed, grown = success == before.success + 1 ? "success" : "?";
    if (unauthorized != before.unauthorized) ++changed, grown = unauthorized == before.unauthorized + 1 ? "unauthorized" : "?";
    if (error != before.error) ++changed, grown = error == before.error + 1 ? "error" : "?";
    return changed > 1 ? "several" : grown;
  }
};

// What the recording methods saw, process-wide (tests run one at a time).
struct MethodCalls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<AdminSession> sessions;
  std::atomic<bool> release{false};  // lets the held method answer
  std::atomic<int> holding{0};       // held methods waiting now
};

inline MethodCalls& method_calls() {
  static MethodCalls calls;
  return calls;
}

inline std::vector<std::string> called_methods() {
  std::lock_guard lock(method_calls().mutex);
  return method_calls().names;
}

inline void forget_calls() {
  std::lock_guard lock(method_calls().mutex);
  method_calls().names.clear();
  method_calls().sessions.clear();
  method_calls().release = false;
}

inline void record_call(const Json& request, const AdminSession& session) {
  std::lock_guard lock(method_calls().mutex);
  method_calls().names.push_back(request.value("method", std::string()));
  method_calls().sessions.push_back(session);
}

// Answers the request's "reply" object when it has one, else {"error": null, "success": true}.
inline asio::awaitable<Json> recording_method(const Json& request, const AdminSession& session,
                                              std::shared_ptr<AdminContext>) {
  record_call(request, session);
  if (const auto it = request.find("reply"); it != request.end() && it->is_object()) co_return *it;
  co_return Json{{"error", nullptr}, {"success", true}};
}

// Waits until method_calls().release before it answers.
inline asio::awaitable<Json> held_method(const Json& request, const AdminSession& session,
                                         std::shared_ptr<AdminContext>) {
  record_call(request, session);
  ++method_calls().holding;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!method_calls().release) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  --method_calls().holding;
  co_return Json{{"error", nullptr}, {"success", true}};
}

inline asio::awaitable<Json> throwing_method(const Json& request, const AdminSession& session,
                                             std::shared_ptr<AdminContext>) {
  record_call(request, session);
  throw std::runtime_error("method blew up");
  co_return Json{};
}

// Every admin method records.
inline AdminMethodHandler recording_lookup(std::string_view) { return &recording_method; }

// As recording_lookup, and "clusterInfo" is held until released.
inline AdminMethodHandler holding_lookup(std::string_view name) {
  if (name == "clusterInfo") return &held_method;
  return recording_lookup(name);
}

// The events of an audit file, in order.
inline std::vector<Json> audit_events(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

inline std::string read_all_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An operator key with its lower-case hex.
struct Operator {
  core::security::Ed25519SigningKey key = core::security::Ed25519SigningKey::generate().value();
  std::string hex = core::hex_encode(key.public_key().bytes());
};

// An admin server on a temporary socket, run on its own runtime, with a trust store and
// an audit file there. The options default to the recording methods.
class AirlockHarness {
 public:
  AirlockHarness() {
    if (!runtime_.start()) throw std::runtime_error("runtime did not start");
  }
  ~AirlockHarness() {
    stop();
    runtime_.stop();
    runtime_.join();
  }

  // A store at dir/trust_store.toml (with `bootstrap` as its bootstrap key) holding `operators`.
  std::shared_ptr<core::rbac::TrustStore> make_store(
      const std::vector<std::pair<const Operator*, core::Role>>& operators,
      std::optional<std::string> bootstrap = std::nullopt) {
    auto store = core::rbac::TrustStore::open(dir_.path() / "trust_store.toml",
                                              core::rbac::TrustStoreOptions{.bootstrap_admin_key = bootstrap})
                     .value();
    for (const auto& [op, role] : operators) (void)store.add_operator(op->hex, role, "test", "test");
    return std::make_shared<core::rbac::TrustStore>(std::move(store));
  }

  // Starts the accept loop; `store` null: RBAC off.
  void start(std::shared_ptr<core::rbac::TrustStore> store, AirlockOptions options = with_recording_methods(),
             std::chrono::seconds session_timeout = std::chrono::seconds(900)) {
    audit_ = core::rbac::AuditLogger::open(audit_path()).value();
    context_ = std::make_shared<AdminContext>();
    context_->trust_store = store;
    context_->audit_logger = audit_;
    context_->data_dir = dir_.path();
    listener_ = AdminListener::bind(runtime_.executor(), socket_path()).value();
    auto [sender, receiver] = core::broadcast_channel<std::monostate>(1);
    stop_.emplace(std::move(sender));
    // On a strand, as the host runs it.
    loop_ = core::spawn_future(
        boost::asio::make_strand(runtime_.executor()),
        run_airlock_accept_loop(session_timeout, std::move(receiver), listener_, context_, std::move(store), audit_,
                                std::make_shared<const AirlockOptions>(std::move(options))));
  }

  static AirlockOptions with_recording_methods() {
    AirlockOptions options;
    options.lookup = holding_lookup;
    return options;
  }

  // Sends the stop message and waits for the accept loop.
  void stop() {
    if (!stop_) return;
    (void)stop_->send(std::monostate{});
    if (loop_.valid()) loop_.wait_for(std::chrono::seconds(10));
    stop_.reset();
    listener_.reset();
  }

  cli::AdminConnection connect() {
    auto connection = cli::AdminConnection::connect(socket_path(), std::chrono::seconds(10));
    if (!connection) throw std::runtime_error(connection.error().to_string());
    return std::move(*connection);
  }

  // A connection through the whole handshake with `op`'s key.
  cli::AdminConnection session(const Operator& op, std::string* role = nullptr) {
    auto connection = connect();
    auto result = cli::perform_handshake(connection, op.key);
    if (!result) throw std::runtime_error("handshake: " + result.error().to_string());
    if (role) *role = result->role.value_or("");
    return connection;
  }

  fs::path socket_path() const { return dir_.path() / "kyr.sock"; }
  fs::path audit_path() const { return dir_.path() / "audit.jsonl"; }
  const fs::path& dir() const { return dir_.path(); }
  core::Runtime& runtime() { return runtime_; }
  std::shared_ptr<AdminContext> context() const { return context_; }

 private:
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2}};
  core::TempDir dir_ = core::TempDir::create("kyr-airlock-").value();
  std::shared_ptr<core::rbac::AuditLogger> audit_;
  std::shared_ptr<AdminContext> context_;
  std::shared_ptr<AdminListener> listener_;
  std::optional<core::BroadcastSender<std::monostate>> stop_;
  std::future<void> loop_;
};

// Reads lines until the host closes the connection (or stays silent past the client's
// time limit); the lines read, and whether the end was a close.
struct Drained {
  std::vector<std::string> lines;
  bool closed = false;
};

inline Drained drain(cli::AdminConnection& connection) {
  Drained out;
  for (;;) {
    auto line = connection.read_line(cli::kReplyLineLimit);
    if (line) {
      out.lines.push_back(std::move(*line));
      continue;
    }
    out.closed = line.error().kind() == cli::ClientError::Kind::Io;
    return out;
  }
}

}  // namespace kyr::host::admin_test
