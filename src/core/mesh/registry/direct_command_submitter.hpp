#pragma once
// Command submission on a node without Raft: the state machine's whole command
// application (effects, audit row, request id) in its one transaction, then this node's
// view takes the change. Applies run one at a time on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "core/async/blocking_pool.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/command_submitter.hpp"
#include "core/mesh/registry/submit_support.hpp"

namespace kyr::core::mesh::registry {

class DirectCommandSubmitter final : public CommandSubmitter {
 public:
  struct Options {
    std::shared_ptr<KyrStateMachine> state_machine;
    BlockingPool* blocking = nullptr;  // lives as long as this
    SubmitClock clock = SubmitClock::steady();
    // Returns once this node's view has applied the entry at the index.
    std::function<boost::asio::awaitable<void>(std::uint64_t index)> wait_for_view;
    std::function<void(double elapsed_ms)> record_submit_time;
    std::function<RequestId()> new_request_id;
    std::function<std::int64_t()> wall_clock_ms;  // Unix ms stamped into the entry
  };

  explicit DirectCommandSubmitter(Options options);
  // Errors: `Storage` when the database refused the transaction (nothing applied),
  // `Consensus` with the state machine's refusal text.
  boost::asio::awaitable<MeshResult<CommandResponse>> submit(KyrCommand command) override;

 private:
  Options options_;
  // The state machine applies on one thread at a time.
  std::shared_ptr<std::mutex> apply_mutex_ = std::make_shared<std::mutex>();
};

}  // namespace kyr::core::mesh::registry
