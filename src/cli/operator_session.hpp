#pragma once
// One signed-in admin session of the operator client: connect to the data directory's
// socket, authenticate with the identity under HOME, then any number of requests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/admin_connection.hpp"
#include "core/common/result.hpp"

namespace kyr::cli {

struct SessionFailure {
  std::string text;
  bool no_host = false;  // nothing listens on the data directory's socket
};

class OperatorSession {
 public:
  // Fails with the text to print: no host on the data directory (naming the socket
  // tried), no usable identity, or the handshake refused with the host's reason. Refused
  // for the host's connection rate, it tries once more after `retry_pause` and up to
  // half as long again.
  [[nodiscard]] static core::ResultOf<OperatorSession, SessionFailure> open(
      const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& home,
      std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

  // One request and its reply; the text of the failure otherwise.
  [[nodiscard]] core::ResultOf<nlohmann::json, std::string> call(const nlohmann::json& request);

  [[nodiscard]] const std::string& role() const { return role_; }

 private:
  OperatorSession(AdminConnection connection, std::string role)
      : connection_(std::move(connection)), role_(std::move(role)) {}
  AdminConnection connection_;
  std::string role_;
};

// "No host runs on data directory {}: ..." for a connection that found nobody there.
[[nodiscard]] std::string no_host_text(const std::filesystem::path& data_dir, const ClientError& error);

}  // namespace kyr::cli
