/*
 * Turns the mesh system messages into Cap'n Proto bytes and back, and wraps the bytes for the
 * transport. On the way out, the result of an encode function goes to the matching message
 * function, which adds the topic, a fresh correlation id and a level. On the way in, the readers
 * share read_payload, which checks the framing and turns Cap'n Proto exceptions into error text,
 * and copy fields out with read_text and read_labels. Unreadable names or addresses refuse the
 * message; unreadable labels are dropped.
 */
#include "core/mesh/cluster/system_messages.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <cstring>
#include <vector>

#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/mesh/transport/wire_reading.hpp"
#include "schema/mesh_system.capnp.h"

namespace kyr::core::mesh {

namespace {

namespace sys = schema::mesh_system;

constexpr std::string_view kJoinRequest = "join request";
constexpr std::string_view kPeerUpdateName = "peer update";
constexpr std::string_view kLabelUpdateName = "label update";

// Sent as the message's level: joins and peer updates use the first, label updates the second,
// join replies the third.
constexpr std::uint8_t kRequestClass = 3;
constexpr std::uint8_t kLabelClass = 2;
constexpr std::uint8_t kReplyClass = 2;

using Failure = std::unexpected<std::string>;

Failure invalid_payload(std::string_view what, std::string_view why) {
  return Failure(fmt::format("Invalid {} payload: {}", what, why));
}

// A text field: a null or absent pointer is the empty text; one that is no text is
// "Missing", one that is no UTF-8 "Invalid".
template <class Get>
std::expected<std::string, std::string> read_text(Get&& get, std::string_view field, std::string_view what) {
  capnp::Text::Reader text;
  try {
    // The accessor runs inside the try because it throws when the pointer holds something other
    // than text.
    text = get();
  } catch (const kj::Exception& e) {
    return Failure(fmt::format("Missing {} in {}: {}", field, what, e.getDescription().cStr()));
  }
  const std::string_view view(text.begin(), text.size());
  if (auto error = utf8_error_text(view)) return Failure(fmt::format("Invalid {} in {}: {}", field, what, *error));
  // The view points into the message buffer, so the text is copied out before read_payload
  // releases it.
  return std::string(view);
}

// The labels under pointer `slot`, or none when that is no struct list. Every entry we
// write takes at least two words, so a list longer than the message is one of empty
// elements meant to make us loop; it reads as none too.
NodeLabelMap read_labels(capnp::AnyStruct::Reader root, unsigned slot, std::size_t message_words) {
  NodeLabelMap labels;
  try {
    const auto pointers = root.getPointerSection();
    // slot counts the struct's pointers from 0 and must follow the schema's layout. A struct with
    // only 2 pointers has nothing at slot 2 and yields no labels.
    if (pointers.size() <= slot) return labels;
    const auto pointer = pointers[slot];
    if (pointer.getPointerType() != capnp::PointerType::LIST) return labels;
    // A byte or pointer list would read as a list of structs without pointers.
    if (pointer.getAs<capnp::AnyList>().getElementSize() != capnp::ElementSize::INLINE_COMPOSITE) return labels;
    const auto entries = pointer.getAs<capnp::List<sys::LabelEntry>>();
    // For example, a 10-word message that claims 5000 entries gives an empty map.
    if (entries.size() > message_words) return labels;
    for (const auto entry : entries) {
      // A bad entry is skipped by itself, whereas the outer catch covers the list as a whole and
      // drops what was gathered.
      try {
        const auto key = entry.getKey();
        const auto value = entry.getValue();
        const std::string_view k(key.begin(), key.size());
        const std::string_view v(value.begin(), value.size());
        if (!is_valid_utf8(k) || !is_valid_utf8(v)) continue;
        // When a key occurs twice, the later entry wins.
        labels.insert_or_assign(std::string(k), std::string(v));
      } catch (const kj::Exception&) {
        continue;
      }
    }
  } catch (const kj::Exception&) {
    return NodeLabelMap{};
  }
  return labels;
}

// Opens `payload` as exactly one message with the reader's default limits and hands its
// root (and the message's size in words) to `fn`, which reads its fields.
template <class Root, class Out, class Fn>
std::expected<Out, std::string> read_payload(std::span<const std::uint8_t> payload, std::string_view what, Fn&& fn) {
  if (payload.empty()) return invalid_payload(what, "message is empty");
  // A word is 8 bytes: 24 bytes make 3 words, while 20 leave a remainder of 4 and are refused.
  if (payload.size() % sizeof(capnp::word) != 0) {
    return invalid_payload(what, fmt::format("{} bytes is not a whole number of words", payload.size()));
  }
  // Copied: the payload's bytes need not be word-aligned.
  std::vector<capnp::word> words(payload.size() / sizeof(capnp::word));
  std::memcpy(words.data(), payload.data(), payload.size());
  const kj::ArrayPtr<const capnp::word> array(words.data(), words.size());
  // Pointers may nest deeply or lead to the same data many times, so the limits cap the depth and
  // the words visited, which the payload's size alone does not bound.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = wire::kDefaultTraversalWords;
  options.nestingLimit = wire::kNestingLimit;
  try {
    capnp::FlatArrayMessageReader reader(array, options);
    // getEnd is where the message stops by its own segment table; without this check trailing
    // bytes would go unnoticed.
    if (reader.getEnd() != array.end()) return invalid_payload(what, "bytes after the end of the message");
    const auto root = reader.getRoot<capnp::AnyStruct>();
    // The reader and its words are gone after the return, so fn must hand back owned copies. It
    // gets the same struct twice: typed for the fields, untyped for read_labels to inspect the raw
    // pointers.
    return fn(root.as<Root>(), root, array.size());
  } catch (const kj::Exception& e) {
    return invalid_payload(what, e.getDescription().cStr());
  } catch (const std::bad_alloc&) {
    return invalid_payload(what, "out of memory");
  }
}

MeshMessage system_request(std::string_view name, std::string correlation_id, Bytes payload, std::uint8_t level) {
  return ServiceRequest{.service = std::string(name),
                        .correlation_id = std::move(correlation_id),
                        .message = ServiceMessage{.topic = std::string(name), .payload = std::move(payload), .level = level}};
}

// list must have been initialised with exactly labels.size() elements: fewer would be indexed past
// the end, more would leave blank entries.
template <class ListBuilder>
void write_labels(ListBuilder list, const NodeLabelMap& labels) {
  unsigned i = 0;
  for (const auto& [key, value] : labels) {
    auto entry = list[i++];
    entry.setKey(wire::text(key));
    entry.setValue(wire::text(value));
  }
}

}  // namespace

TransportResult<Bytes> encode_cluster_join_request(const ClusterJoinRequest& request) {
  return wire::write_root<sys::ClusterJoinRequest>([&](auto root) {
    root.setNodeId(wire::text(request.node_id));
    root.setAddress(wire::text(request.address));
  });
}

TransportResult<Bytes> encode_cluster_join_response(const ClusterJoinResponse& response) {
  return wire::write_root<sys::ClusterJoinResponse>([&](auto root) {
    root.setSuccess(response.success);
    root.setMessage(wire::text(response.message));
  });
}

TransportResult<Bytes> encode_peer_update(const PeerUpdate& update) {
  return wire::write_root<sys::PeerUpdate>([&](auto root) {
    root.setRaftId(update.raft_id);
    root.setNodeId(wire::text(update.node_id));
    root.setAddress(wire::text(update.address));
    // Without labels the pointer stays null, while encode_label_update writes an empty list;
    // read_labels gives an empty map for both.
    if (!update.labels.empty()) write_labels(root.initLabels(static_cast<unsigned>(update.labels.size())), update.labels);
  });
}

TransportResult<Bytes> encode_label_update(const LabelUpdate& update) {
  return wire::write_root<sys::LabelUpdate>([&](auto root) {
    root.setNodeId(wire::text(update.node_id));
    write_labels(root.initLabels(static_cast<unsigned>(update.labels.size())), update.labels);
  });
}

// The first field that fails decides the error, so a request with both texts bad reports node_id.
std::expected<ClusterJoinRequest, std::string> read_cluster_join_request(std::span<const std::uint8_t> payload) {
  return read_payload<sys::ClusterJoinRequest, ClusterJoinRequest>(
      payload, kJoinRequest,
      [](sys::ClusterJoinRequest::Reader r, capnp::AnyStruct::Reader,
         std::size_t) -> std::expected<ClusterJoinRequest, std::string> {
        auto node_id = read_text([&] { return r.getNodeId(); }, "node_id", kJoinRequest);
        if (!node_id) return Failure(std::move(node_id.error()));
        auto address = read_text([&] { return r.getAddress(); }, "address", kJoinRequest);
        if (!address) return Failure(std::move(address.error()));
        return ClusterJoinRequest{std::move(*node_id), std::move(*address)};
      });
}

// An unreadable label list leaves the labels empty and the update stands, while a bad node_id or
// address refuses it.
std::expected<PeerUpdate, std::string> read_peer_update(std::span<const std::uint8_t> payload) {
  return read_payload<sys::PeerUpdate, PeerUpdate>(
      payload, kPeerUpdateName,
      [](sys::PeerUpdate::Reader r, capnp::AnyStruct::Reader any,
         std::size_t words) -> std::expected<PeerUpdate, std::string> {
        auto node_id = read_text([&] { return r.getNodeId(); }, "node_id", kPeerUpdateName);
        if (!node_id) return Failure(std::move(node_id.error()));
        auto address = read_text([&] { return r.getAddress(); }, "address", kPeerUpdateName);
        if (!address) return Failure(std::move(address.error()));
        // A data section shorter than the field reads as 0.
        return PeerUpdate{r.getRaftId(), std::move(*node_id), std::move(*address), read_labels(any, 2, words)};
      });
}

// node_id is returned as claimed; handle_label_update compares it with the sender.
std::expected<LabelUpdate, std::string> read_label_update(std::span<const std::uint8_t> payload) {
  return read_payload<sys::LabelUpdate, LabelUpdate>(
      payload, kLabelUpdateName,
      [](sys::LabelUpdate::Reader r, capnp::AnyStruct::Reader any,
         std::size_t words) -> std::expected<LabelUpdate, std::string> {
        auto node_id = read_text([&] { return r.getNodeId(); }, "node_id", kLabelUpdateName);
        if (!node_id) return Failure(std::move(node_id.error()));
        return LabelUpdate{std::move(*node_id), read_labels(any, 1, words)};
      });
}

// For sender "edge-1" the correlation id is "join-edge-1-" and a new random UUID, which keeps
// repeated joins of one node apart.
MeshMessage cluster_join_message(std::string_view sender_node_id, Bytes payload) {
  return system_request(kClusterJoinMessage, fmt::format("join-{}-{}", sender_node_id, Uuid::new_v4().to_string()),
                        std::move(payload), kRequestClass);
}

MeshMessage peer_update_message(Bytes payload) {
  return system_request(kPeerUpdateMessage, "peer-update-" + Uuid::new_v4().to_string(), std::move(payload),
                        kRequestClass);
}

MeshMessage label_update_message(Bytes payload) {
  return system_request(kLabelUpdateMessage, "label-update-" + Uuid::new_v4().to_string(), std::move(payload),
                        kLabelClass);
}

// Only success is encoded here: handle_cluster_join reports a refusal as its result's error text,
// not as a response with success false.
std::expected<ServiceResult, std::string> cluster_join_reply() {
  auto payload = encode_cluster_join_response(ClusterJoinResponse{true, {}});
  if (!payload) return Failure("Failed to serialize join response: " + payload.error().to_string());
  return ServiceResult{ServiceResult::Reply{ServiceMessage{
      .topic = std::string(kClusterJoinResponseTopic), .payload = std::move(*payload), .level = kReplyClass}}};
}

// Failure can show in three places: the transport's own error, a RemoteError as the answer, or an
// Error inside the service response. Anything else gives nullopt, and a reply's payload is not
// opened.
std::optional<std::string> system_message_failure(const TransportResult<MeshMessage>& answer) {
  if (!answer) return answer.error().to_string();
  if (const auto* remote = std::get_if<RemoteError>(&*answer)) return remote->message;
  if (const auto* response = std::get_if<ServiceResponse>(&*answer)) {
    if (const auto* error = std::get_if<ServiceResult::Error>(&response->result.value)) return error->message;
  }
  return std::nullopt;
}

}  // namespace kyr::core::mesh
