/*
 * Opens a node's Raft log and state machine as one blocking-pool job and hands the pair to a
 * coroutine. The constructor starts the job at once, and opened() waits for its result. Failures
 * at either stage reach the caller as storage-kind mesh errors.
 */
#include "core/mesh/cluster/engine_storage.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/state_machine.hpp"

namespace kyr::core::mesh {

namespace {

// The log and the state machine share one connection to the node's database: a commit
// by one of two connections made the other read its pages again.
ResultOf<EngineStorage, MeshError> open_engine_storage(const std::filesystem::path& path,
                                                       const security::ValueKey& key,
                                                       const boost::asio::any_io_executor& loop) {
  auto log = LogStorage::open({.path = path, .key = key, .leader_of = {}, .clock = {}}, loop);
  if (!log) return fail(MeshError::storage(log.error()));
  // The log must open first, because the state machine takes over its connection; if this step
  // fails, returning destroys the log too.
  auto sm = KyrStateMachine::open_shared((*log)->connection(), path, key);
  if (!sm) return fail(MeshError::storage(sm.error().to_string()));
  (*sm)->use_checkpointer((*log)->checkpointer());
  return EngineStorage(std::move(*log), std::move(*sm));
}

}  // namespace

// The job's initializer reads loop_, so loop_ has to be constructed before job_.
EngineStorageOpening::EngineStorageOpening(BlockingPool& pool, std::filesystem::path database,
                                           security::ValueKey key)
    : loop_(std::make_unique<boost::asio::io_context>(1)),
      job_(start_blocking(pool, [path = std::move(database), key, ex = boost::asio::any_io_executor(
                                                                           loop_->get_executor())] {
        return open_engine_storage(path, key, ex);
      })) {}

// Defined here, where LogStorage and KyrStateMachine are complete types; the header only
// forward-declares them.
EngineStorageOpening::~EngineStorageOpening() = default;

boost::asio::awaitable<ResultOf<EngineStorage, MeshError>> EngineStorageOpening::opened() {
  auto opened = co_await job_.get();
  // This catches a failure of the job itself; an error from open_engine_storage sits inside
  // *opened and is returned unchanged.
  if (!opened) {
    co_return fail(MeshError::storage(fmt::format("Failed to open the Raft log: {}", opened.error().to_string())));
  }
  co_return std::move(*opened);
}

}  // namespace kyr::core::mesh
