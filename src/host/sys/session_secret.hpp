#pragma once
// The cluster session secret: 32 random bytes every node of a cluster shares, agreed
// through the mesh's replicated key `config:session_secret`, or kept in the data
// directory's `session_secret` file when there is no mesh or it cannot be used. The
// secret is never written to a log.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/mesh/cluster/runtime_mesh.hpp"

namespace kyr::host {

using SessionSecret = std::array<std::uint8_t, 32>;
using SessionSecretResult = core::ResultOf<SessionSecret, std::string>;

inline constexpr std::string_view kSessionSecretTarget = "kyr_host::sys::session";
inline constexpr std::string_view kSessionSecretKey = "config:session_secret";
inline constexpr std::string_view kSessionSecretFileName = "session_secret";
inline constexpr int kSessionSecretAttempts = 5;

struct SessionSecretTimings {
  // The wait after a failed step of attempt i is base_wait << i.
  std::chrono::milliseconds base_wait{100};
};

// data_dir/session_secret: read when it exists (exactly 32 bytes, else "Invalid session
// secret length", the file left as it is), otherwise created with 32 fresh random
// bytes, mode 0600. A link planted at the name is neither followed nor replaced.
// Blocking (a few small file operations).
[[nodiscard]] SessionSecretResult load_or_create_local_session_secret(const std::filesystem::path& data_dir);

// Without a node: the local file. With one: up to five attempts to read the replicated
// secret or to write a fresh one and adopt what the key holds afterwards; every mesh
// failure is logged and retried, and after the last attempt the local file is used. The
// read-back after a write waits first only on a node with peers. Only the local-file step
// (and a failing random source) produce an error. The waits are steady timers on the
// calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<SessionSecretResult> establish_session_secret(
    std::filesystem::path data_dir, std::shared_ptr<core::mesh::RuntimeMesh> node, SessionSecretTimings timings = {});

}  // namespace kyr::host
