#pragma once
// The printed forms of the cluster verbs (`kyr cluster`, `node`, `labels`, `caps`,
// `policy`): aligned tables and "name: value" lines from the host's replies. Members
// of the wrong kind print as "-", never fail.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyr::cli {

// `kyr cluster status`: the nodeStatus, clusterInfo and clusterHealth replies.
[[nodiscard]] std::string format_cluster_status(const nlohmann::json& node_status, const nlohmann::json& cluster_info,
                                                const nlohmann::json& cluster_health);

// A clusterValidate reply; whether it found an error is `validation_failed`.
[[nodiscard]] std::string format_cluster_validation(const nlohmann::json& reply);
[[nodiscard]] bool validation_failed(const nlohmann::json& reply);

// A clusterMetrics reply: each group's counters, then the time of the snapshot.
[[nodiscard]] std::string format_cluster_metrics(const nlohmann::json& reply);

// A getNodeLabels, setNodeLabels or removeNodeLabels reply.
[[nodiscard]] std::string format_node_labels(const nlohmann::json& reply);

// A capabilityList reply for `module`: one row per capability named anywhere in it.
[[nodiscard]] std::string format_capabilities(std::string_view module, const nlohmann::json& reply);

// A queryTrustPolicies reply, one policy object, a queryTrustAuditLog reply.
[[nodiscard]] std::string format_trust_policies(const nlohmann::json& reply);
[[nodiscard]] std::string format_trust_policy(const nlohmann::json& policy);
[[nodiscard]] std::string format_trust_audit(const nlohmann::json& reply);

// Unix seconds (or milliseconds) as RFC 3339 UTC; out of the clock's range as the number.
[[nodiscard]] std::string format_unix_seconds(std::int64_t seconds);
[[nodiscard]] std::string format_unix_millis(std::int64_t millis);

// The leader a not-leader refusal names: "node-2" from "... not leader (leader: node-2)",
// "unknown" when the refusing node knows none. None for any other text.
[[nodiscard]] std::optional<std::string> leader_in_refusal(std::string_view refusal);

// Whether a refusal says that the node is not the leader, with or without naming it.
[[nodiscard]] bool is_not_leader_refusal(std::string_view refusal);

}  // namespace kyr::cli
