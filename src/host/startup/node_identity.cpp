/*
 * Turns the host's configuration into what a mesh node needs to introduce itself: a checked id
 * with a number for it, a peer table, the bootstrap decision, labels and TLS bytes. The functions
 * keep no state between calls; they pass plain values on. The seed list becomes a table, peer_ids
 * reduces that table to its ids, and decide_bootstrap compares those ids with the node's own.
 * Labels go through load_node_labels and then build_node_labels, so that stored labels also pass
 * the reserved prefix check. Bad seeds and bad label files are logged and passed over, while an
 * invalid id or an unreadable TLS file is returned as an error.
 */
#include "host/startup/node_identity.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "host/node_labels.hpp"
#include "host/socket_addr.hpp"
#include "host/startup/bounded_file.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kPlatformLabelValue = "linux-x86_64";

std::string platform_label_key() { return fmt::format("{}platform", kReservedLabelPrefix); }

}  // namespace

bool is_valid_node_id(std::string_view node_id) { return core::mesh::is_node_id(node_id); }

HostResult<void> check_node_id(std::string_view node_id) {
  if (is_valid_node_id(node_id)) return {};
  return std::unexpected(
      HostError::invalid_node_id(fmt::format("Node ID '{}' must be lowercase with hyphens only", node_id)));
}

std::uint64_t numeric_node_id(std::string_view node_id) {
  std::string_view digits = node_id;
  // Only the exact prefix "node-" is cut off, so "node-12" and "12" both give 12.
  if (digits.size() >= 5 && digits.starts_with("node-")) digits.remove_prefix(5);
  std::uint64_t value = 0;
  // parse_unsigned gives a false result on success, so this is the road on which `value` holds the
  // number.
  if (!parse_unsigned(digits, UINT64_MAX, value)) return value;

  // Any id but "node-<number>" takes this road: no fault, so no warning.
  KYR_LOG_INFO(kStartupTarget, fmt::format("Failed to parse node ID '{}', using hash-based ID", node_id));
  // A text hashes as its bytes followed by one 0xFF byte, so that "a" + "b" and "ab"
  // differ as parts of a larger key.
  std::vector<std::uint8_t> bytes(node_id.begin(), node_id.end());
  bytes.push_back(0xFF);
  // The hash covers the whole id and not the part left after the prefix: "node-abc" hashes its
  // eight characters and the 0xFF, nine bytes in all. The result has to stay the same across
  // restarts, so a change to these bytes would give existing nodes new numbers.
  return siphash13(bytes);
}

std::optional<SeedPeers> parse_seed_peers(const std::optional<std::vector<std::string>>& seeds,
                                          std::string_view own_id) {
  // An unset list and an empty one are the same to the caller: no peers.
  if (!seeds || seeds->empty()) return std::nullopt;
  KYR_LOG_INFO(kStartupTarget, fmt::format("Seed nodes configured: {} entries", seeds->size()));

  SeedPeers peers;
  for (const std::string& seed : *seeds) {
    std::string node_id;
    std::string_view address_text;
    // The first '@' splits the seed, so "node-2@address:port" gives the id "node-2" and leaves
    // "address:port" to be parsed. The id is taken as written; it is not put through
    // check_node_id.
    if (const auto at = seed.find('@'); at != std::string::npos) {
      node_id = seed.substr(0, at);
      address_text = std::string_view(seed).substr(at + 1);
    } else {
      address_text = seed;
      const std::string_view host = std::string_view(seed).substr(0, seed.find(':'));
      if (host.starts_with("kyr-node-")) {
        node_id = fmt::format("node-{}", host.substr(9));
      } else if (host.starts_with("node-")) {
        node_id = std::string(host);
      } else {
        KYR_LOG_WARN(kStartupTarget, fmt::format("Seed '{}' has no node-id prefix - using '{}' as node ID. Consider "
                                                 "using format: node-id@address:port",
                                                 seed, host));
        node_id = std::string(host);
      }
    }
    // Tested before the address is parsed, so one seed list can be shared by all nodes: a node
    // passes over its own entry without a parse warning about it.
    if (node_id == own_id) continue;

    const auto address = SocketAddr::parse(address_text);
    if (!address) {
      KYR_LOG_WARN(kStartupTarget, fmt::format("Failed to parse seed address '{}': invalid socket address syntax - "
                                               "skipping",
                                               address_text));
      continue;
    }
    KYR_LOG_INFO(kStartupTarget, fmt::format("  Seed peer: {} -> {}", node_id, address->to_string()));
    // The id is moved into the table here, so the log line that prints it has to come first.
    peers.insert_or_assign(std::move(node_id), boost::asio::ip::tcp::endpoint(address->address, address->port));
  }
  // A list whose seeds were all skipped gives the same answer as no list. Through peer_ids it
  // becomes an empty span, for which decide_bootstrap answers true unless the flag is configured.
  if (peers.empty()) return std::nullopt;
  return peers;
}

