#pragma once
// Bodies of the mesh frames: one Cap'n Proto message in stream form per request and per
// reply (layouts in schema/mesh.capnp and schema/bundle_rpc.capnp). Readers treat every
// body as hostile: the segment table must match the length exactly, the reader limits
// bound the traversal, texts must be UTF-8, and fields beyond a shorter struct read as
// their defaults.
//
// Errors: a body that is not a message, or a field that cannot be read, gives
// InvalidMessageFormat. Texts that are not UTF-8 give InvalidMessageFormat on the
// receiving side, except in a service request and in every reply a sender decodes, where
// they give Serialization "Invalid UTF-8: {}".
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/mesh/transport/bundle_messages.hpp"
#include "core/mesh/transport/mesh_message.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace capnp {
class MessageBuilder;
}

namespace kyr::core::mesh {

// Receive limits of a request body by its type byte.
[[nodiscard]] constexpr std::uint64_t request_size_limit(std::uint8_t type, std::uint64_t max_message_size,
                                                         std::uint64_t max_large_message_size) {
  return type == 4 || type == 10 ? max_large_message_size : max_message_size;
}

// Replies a sender accepts: a bundle of 100 MiB with its framing for kind 10, the large
// message limit for every other kind.
inline constexpr std::uint64_t kBundleFetchReplyLimit = 105'906'176;
[[nodiscard]] constexpr std::uint64_t reply_size_limit(std::uint8_t type, std::uint64_t max_large_message_size) {
  return type == 10 ? kBundleFetchReplyLimit : max_large_message_size;
}

// The root data word every service request carries.
inline constexpr std::uint64_t kServiceRequestTimeoutMs = 30000;

// Stream form of a whole message; Serialization "Cap'n Proto error: {}" if it cannot be.
[[nodiscard]] TransportResult<Bytes> serialize_message(capnp::MessageBuilder& message);

// A body on its way out, in stream form. Most are serialised bytes; a service request or
// reply is kept as its built message, whose segments are written where they lie, with a
// large payload referenced in place rather than copied into the message.
class OutgoingBody {
 public:
  // Every encoder's bytes.
  OutgoingBody(Bytes bytes);  // NOLINT(google-explicit-constructor)
  // Moves keep `view_` pointing into the same heap buffer; a copy would not.
  OutgoingBody(OutgoingBody&&) noexcept = default;
  OutgoingBody& operator=(OutgoingBody&&) noexcept = default;
  OutgoingBody(const OutgoingBody&) = delete;
  OutgoingBody& operator=(const OutgoingBody&) = delete;
  // Bytes the caller keeps alive while this lives.
  [[nodiscard]] static OutgoingBody view(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::size_t size() const;
  // The stream form in order; valid while this lives.
  using Pieces = boost::container::small_vector<std::span<const std::uint8_t>, 4>;
  [[nodiscard]] Pieces pieces() const;
  // Copies the whole stream form onto the end of `out`.
  void append_to(std::vector<std::uint8_t>& out) const;

  struct Built;
  explicit OutgoingBody(std::shared_ptr<const Built> built);

 private:
  Bytes bytes_;
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const Built> built_;
};

// Payloads from this size up are referenced rather than copied, when they start on a word
// and end on one (otherwise the bytes up to the next word boundary would be sent too).
inline constexpr std::size_t kReferencedPayloadMin = 16 * 1024;

// The same bodies as encode_service_request and encode_service_reply. The request's
// payload is referenced: `request` must outlive the body. The reply keeps its result.
[[nodiscard]] TransportResult<OutgoingBody> encode_service_request_body(const ServiceRequest& request);
[[nodiscard]] TransportResult<OutgoingBody> encode_service_reply_body(const std::string& correlation_id,
                                                                      ServiceResult result);

// Requests (senders) and their readers (receiving dispatch).
[[nodiscard]] TransportResult<Bytes> encode_append_entries(const AppendEntriesRequest& request);
[[nodiscard]] TransportResult<AppendEntriesRequest> decode_append_entries(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_request_vote(const VoteRequest& request);
[[nodiscard]] TransportResult<VoteRequest> decode_request_vote(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_install_snapshot(const InstallSnapshotRequest& request);
// The receiving side reads only the term (0 without a data section) and the leader id.
struct InstallSnapshotHead {
  std::uint64_t term = 0;
  std::string leader_id;
};
[[nodiscard]] TransportResult<InstallSnapshotHead> decode_install_snapshot(std::span<const std::uint8_t> body);
// The term and sender of any Raft request (kinds 2, 3, 4), read without its body's lists
// and blobs, so that a request can be refused before it is decoded.
[[nodiscard]] TransportResult<InstallSnapshotHead> decode_raft_head(std::span<const std::uint8_t> body);
// The whole request, snapshot bytes included.
[[nodiscard]] TransportResult<InstallSnapshotRequest> decode_install_snapshot_request(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_forwarded_registration(const ForwardedRegistration& request);
[[nodiscard]] TransportResult<ForwardedRegistration> decode_forwarded_registration(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_service_request(const ServiceRequest& request);
[[nodiscard]] TransportResult<ServiceRequest> decode_service_request(std::span<const std::uint8_t> body);
// Copies the envelope's fields out of `publication.envelope` (Serialization "Failed to
// deserialize event envelope: {}" or "Invalid event envelope: {}" when it cannot).
[[nodiscard]] TransportResult<Bytes> encode_event_publication(const EventPublication& publication);
// The envelope comes back rebuilt as a standalone message of its own.
[[nodiscard]] TransportResult<EventPublication> decode_event_publication(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_registry_query(const RegistryQuery& request);
[[nodiscard]] TransportResult<RegistryQuery> decode_registry_query(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_registry_write(const RegistryWrite& request);
[[nodiscard]] TransportResult<RegistryWrite> decode_registry_write(std::span<const std::uint8_t> body);

// Replies (receiving dispatch) and their readers (senders).
[[nodiscard]] TransportResult<Bytes> encode_append_entries_reply(const AppendEntriesResponse& reply);
[[nodiscard]] TransportResult<AppendEntriesResponse> decode_append_entries_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_vote_reply(const VoteResponse& reply);
[[nodiscard]] TransportResult<VoteResponse> decode_vote_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_install_snapshot_reply(const InstallSnapshotResponse& reply);
[[nodiscard]] TransportResult<InstallSnapshotResponse> decode_install_snapshot_reply(
    std::span<const std::uint8_t> body);
// `message` is the handler's error text, empty when there is none.
[[nodiscard]] TransportResult<Bytes> encode_forwarded_registration_reply(const ForwardedRegistrationResult& reply);
[[nodiscard]] TransportResult<ForwardedRegistrationResult> decode_forwarded_registration_reply(
    std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_service_reply(const std::string& correlation_id,
                                                          const ServiceResult& result);
// ServiceResponse for members 0 to 4, RemoteError for member 5; InvalidMessageFormat for
// a discriminant above 5.
[[nodiscard]] TransportResult<MeshMessage> decode_service_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_event_publication_reply(const EventPublicationAck& reply);
[[nodiscard]] TransportResult<EventPublicationAck> decode_event_publication_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_registry_query_reply(const RegistryQueryResult& reply);
[[nodiscard]] TransportResult<RegistryQueryResult> decode_registry_query_reply(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_registry_write_reply(const RegistryWriteResult& reply);
[[nodiscard]] TransportResult<RegistryWriteResult> decode_registry_write_reply(std::span<const std::uint8_t> body);

// Standalone forms of the nested records, for tests and fuzzing: one message whose root
// is the struct. The errors are those of the struct readers (ModuleMetadata:
// InvalidMessageFormat; MessageTarget: Serialization "Invalid UTF-8: {}" or "Invalid
// MessageTarget union: {}").
[[nodiscard]] TransportResult<Bytes> encode_module_metadata_message(const ModuleMetadata& metadata);
[[nodiscard]] TransportResult<ModuleMetadata> decode_module_metadata_message(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_message_target_message(const MessageTarget& target);
[[nodiscard]] TransportResult<MessageTarget> decode_message_target_message(std::span<const std::uint8_t> body);
[[nodiscard]] TransportResult<Bytes> encode_service_result_message(const ServiceResult& result);
[[nodiscard]] TransportResult<ServiceResult> decode_service_result_message(std::span<const std::uint8_t> body);

}  // namespace kyr::core::mesh
