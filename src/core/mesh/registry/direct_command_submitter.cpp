/*
 * Turns a command into a stamped envelope, applies it on a pool thread as the entry after the last
 * applied one, and resumes the coroutine with the reply. The mutex makes choosing the index and
 * applying the entry one step across concurrent submissions. Once the entry is applied, the
 * submission waits for the view, records its time and only then answers.
 */
#include "core/mesh/registry/direct_command_submitter.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh::registry {

namespace asio = boost::asio;

namespace {

struct Applied {
  std::uint64_t index = 0;
  StorageResult<CommandResponse> reply;
};

// One entry after the last applied one, on a pool thread.
Applied apply_next(std::shared_ptr<KyrStateMachine> sm, std::shared_ptr<std::mutex> mutex,
                   std::vector<std::uint8_t> envelope) {
  std::lock_guard lock(*mutex);
  // Read under the same lock as the apply: after entry 41, two submissions could otherwise both
  // take 42, and the second would be skipped as already applied yet answered with Success.
  const auto index = sm->applied_index() + 1;
  return Applied{index, sm->apply(index, envelope)};
}

}  // namespace

DirectCommandSubmitter::DirectCommandSubmitter(Options options) : options_(std::move(options)) {
  if (!options_.new_request_id) options_.new_request_id = random_request_id;
  if (!options_.wall_clock_ms) {
    options_.wall_clock_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

asio::awaitable<MeshResult<CommandResponse>> DirectCommandSubmitter::submit(KyrCommand command) {
  const auto started = options_.clock.now();
  CommandEnvelope envelope;
  envelope.proposed_at_ms = options_.wall_clock_ms();
  envelope.request_id = options_.new_request_id();
  envelope.command = std::move(command);
  auto bytes = encode_command_envelope(envelope);
  if (!bytes) co_return std::unexpected(MeshRegistryError::configuration(bytes.error().to_string()));
  auto applied = co_await run_blocking(*options_.blocking, &apply_next, options_.state_machine, apply_mutex_,
                                       std::move(*bytes));
  if (!applied) {
    co_return std::unexpected(MeshRegistryError::storage(fmt::format("Task join error: {}", applied.error().to_string())));
  }
  if (!applied->reply) co_return std::unexpected(MeshRegistryError::storage(applied->reply.error().to_string()));
  // A refused entry gets here too: the refusal sits inside the reply, and the entry still used up
  // its index.
  if (options_.wait_for_view) co_await options_.wait_for_view(applied->index);
  const double elapsed = std::chrono::duration<double, std::milli>(options_.clock.now() - started).count();
  if (options_.record_submit_time) options_.record_submit_time(elapsed);
  co_return reply_result(std::move(*applied->reply));
}

}  // namespace kyr::core::mesh::registry
