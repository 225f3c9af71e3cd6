#pragma once
// The records that travel between nodes: the application messages `send_mesh_message`
// takes and returns, the Raft requests and replies, and the registry exchanges. Their
// wire forms are in wire_format.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types/duration.hpp"
#include "core/types/message_target.hpp"
#include "core/types/module_metadata.hpp"

namespace kyr::core::mesh {

// The type byte of a request frame.
enum class MeshMessageType : std::uint8_t {
  AppendEntries = 2,
  RequestVote = 3,
  InstallSnapshot = 4,
  ForwardedRegistration = 5,
  ServiceRequest = 6,
  EventPublication = 7,
  RegistryQuery = 8,
  RegistryWrite = 9,
  BundleFetch = 10,
  BundleHas = 11,
};

[[nodiscard]] constexpr bool is_mesh_message_type(std::uint8_t code) { return code >= 2 && code <= 11; }

using Bytes = std::vector<std::uint8_t>;

// A bus message as one node hands it to another; the router converts it to and from the
// bus's own record.
struct ServiceMessage {
  std::string topic;
  Bytes payload;
  std::uint8_t level = 2;            // 1 to 4
  std::optional<Duration> timestamp;  // since the Unix epoch

  bool operator==(const ServiceMessage&) const = default;
};

// What a remote handler answered; the variant order is the wire discriminant.
struct ServiceResult {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Reply {
    ServiceMessage message;
    bool operator==(const Reply&) const = default;
  };
  struct Stream {
    std::vector<ServiceMessage> messages;
    bool operator==(const Stream&) const = default;
  };
  struct Forward {
    ServiceMessage message;
    MessageTarget target;
    bool operator==(const Forward&) const = default;
  };
  struct Deferred {
    std::string token;
    Duration delay;
    bool operator==(const Deferred&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<None, Reply, Stream, Forward, Deferred, Error>;
  Variant value = None{};

  bool operator==(const ServiceResult&) const = default;
};

// Kind 6 and what comes back for it.
struct ServiceRequest {
  std::string service;
  std::string correlation_id;
  ServiceMessage message;
  bool operator==(const ServiceRequest&) const = default;
};
// Carries results 0 to 4; a remote error arrives as RemoteError.
struct ServiceResponse {
  std::string correlation_id;
  ServiceResult result;
  bool operator==(const ServiceResponse&) const = default;
};
struct RemoteError {
  std::string message;
  bool operator==(const RemoteError&) const = default;
};

// Kind 5: a service registration forwarded to the Raft leader.
struct ForwardedRegistration {
  std::string service;
  std::string target_node;
  std::string correlation_id;
  ModuleMetadata metadata;
  bool operator==(const ForwardedRegistration&) const = default;
};
struct ForwardedRegistrationResult {
  bool success = false;
  std::string message;
  std::string correlation_id;
  bool operator==(const ForwardedRegistrationResult&) const = default;
};

// Kind 7: `envelope` is the event bus's serialised event (one stream-form message).
struct EventPublication {
  std::string correlation_id;
  std::shared_ptr<const Bytes> envelope;
  // Equal envelopes, not the same buffer.
  bool operator==(const EventPublication& other) const {
    return correlation_id == other.correlation_id &&
           (envelope == other.envelope || (envelope && other.envelope && *envelope == *other.envelope));
  }
};
struct EventPublicationAck {
  std::string correlation_id;
  bool success = false;
  std::string message;
  bool operator==(const EventPublicationAck&) const = default;
};

// Kinds 10 and 11; `request_id` stays on this node and is echoed in the result.
struct BundleFetch {
  std::string checksum;
  std::string request_id;
  bool operator==(const BundleFetch&) const = default;
};
struct BundleFetchResult {
  std::string request_id;
  std::optional<Bytes> content;
  bool operator==(const BundleFetchResult&) const = default;
};
struct BundleHas {
  std::string checksum;
  std::string request_id;
  bool operator==(const BundleHas&) const = default;
};
struct BundleHasResult {
  std::string request_id;
  bool has = false;
  bool operator==(const BundleHasResult&) const = default;
};

// Kinds 8 and 9 have senders of their own; as MeshMessages they are refused.
struct RegistryQuery {
  std::string module_id;
  std::string correlation_id;
  bool operator==(const RegistryQuery&) const = default;
};
struct RegistryQueryResult {
  bool found = false;
  std::string result;
  std::string error;
  std::string correlation_id;
  bool operator==(const RegistryQueryResult&) const = default;
};
struct RegistryWrite {
  std::string payload;
  std::string correlation_id;
  bool operator==(const RegistryWrite&) const = default;
};
struct RegistryWriteResult {
  bool success = false;
  std::string error;
  std::string correlation_id;
  bool operator==(const RegistryWriteResult&) const = default;
};

using MeshMessage =
    std::variant<ServiceRequest, ServiceResponse, RemoteError, ForwardedRegistration, ForwardedRegistrationResult,
                 EventPublication, EventPublicationAck, BundleFetch, BundleFetchResult, BundleHas, BundleHasResult,
                 RegistryQuery, RegistryQueryResult, RegistryWrite, RegistryWriteResult>;

// Raft kinds 2 to 4.
struct MeshLogEntry {
  Bytes data;
  Bytes context;
  std::uint64_t term = 0;
  std::uint64_t index = 0;
  std::uint8_t entry_type = 0;
  bool operator==(const MeshLogEntry&) const = default;
};
struct AppendEntriesRequest {
  std::string leader_id;
  std::vector<MeshLogEntry> entries;
  std::uint64_t term = 0;
  std::uint64_t prev_log_index = 0;
  std::uint64_t prev_log_term = 0;
  std::uint64_t leader_commit = 0;
  bool operator==(const AppendEntriesRequest&) const = default;
};
struct AppendEntriesResponse {
  std::uint64_t term = 0;
  std::uint64_t matched_index = 0;
  bool success = false;
  std::uint64_t rejected = 0;        // the engine's result: the index refused, 0 none
  std::uint64_t last_log_index = 0;  // the engine's result: the receiver's last index
  bool operator==(const AppendEntriesResponse&) const = default;
};
struct VoteRequest {
  std::string candidate_id;
  std::uint64_t term = 0;
  std::uint64_t last_log_index = 0;
  std::uint64_t last_log_term = 0;
  std::uint64_t last_log_leader = 0;
  bool pre_vote = false;
  bool disrupt_leader = false;
  bool operator==(const VoteRequest&) const = default;
};
struct VoteResponse {
  std::uint64_t term = 0;
  bool vote_granted = false;
  std::uint8_t pre_vote = 0;  // the engine's tribool: 0 unknown, 1 true, 2 false
  bool operator==(const VoteResponse&) const = default;
};
// A member of the snapshot's configuration.
struct RaftServer {
  std::uint64_t id = 0;
  std::string address;
  std::uint8_t role = 0;
  bool operator==(const RaftServer&) const = default;
};
struct InstallSnapshotRequest {
  std::uint64_t term = 0;
  std::string leader_id;
  std::uint64_t last_included_index = 0;
  std::uint64_t last_included_term = 0;
  Bytes data;
  std::uint64_t conf_index = 0;
  std::uint64_t offset = 0;     // of this chunk in the whole snapshot
  std::uint64_t total_len = 0;  // of the whole snapshot
  bool last = false;            // the final chunk
  std::vector<RaftServer> servers;
  bool operator==(const InstallSnapshotRequest&) const = default;
};
struct InstallSnapshotResponse {
  std::uint64_t term = 0;
  bool success = false;
  std::uint64_t rejected = 0;
  std::uint64_t last_log_index = 0;
  bool operator==(const InstallSnapshotResponse&) const = default;
};

}  // namespace kyr::core::mesh
