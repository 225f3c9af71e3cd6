#pragma once
// What one shard's worker owes each destination module: the messages waiting behind the
// module's full handler channel, in queue order, and the count of messages the module
// still holds up (waiting for room, or requests waiting for their answer). A stuck module
// fills its own lane and is refused past kModuleInFlight; the worker itself never waits
// on a module, so the other modules of the shard are served meanwhile.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/async/ring_queue.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/message_bus/shard_queue.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::message_bus {

// Messages one module may hold up on its shard at once; past it the next is refused.
inline constexpr std::size_t kModuleInFlight = 1024;

// The worker's end of one delivery's answer channel (the handler holds the other).
using AnswerReceiver = BoundedReceiver<Response>;

// One delivery not yet handed to the module's handler channel.
struct PendingDelivery {
  HandlerEnvelope envelope;
  HandlerSender channel;
  std::uint64_t generation = 0;               // of the handler registration used
  std::optional<ReplySender> reply;           // the requester's, for a request
  std::optional<AnswerReceiver> answers;      // the handler's answer, for a request
  std::chrono::steady_clock::time_point give_up_at;  // of the wait for room
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the sender's, kept for a forward
};

// A module id with its std::hash, for a lane looked up where the hash is known already.
struct HashedModuleId {
  const ModuleId& id;
  std::size_t hash;
};

// Shared by a shard's worker and the tasks it starts; every call is short and takes one
// mutex, never across a wait.
class ModuleLanes {
 public:
  enum class Turn {
    Deliver,     // nothing ahead of it: hand it over now
    Queued,      // now owned by the lane, behind earlier messages
    StartDrain,  // owned by the lane, and the caller starts the lane's drain task
    Refused,     // the module holds kModuleInFlight messages already
  };

  // Before a delivery. A request that may go ahead takes one of the module's slots.
  Turn before_delivery(HashedModuleId module, PendingDelivery& delivery);
  // Whether before_delivery would let a one-way message to `module` go now: nothing of
  // the module waits in its lane. Only a holder of the shard's token starts a lane's
  // drain, so for that holder the answer stays true until it queues something itself.
  // The caller holds the token.
  [[nodiscard]] bool one_way_may_go(const ModuleId& module) const;
  // The handler channel was full: queue the delivery. `slot_taken` for a request that
  // took its slot in before_delivery.
  Turn hold(const ModuleId& module, PendingDelivery& delivery, bool slot_taken);
  // The drain task's next delivery; nothing when the lane is empty, which ends the drain.
  std::optional<PendingDelivery> next(const ModuleId& module);
  // Gives back the slot of a queued one-way message once handed over or dropped, or of a
  // request once its answer was passed on or given up.
  void release(const ModuleId& module);
  void release(HashedModuleId module);

  // Registers an answer wait so that stop() can end it; the number is for forget().
  std::uint64_t track(const AnswerReceiver& answers);
  void forget(std::uint64_t ticket);
  // forget(ticket), then release(module), under one lock: an answer wait's end.
  void forget_and_release(std::uint64_t ticket, HashedModuleId module);
  // Ends every tracked answer wait (as if the handler had dropped its reply sender).
  void stop();

  // Tasks started for the shard and not yet ended.
  void task_started();
  void task_ended();
  [[nodiscard]] std::size_t live_tasks() const;

  // Modules with a lane (something queued or outstanding).
  [[nodiscard]] std::size_t lanes() const;

 private:
  struct Lane {
    RingQueue<PendingDelivery> waiting;
    std::size_t outstanding = 0;  // queued here, or requests awaiting their answer
    bool draining = false;        // a drain task owns the head of the lane
    [[nodiscard]] bool idle() const;
  };
  // Idle lanes kept for reuse while the shard has at most this many.
  static constexpr std::size_t kIdleLanesKept = 64;
  // Lanes are found by a module id or by one with its hash.
  struct LaneHash {
    using is_transparent = void;
    std::size_t operator()(const ModuleId& id) const noexcept { return std::hash<ModuleId>{}(id); }
    std::size_t operator()(const HashedModuleId& key) const noexcept { return key.hash; }
  };
  struct LaneEqual {
    using is_transparent = void;
    bool operator()(const ModuleId& a, const ModuleId& b) const { return a == b; }
    bool operator()(const HashedModuleId& a, const ModuleId& b) const { return a.id == b; }
    bool operator()(const ModuleId& a, const HashedModuleId& b) const { return a == b.id; }
  };
  using LaneMap = std::unordered_map<ModuleId, Lane, LaneHash, LaneEqual>;
  void drop_if_idle(LaneMap::iterator it);
  void release_locked(HashedModuleId module);
  void forget_locked(std::uint64_t ticket, std::optional<AnswerReceiver>& released);

  mutable std::mutex mutex_;
  LaneMap lanes_;
  // Lanes whose `draining` is set; changed under `mutex_`.
  std::atomic<std::size_t> draining_lanes_{0};
  // Tracked answer waits in reused slots (a request makes no table entry of its own); a
  // ticket names the slot in its low half and the slot's use in its high half.
  struct Wait {
    std::uint64_t ticket = 0;
    std::optional<AnswerReceiver> answers;
  };
  std::vector<Wait> waits_;
  std::vector<std::uint32_t> free_waits_;
  std::uint64_t next_use_ = 1;  // a ticket of 0 stands for an untracked wait
  std::size_t live_tasks_ = 0;
  bool stopped_ = false;
};

}  // namespace kyr::core::message_bus
