#pragma once
// The Raft engine's storage of a node: the log and the state machine on one connection to
// the node's database, opened on the blocking pool. Started as soon as the database
// exists, it runs while the node and its transport are made.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <utility>

#include "core/async/blocking_pool.hpp"
#include "core/common/result.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/security/value_encryption.hpp"

namespace kyr::core::mesh {

class LogStorage;
class KyrStateMachine;

using EngineStorage = std::pair<std::unique_ptr<LogStorage>, std::unique_ptr<KyrStateMachine>>;

class EngineStorageOpening {
 public:
  // Opens `database` with `key` on `pool`; the log posts its completions to `loop`.
  EngineStorageOpening(BlockingPool& pool, std::filesystem::path database, security::ValueKey key);
  EngineStorageOpening(const EngineStorageOpening&) = delete;
  EngineStorageOpening& operator=(const EngineStorageOpening&) = delete;
  ~EngineStorageOpening();

  // The engine's loop; taken by the engine that runs on it.
  std::unique_ptr<boost::asio::io_context> take_loop() { return std::move(loop_); }
  // Awaited once.
  boost::asio::awaitable<ResultOf<EngineStorage, MeshError>> opened();

 private:
  // Declared first: what the job opened posts to it, so it goes last.
  std::unique_ptr<boost::asio::io_context> loop_;
  BlockingFuture<ResultOf<EngineStorage, MeshError>> job_;
};

}  // namespace kyr::core::mesh
