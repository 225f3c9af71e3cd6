/*
 * Builds a signed-in session in a fixed order: connect to the socket, load the signing key,
 * perform the handshake. The whole sequence runs at most twice, each time on a new connection, and
 * the second round happens only for a connection rate refusal. The finished session owns the
 * connection, and later requests travel over it.
 */
#include "cli/operator_session.hpp"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "cli/admin_handshake.hpp"
#include "cli/identity.hpp"

namespace kyr::cli {

namespace {

// Up to `most`, so that calls refused together do not all come back at once.
std::chrono::milliseconds jitter(std::chrono::milliseconds most) {
  // A zero or negative span returns early, because the distribution needs its lower bound to be no
  // greater than its upper one. The generator is seeded once per thread and then reused.
  if (most.count() <= 0) return std::chrono::milliseconds(0);
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, most.count())(random));
}

}  // namespace

std::string no_host_text(const std::filesystem::path& data_dir, const ClientError& error) {
  return fmt::format("No host runs on data directory {} ({}); start one there, or name the host's with --data-dir",
                     data_dir.native(), error.to_string());
}

core::ResultOf<OperatorSession, SessionFailure> OperatorSession::open(const std::filesystem::path& data_dir,
                                                                  const std::optional<std::filesystem::path>& home,
                                                                  std::chrono::milliseconds retry_pause) {
  std::optional<core::security::Ed25519SigningKey> key;
  for (int attempt = 0;; ++attempt) {
    auto connection = AdminConnection::connect(data_dir / "kyr.sock");
    if (!connection) {
      // Only this kind of error sets `no_host`; any other connection error keeps its own text and
      // leaves the flag false.
      if (connection.error().kind() == ClientError::Kind::Connect) {
        return core::fail(SessionFailure{no_host_text(data_dir, connection.error()), true});
      }
      return core::fail(SessionFailure{connection.error().to_string()});
    }
    // The key is loaded after connecting, so an absent host is reported before a missing home or
    // identity. It outlives the loop round, so a retry doesn't read it again.
    if (!key) {
      if (!home) return core::fail(SessionFailure{"Could not find home directory"});
      auto loaded = load_identity(*home);
      if (!loaded) {
        return core::fail(
            SessionFailure{fmt::format("No usable identity: {} (create one with: kyr identity init)", loaded.error())});
      }
      key.emplace(std::move(*loaded));
    }
    auto result = perform_handshake(*connection, *key);
    if (result) return OperatorSession(std::move(*connection), result->role.value_or(""));
    const ClientError& error = result.error();
    // A burst of calls past the host's connection rate: the next second has room again.
    if (attempt == 0 && error.kind() == ClientError::Kind::Refused && error.to_string() == kConnectionRateRefusal) {
      // With the default pause of 1000 ms the wait is 1000 to 1500 ms. The refused connection is
      // destroyed at the end of this round, and the next round opens its own.
      std::this_thread::sleep_for(retry_pause + jitter(retry_pause / 2));
      continue;
    }
    return core::fail(SessionFailure{fmt::format("Authentication failed: {}", error.to_string())});
  }
}

// Fails only when the exchange itself does; the content of a reply is handed on unexamined.
core::ResultOf<nlohmann::json, std::string> OperatorSession::call(const nlohmann::json& request) {
  auto reply = connection_.request(request);
  if (!reply) return core::fail(reply.error().to_string());
  return std::move(*reply);
}

}  // namespace kyr::cli
