#pragma once
// Installing a snapshot into a node's state machine: everything is read and checked
// first, then one transaction replaces the replicated rows (kv_store but the node's
// own `__system__` rows, and the carried tables), values re-encrypted under this
// node's key with their expiry, and writes the applied id and membership. A snapshot
// at or below the applied id changes nothing, so no restart installs one twice.
#include <cstdint>
#include <span>

#include "core/errors/storage_error.hpp"
#include "core/mesh/raft/state_machine.hpp"

namespace kyr::core::mesh {

enum class InstallOutcome { Installed, AlreadyApplied };

// Malformed data fails with the reader's text and leaves the database unchanged.
StorageResult<InstallOutcome> install_snapshot(KyrStateMachine& sm, std::span<const std::uint8_t> data,
                                               UnixSeconds now);

}  // namespace kyr::core::mesh
