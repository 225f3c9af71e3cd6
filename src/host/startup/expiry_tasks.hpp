#pragma once
// The two periodic tasks over the mesh database that turn expiry times into effect:
// - the trust expiration checker, hourly: one replicated RevokeTrustPolicy per trust
//   policy whose `expires_at` has passed (it never writes the database itself);
// - the capability-override clean-up, every 10 s: drops the bus's cached capability
//   decisions of each module whose override has expired, so the next check is fresh.
// Both run their first pass as soon as they start, and end only when cancelled.
// No argument of these coroutines has a default: g++ 12 may destroy a temporary made in a
// co_await expression twice.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh {
class RuntimeMesh;
class SqliteStorage;
}  // namespace kyr::core::mesh
namespace kyr::core::message_bus {
class AsyncMessageBus;
}

namespace kyr::host {

class HostRuntime;

inline constexpr std::chrono::seconds kTrustCheckPeriod{3600};
inline constexpr std::chrono::seconds kCapabilityCleanupPeriod{10};
inline constexpr std::string_view kExpirationRevoker = "system:expiration-checker";

// Hands one command on; never waits for it to be applied.
using ProposeCommand = std::function<std::expected<void, std::string>(core::KyrCommand)>;

// The clocks the tasks read: ticks wait on `clock`; expiry compares with `unix_now`
// (whole seconds since the Unix epoch, UTC). Tests move both by hand.
struct ExpiryClocks {
  std::shared_ptr<core::Clock> clock = core::steady_clock();
  std::function<std::int64_t()> unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// A policy the check found expired and not yet revoked.
struct ExpiredPolicy {
  std::string fingerprint;
  std::string name;
};

class TrustExpirationChecker {
 public:
  TrustExpirationChecker(std::shared_ptr<core::mesh::SqliteStorage> storage, ProposeCommand propose,
                         ExpiryClocks clocks = {});

  // One check: proposes a revocation per expired policy. Fails (nothing proposed) when
  // the query fails: "Transaction failed: Database error: ...".
  boost::asio::awaitable<std::expected<void, std::string>> check_expired_policies();
  // Checks at once, then every hour, until `cancel` fires.
  boost::asio::awaitable<void> run(core::CancellationToken cancel);

 private:
  std::shared_ptr<core::mesh::SqliteStorage> storage_;
  ProposeCommand propose_;
  ExpiryClocks clocks_;
};

// The host's proposer: each command goes to `node`'s own Raft engine in a detached task
// on `executor` (no forward to the leader, no retry); failures are logged there.
ProposeCommand propose_trust_revocation(std::shared_ptr<core::mesh::RuntimeMesh> node,
                                        boost::asio::any_io_executor executor);

// The names of modules whose override expired before `now` (one per row, in row order).
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> expired_override_modules(
    core::mesh::SqliteStorage& storage, std::int64_t now);

// Runs the clean-up at once, then every 10 s, until `cancel` fires.
boost::asio::awaitable<void> capability_expiry_cleanup(std::shared_ptr<core::mesh::SqliteStorage> storage,
                                                       std::shared_ptr<core::message_bus::AsyncMessageBus> bus,
                                                       core::CancellationToken cancel, ExpiryClocks clocks);

// Start-up's last step before "Runtime initialization complete": both tasks on the first
// mesh node's database, their signals and handles parked in the runtime's slots. Nothing
// without a cluster node that has a mesh database.
boost::asio::awaitable<void> start_expiry_tasks(std::shared_ptr<HostRuntime> runtime, ExpiryClocks clocks);

}  // namespace kyr::host
