#pragma once
// What remote delivery and the retry loop share: the one-message send to a node
// under a time limit, and how its answer reads.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message_bus/mesh_router.hpp"
#include "core/types/subscription_metadata.hpp"

namespace kyr::core {

// Number of different nodes the list names.
std::size_t distinct_nodes(const std::vector<SubscriptionMetadata>& subscribers);

// An EventPublication with a fresh correlation id (hyphenated version 4 UUID).
mesh::EventPublication event_publication(std::shared_ptr<const std::vector<std::uint8_t>> payload);

// The node's answer, or nothing when `limit` expired first; the send is then abandoned.
boost::asio::awaitable<std::optional<mesh::TransportResult<mesh::MeshMessage>>> send_within(
    std::shared_ptr<mesh::MeshTransport> transport, std::string target_node, mesh::MeshMessage message,
    std::chrono::milliseconds limit);

// True only for the event-publication reply with its success flag set.
[[nodiscard]] bool confirms_delivery(const mesh::TransportResult<mesh::MeshMessage>& answer);

}  // namespace kyr::core
