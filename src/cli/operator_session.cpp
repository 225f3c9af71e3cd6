#include "cli/operator_session.hpp"

#include <fmt/format.h>

#include "cli/admin_handshake.hpp"
#include "cli/identity.hpp"

namespace kyr::cli {

std::string no_host_text(const std::filesystem::path& data_dir, const ClientError& error) {
  return fmt::format("No host runs on data directory {} ({}); start one there, or name the host's with --data-dir",
                     data_dir.native(), error.to_string());
}

core::ResultOf<OperatorSession, SessionFailure> OperatorSession::open(const std::filesystem::path& data_dir,
                                                                  const std::optional<std::filesystem::path>& home) {
  auto connection = AdminConnection::connect(data_dir / "kyr.sock");
  if (!connection) {
    if (connection.error().kind() == ClientError::Kind::Connect) {
      return core::fail(SessionFailure{no_host_text(data_dir, connection.error()), true});
    }
    return core::fail(SessionFailure{connection.error().to_string()});
  }
  if (!home) return core::fail(SessionFailure{"Could not find home directory"});
  auto key = load_identity(*home);
  if (!key) {
    return core::fail(
        SessionFailure{fmt::format("No usable identity: {} (create one with: kyr identity init)", key.error())});
  }
  auto result = perform_handshake(*connection, *key);
  if (!result) return core::fail(SessionFailure{fmt::format("Authentication failed: {}", result.error().to_string())});
  return OperatorSession(std::move(*connection), result->role.value_or(""));
}

core::ResultOf<nlohmann::json, std::string> OperatorSession::call(const nlohmann::json& request) {
  auto reply = connection_.request(request);
  if (!reply) return core::fail(reply.error().to_string());
  return std::move(*reply);
}

}  // namespace kyr::cli
