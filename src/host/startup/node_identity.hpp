#pragma once
// The node's identity as the mesh needs it: the checked node id and its numeric form,
// the peer table from the seed list, whether this node bootstraps the Raft cluster,
// the node's labels and the TLS material read from disk. Every function here is
// synchronous and logs under the "kyr_host" target.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "core/common/siphash.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

inline constexpr std::string_view kStartupTarget = "kyr_host";

// One DNS label of lower-case ASCII letters, decimal digits and hyphens (the mesh's
// node id rule).
[[nodiscard]] bool is_valid_node_id(std::string_view node_id);

// InvalidNodeId "Node ID '{}' must be lowercase with hyphens only" for an invalid id.
[[nodiscard]] HostResult<void> check_node_id(std::string_view node_id);

using core::siphash13;

// The digits after "node-" (or of the whole id) as a decimal number; otherwise (with a
// warning) SipHash-1-3 under the zero key over the id's bytes followed by 0xFF.
[[nodiscard]] std::uint64_t numeric_node_id(std::string_view node_id);

using SeedPeers = std::map<std::string, boost::asio::ip::tcp::endpoint>;

// The peer table of the seed list ("node-id@address:port", or "address:port" with the
// id taken from the host part). Addresses are literal (IPv4, or IPv6 in brackets):
// nothing is resolved. The own id and unparsable addresses are skipped; a later seed
// replaces an earlier one of the same id. None when no seed gives a peer.
[[nodiscard]] std::optional<SeedPeers> parse_seed_peers(const std::optional<std::vector<std::string>>& seeds,
                                                        std::string_view own_id);

// The node ids of the peer table, in its order.
[[nodiscard]] std::vector<std::string> peer_ids(const std::optional<SeedPeers>& peers);

// The configured flag when present; else true without peers; else whether the own id
// sorts first (byte-wise) among itself and the peers.
[[nodiscard]] bool decide_bootstrap(std::optional<bool> configured, std::span<const std::string> peers,
                                    std::string_view own_id);

using NodeLabels = std::map<std::string, std::string>;

// The stored labels file in the data directory, written by the admin server.
inline constexpr std::string_view kNodeLabelsFile = "node_labels.json";
// Larger stored label files are refused, not read.
inline constexpr std::size_t kMaxNodeLabelsFileSize = 4 * 1024 * 1024;

// The stored labels text: one JSON object whose values are all strings, only blanks
// after it. The error is the reader's text (with line and column).
[[nodiscard]] core::ResultOf<NodeLabels, std::string> parse_stored_node_labels(std::string_view text);

// The configured labels with the stored ones (data_dir/node_labels.json) laid over
// them. An unreadable or malformed file is logged and ignored.
[[nodiscard]] NodeLabels load_node_labels(const NodeLabels& configured, const std::filesystem::path& data_dir);

// Drops every label under the reserved prefix, then sets the platform label.
[[nodiscard]] NodeLabels build_node_labels(NodeLabels labels);

struct TlsMaterial {
  std::vector<std::uint8_t> ca_cert;
  std::vector<std::uint8_t> node_cert;
  std::vector<std::uint8_t> node_key;
};

// With TLS enabled and all three paths set, the three files' bytes (CA, certificate,
// key, read in that order); otherwise none. The first unreadable file fails with
// OperationFailed.
[[nodiscard]] HostResult<std::optional<TlsMaterial>> read_tls_material(const HostConfig& config);

}  // namespace kyr::host
