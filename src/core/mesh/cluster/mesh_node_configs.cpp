/*
 * Turns the host's one MeshConfig into a list of settings, one per node, in index order. The
 * layout comes first: it checks the counts and the bind host, then works out addresses, ids,
 * timing, directories and roles. The TLS material is derived separately and joined to the nodes by
 * position. The overloads without a stamp and a temp directory take them from the clock and the
 * environment, while the others get them from the caller, which makes the paths predictable.
 */
#include "core/mesh/cluster/mesh_node_configs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/mesh/cluster/node_tls.hpp"

namespace kyr::core::mesh {

namespace {

// Truncates toward zero; negative and not-a-number give 0, too large the maximum.
std::uint64_t to_ms(double value) {
  // Written as a negation because each comparison with NaN is false, so NaN lands here too.
  if (!(value > 0.0)) return 0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // Must come before the cast, which is undefined for a value that does not fit. The limit is 2^64
  // because the largest 64-bit integer has no exact double.
  if (value >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t now_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read once at set-up
  // An empty TMPDIR is treated like an unset one; otherwise the node directories would become
  // relative paths.
  return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

}  // namespace

// Fixed timeouts are passed through; adaptive ones grow with the logarithm of the voter count.
// With bases 1000 and 250, scale 0.5, cap 3 and 4 voters, the factor is 1 + 2 * 0.5 = 2, giving
// 2000 and 500.
NodeTiming node_timing(const MeshConfig& config, std::uint64_t voters) {
  if (!config.adaptive_timeouts) return {config.election_timeout_ms, config.heartbeat_interval_ms};
  // Also keeps 0 voters away from log2, which would give minus infinity.
  if (voters <= 1) return {config.base_election_timeout_ms, config.base_heartbeat_ms};
  double factor = 1.0 + std::log2(static_cast<double>(voters)) * config.timeout_scale;
  // std::min keeps a NaN first argument: a factor that is no number takes the cap.
  factor = std::isnan(factor) ? config.max_timeout_factor : std::min(factor, config.max_timeout_factor);
  return {to_ms(static_cast<double>(config.base_election_timeout_ms) * factor),
          to_ms(static_cast<double>(config.base_heartbeat_ms) * factor)};
}

MeshResult<std::vector<MeshNodeConfig>> derive_node_configs(const MeshConfig& config) {
  return derive_node_configs(config, now_stamp(), temp_directory());
}

MeshResult<std::vector<MeshNodeConfig>> derive_node_configs(const MeshConfig& config, std::uint64_t stamp,
                                                            const std::filesystem::path& temp_dir) {
  // Runs before the TLS step, so a configuration that does not fit fails without any certificate
  // work.
  auto nodes = derive_node_layout(config, stamp, temp_dir);
  if (!nodes) return nodes;
  auto tls = derive_node_tls(config);
  if (!tls) return std::unexpected(std::move(tls.error()));
  give_node_tls(*nodes, std::move(*tls));
  return nodes;
}

MeshResult<std::vector<MeshNodeConfig>> derive_node_layout(const MeshConfig& config) {
  return derive_node_layout(config, now_stamp(), temp_directory());
}

void give_node_tls(std::vector<MeshNodeConfig>& nodes, std::vector<NodeTlsMaterial> tls) {
  // Pairs by index and stops at the shorter list; nodes beyond it keep the PEM fields they had.
  for (std::size_t i = 0; i < nodes.size() && i < tls.size(); ++i) {
    nodes[i].ca_cert_pem = std::move(tls[i].ca_cert_pem);
    nodes[i].node_cert_pem = std::move(tls[i].node_cert_pem);
    nodes[i].node_key_pem = std::move(tls[i].node_key_pem);
  }
}

MeshResult<std::vector<MeshNodeConfig>> derive_node_layout(const MeshConfig& config, std::uint64_t stamp,
                                                           const std::filesystem::path& temp_dir) {
  const std::uint32_t n = config.cluster_size;
  // Without a count, every node is part of the control plane.
  const std::uint32_t c = config.control_plane_count.value_or(n);
  // A single node is always its own control plane; several need at least one voter.
  if (c > n || (c == 0 && n > 1)) {
    return std::unexpected(
        MeshError::configuration(fmt::format("Control-plane count {} does not fit a cluster of {} nodes", c, n)));
  }
  // A lone node may come with a count of 0 or 1; both give one voter.
  const std::uint32_t voters = n == 1 ? 1 : c;

  boost::system::error_code ec;
  // Accepts only an address literal and resolves no host names. The error code form reports a bad
  // one without throwing.
  const auto host = boost::asio::ip::make_address(config.bind_host, ec);
  if (ec) {
    return std::unexpected(MeshError::configuration(
        fmt::format("Valid socket address: {} is not an IP address literal ({})", config.bind_host, ec.message())));
  }
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  addresses.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Consecutive ports, wrapping past 65535.
    addresses.emplace_back(host, static_cast<std::uint16_t>(config.base_port + i));
  }

  const auto ids = derive_node_ids(config);
  const NodeTiming timing = node_timing(config, voters);
  std::vector<MeshNodeConfig> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    MeshNodeConfig node;
    node.election_tick = config.election_tick;
    node.node_id = ids[i];
    // The first indexes are the control plane: with 5 nodes and 3 voters, 0 to 2 vote and 3 and 4
    // are workers.
    const bool worker = i >= voters;
    // Only voters become peers. In that cluster node 1 gets the addresses of 0 and 2, and worker 4
    // gets all three.
    for (std::uint32_t j = 0; j < voters; ++j) {
      if (j != i) node.peers.push_back(addresses[j]);
    }
    // A persistent directory has the same name on each run, so a restarted node finds its data
    // again. A temporary one carries the stamp, which the nodes of one call share, and the index
    // tells them apart.
    node.data_dir = config.persistent_node_dirs ? config.data_dir / fmt::format("node-{}", i)
                                                : temp_dir / fmt::format("kyr-mesh-{}-{}", stamp, i);
    if (config.tls_enabled) {
      // Only the paths are set here; no file is read or written.
      node.cert_path = config.data_dir / fmt::format("node-{}.crt", i);
      node.key_path = config.data_dir / fmt::format("node-{}.key", i);
    }
    node.listen_addr = addresses[i];
    // The host has already put them through its node-label rule.
    node.labels = config.labels;
    node.max_storage_bytes = config.max_storage_bytes;
    node.election_timeout_ms = timing.election_timeout_ms;
    node.heartbeat_interval_ms = timing.heartbeat_interval_ms;
    node.change_membership_timeout_ms = config.change_membership_timeout_ms;
    node.master_key = config.master_key;
    node.tls_enabled = config.tls_enabled;
    node.transport_only = config.transport_only;
    node.is_worker = worker;
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace kyr::core::mesh