std::vector<std::string> peer_ids(const std::optional<SeedPeers>& peers) {
  std::vector<std::string> ids;
  if (!peers) return ids;
  ids.reserve(peers->size());
  for (const auto& [id, endpoint] : *peers) ids.push_back(id);
  return ids;
}

// Nodes that know the same set of ids reach the same decision without talking to each other, since
// just one id is the smallest. The order is that of text and not of numbers: between "node-2" and
// "node-10" it is "node-10" that bootstraps, as '1' sorts before '2'.
bool decide_bootstrap(std::optional<bool> configured, std::span<const std::string> peers, std::string_view own_id) {
  if (configured) return *configured;
  if (peers.empty()) return true;
  // std::string_view compares byte-wise as unsigned characters, a prefix first.
  return std::ranges::none_of(peers, [&](const std::string& peer) { return std::string_view(peer) < own_id; });
}

core::ResultOf<NodeLabels, std::string> parse_stored_node_labels(std::string_view text) {
  auto labels = core::record::from_json_text<NodeLabels>(text);
  if (!labels) return core::fail(labels.error().to_string());
  return std::move(*labels);
}

NodeLabels load_node_labels(const NodeLabels& configured, const std::filesystem::path& data_dir) {
  // This copy of the configured labels is also the fallback: each early return below hands it back
  // unchanged, so a bad file never costs the node its configured labels.
  NodeLabels labels = configured;
  const std::filesystem::path path = data_dir / kNodeLabelsFile;
  if (!core::path_exists(path)) return labels;

  auto text = read_text_file_bounded(path, kMaxNodeLabelsFileSize);
  if (!text) {
    KYR_LOG_WARN(kStartupTarget,
                 fmt::format("Failed to read {}: {}, ignoring stored labels", path.native(), text.error()));
    return labels;
  }
  auto stored = parse_stored_node_labels(*text);
  if (!stored) {
    KYR_LOG_WARN(kStartupTarget,
                 fmt::format("Failed to parse {}: {}, ignoring stored labels", path.native(), stored.error()));
    return labels;
  }
  KYR_LOG_INFO(kStartupTarget, fmt::format("Loaded {} runtime labels from {}", stored->size(), path.native()));
  // Stored values win key by key: configured zone=a and tier=x with stored zone=b give zone=b and
  // tier=x. A configured label can be replaced this way but not removed.
  for (auto& [key, value] : *stored) labels.insert_or_assign(key, std::move(value));
  return labels;
}

// The removal comes first, so the platform label set afterwards is the host's own and no
// configured or stored value for it survives. A key of six characters or fewer is kept whatever it
// starts with.
NodeLabels build_node_labels(NodeLabels labels) {
  std::erase_if(labels, [](const auto& label) {
    return label.first.size() > 6 && std::string_view(label.first).starts_with(kReservedLabelPrefix);
  });
  labels.insert_or_assign(platform_label_key(), std::string(kPlatformLabelValue));
  return labels;
}

namespace {
// 1 << 20 is 1,048,576 bytes, and the limit holds for each file on its own.
constexpr std::uint64_t kMaxPemFileBytes = 1 << 20;
}  // namespace

HostResult<std::optional<TlsMaterial>> read_tls_material(const HostConfig& config) {
  // A set with one of the paths missing counts as no TLS material, not as an error: the caller
  // gets a success that holds an empty optional.
  if (!config.enable_tls || !config.tls_ca_path || !config.tls_cert_path || !config.tls_key_path) {
    return std::optional<TlsMaterial>();
  }
  // Holds references into `config` and `material`, so each file's bytes land straight in their
  // field. `material` must therefore stay in place until the loop is done; it is moved out only at
  // the return.
  struct Source {
    const std::filesystem::path& path;
    std::string_view what;
    std::vector<std::uint8_t>& into;
  };
  TlsMaterial material;
  const Source sources[] = {
      {*config.tls_ca_path, "CA cert", material.ca_cert},
      {*config.tls_cert_path, "node cert", material.node_cert},
      {*config.tls_key_path, "node key", material.node_key},
  };
  for (const Source& source : sources) {
    // Operator-given paths: links are followed, but a FIFO or a huge file is refused.
    auto bytes = core::read_file_bounded<std::vector<std::uint8_t>>(source.path, kMaxPemFileBytes,
                                                                     core::FollowLinks::Yes);
    if (!bytes) {
      return std::unexpected(HostError::operation_failed(fmt::format(
          "Failed to read {} from {}: {}", source.what, source.path.native(), bytes.error().reason())));
    }
    source.into = std::move(*bytes);
  }
  KYR_LOG_INFO(kStartupTarget, fmt::format("Loaded TLS certificates from disk: ca={}, cert={}, key={}",
                                           config.tls_ca_path->native(), config.tls_cert_path->native(),
                                           config.tls_key_path->native()));
  return std::optional<TlsMaterial>(std::move(material));
}

}  // namespace kyr::host
