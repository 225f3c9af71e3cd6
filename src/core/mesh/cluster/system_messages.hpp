#pragma once
// The mesh system messages: a node asking to join (`__cluster_join`, answered by
// `__cluster_join_response`), the leader announcing a node (`__peer_update`) and a node
// announcing its labels (`__label_update`). Each travels as a ServiceRequest whose
// service and topic are the message name, with a payload of schema/mesh_system.capnp.
//
// The readers take any byte string (the payload comes from a peer): they never throw,
// allocate only what the message's own size bounds, and fail with the texts the
// handlers answer with.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/mesh/transport/mesh_message.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kClusterJoinMessage = "__cluster_join";
inline constexpr std::string_view kClusterJoinResponseTopic = "__cluster_join_response";
inline constexpr std::string_view kPeerUpdateMessage = "__peer_update";
inline constexpr std::string_view kLabelUpdateMessage = "__label_update";
// How long a joining node waits for the answer to one join request.
inline constexpr std::chrono::seconds kClusterJoinTimeout{30};

using NodeLabelMap = std::map<std::string, std::string>;

struct ClusterJoinRequest {
  std::string node_id;
  std::string address;
  bool operator==(const ClusterJoinRequest&) const = default;
};

struct ClusterJoinResponse {
  bool success = true;
  std::string message;
  bool operator==(const ClusterJoinResponse&) const = default;
};

struct PeerUpdate {
  std::uint64_t raft_id = 0;
  std::string node_id;
  std::string address;
  NodeLabelMap labels;  // written only when not empty (the labels pointer stays null)
  bool operator==(const PeerUpdate&) const = default;
};

struct LabelUpdate {
  std::string node_id;
  NodeLabelMap labels;
  bool operator==(const LabelUpdate&) const = default;
};

// Writers: one unpacked stream-form message. Errors: Serialization with the library's text.
[[nodiscard]] TransportResult<Bytes> encode_cluster_join_request(const ClusterJoinRequest& request);
[[nodiscard]] TransportResult<Bytes> encode_cluster_join_response(const ClusterJoinResponse& response);
[[nodiscard]] TransportResult<Bytes> encode_peer_update(const PeerUpdate& update);
[[nodiscard]] TransportResult<Bytes> encode_label_update(const LabelUpdate& update);

// Readers. Failures: "Invalid {join request|peer update|label update} payload: {}",
// "Missing {node_id|address} in {...}: {}" (a pointer that is no text),
// "Invalid {node_id|address} in {...}: {}" (not UTF-8). A null or absent text reads as
// empty; labels that are no struct list read as none, and a label whose key or value
// cannot be read is dropped; a later label replaces an earlier one of the same key.
[[nodiscard]] std::expected<ClusterJoinRequest, std::string> read_cluster_join_request(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<PeerUpdate, std::string> read_peer_update(std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<LabelUpdate, std::string> read_label_update(std::span<const std::uint8_t> payload);

// The requests as sent: service and topic the message name, a fresh version-4 UUID in
// each correlation id ("join-{sender}-{uuid}", "peer-update-{uuid}",
// "label-update-{uuid}"), class byte 3, 3 and 2.
[[nodiscard]] MeshMessage cluster_join_message(std::string_view sender_node_id, Bytes payload);
[[nodiscard]] MeshMessage peer_update_message(Bytes payload);
[[nodiscard]] MeshMessage label_update_message(Bytes payload);

// The answer to an admitted join: topic "__cluster_join_response", class byte 2, a
// response with `success` and an empty message; "Failed to serialize join response: {}"
// when it cannot be written.
[[nodiscard]] std::expected<ServiceResult, std::string> cluster_join_reply();
// What went wrong with one sent system message: the transport's text, or the text the
// receiver refused it with; none when it was answered.
[[nodiscard]] std::optional<std::string> system_message_failure(const TransportResult<MeshMessage>& answer);

// The answer to a handled peer or label update: no payload.
[[nodiscard]] inline ServiceResult system_message_ack() { return ServiceResult{ServiceResult::None{}}; }

}  // namespace kyr::core::mesh
