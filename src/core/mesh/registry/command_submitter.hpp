#pragma once
// CommandSubmitter: how the distributed registry gets one `KyrCommand` applied on every
// node. On a Raft node it proposes through the leader (forwarding when this node is a
// follower, retrying with back-off, one request id for every attempt); on a node
// without Raft it applies the command directly in the state machine's transaction.
//
// `submit` returns the state machine's reply once this node has applied the entry; a
// refusal the state machine reaches deterministically is a `CommandResponse::Error`,
// not a `MeshRegistryError`. Errors: the consensus, network and leadership kinds of
// `MeshRegistryError`, and `Configuration` for a command refused before proposing.
#include <boost/asio/awaitable.hpp>

#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh::registry {

class CommandSubmitter {
 public:
  virtual ~CommandSubmitter() = default;
  virtual boost::asio::awaitable<MeshResult<CommandResponse>> submit(KyrCommand command) = 0;
};

}  // namespace kyr::core::mesh::registry
