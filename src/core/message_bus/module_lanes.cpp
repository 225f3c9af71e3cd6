#include "core/message_bus/module_lanes.hpp"

#include <utility>
#include <vector>

namespace kyr::core::message_bus {

ModuleLanes::Turn ModuleLanes::before_delivery(HashedModuleId module, PendingDelivery& delivery) {
  std::lock_guard lock(mutex_);
  const bool request = delivery.reply.has_value();
  // With no lane draining, a one-way message has nothing to queue behind.
  if (!request && draining_lanes_ == 0) return Turn::Deliver;
  auto it = lanes_.find(module);
  if (it != lanes_.end() && it->second.draining) {
    // Something of this module waits already: keep the order of the queue.
    if (it->second.outstanding >= kModuleInFlight) return Turn::Refused;
    ++it->second.outstanding;
    it->second.waiting.push_back(std::move(delivery));
    return Turn::Queued;
  }
  if (!request) return Turn::Deliver;
  if (it == lanes_.end()) it = lanes_.try_emplace(module.id).first;
  if (it->second.outstanding >= kModuleInFlight) return Turn::Refused;
  ++it->second.outstanding;
  return Turn::Deliver;
}

bool ModuleLanes::one_way_may_go(const ModuleId& module) const {
  // Lanes start draining only under the shard's token, which the caller holds, so every
  // start before its turn is seen here; an end seen early only says the lane is empty.
  if (draining_lanes_.load(std::memory_order_acquire) == 0) return true;
  std::lock_guard lock(mutex_);
  if (draining_lanes_.load(std::memory_order_relaxed) == 0) return true;
  const auto it = lanes_.find(module);
  return it == lanes_.end() || !it->second.draining;
}

ModuleLanes::Turn ModuleLanes::hold(const ModuleId& module, PendingDelivery& delivery, bool slot_taken) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.try_emplace(module).first;
  auto& lane = it->second;
  if (!slot_taken) {
    if (lane.outstanding >= kModuleInFlight) {
      drop_if_idle(it);
      return Turn::Refused;
    }
    ++lane.outstanding;
  }
  lane.waiting.push_back(std::move(delivery));
  if (lane.draining) return Turn::Queued;
  lane.draining = true;
  ++draining_lanes_;
  return Turn::StartDrain;
}

std::optional<PendingDelivery> ModuleLanes::next(const ModuleId& module) {
  std::optional<PendingDelivery> head;
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(module);
  if (it == lanes_.end()) return head;
  if (it->second.waiting.empty()) {
    it->second.draining = false;
    --draining_lanes_;
    drop_if_idle(it);
    return head;
  }
  head.emplace(std::move(it->second.waiting.front()));
  it->second.waiting.pop_front();
  return head;
}

void ModuleLanes::release(const ModuleId& module) { release(HashedModuleId{module, std::hash<ModuleId>{}(module)}); }

void ModuleLanes::release(HashedModuleId module) {
  std::lock_guard lock(mutex_);
  release_locked(module);
}

void ModuleLanes::release_locked(HashedModuleId module) {
  auto it = lanes_.find(module);
  if (it == lanes_.end() || it->second.outstanding == 0) return;
  --it->second.outstanding;
  drop_if_idle(it);
}

bool ModuleLanes::Lane::idle() const { return outstanding == 0 && !draining && waiting.empty(); }

void ModuleLanes::drop_if_idle(LaneMap::iterator it) {
  // The lanes of the modules a shard serves are kept while they are few, so a request
  // does not make and free its module's entry each time.
  if (it->second.idle() && lanes_.size() > kIdleLanesKept) lanes_.erase(it);
}

std::uint64_t ModuleLanes::track(const AnswerReceiver& answers) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      std::uint32_t slot = 0;
      if (free_waits_.empty()) {
        slot = static_cast<std::uint32_t>(waits_.size());
        waits_.emplace_back();
      } else {
        slot = free_waits_.back();
        free_waits_.pop_back();
      }
      auto ticket = (next_use_++ << 32) | slot;
      // Once in 2^32 uses slot 0 would get the untracked ticket, which forget() ignores.
      if (ticket == 0) ticket = (next_use_++ << 32) | slot;
      waits_[slot].ticket = ticket;
      waits_[slot].answers.emplace(answers);
      return ticket;
    }
  }
  answers.close();
  return 0;
}

void ModuleLanes::forget(std::uint64_t ticket) {
  std::optional<AnswerReceiver> released;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  forget_locked(ticket, released);
}

void ModuleLanes::forget_and_release(std::uint64_t ticket, HashedModuleId module) {
  std::optional<AnswerReceiver> released;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  forget_locked(ticket, released);
  release_locked(module);
}

void ModuleLanes::forget_locked(std::uint64_t ticket, std::optional<AnswerReceiver>& released) {
  const auto slot = static_cast<std::uint32_t>(ticket & 0xffffffffU);
  if (ticket == 0 || slot >= waits_.size() || waits_[slot].ticket != ticket) return;
  released.swap(waits_[slot].answers);
  waits_[slot].ticket = 0;
  free_waits_.push_back(slot);
}

void ModuleLanes::stop() {
  std::vector<Wait> waits;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waits.swap(waits_);
    free_waits_.clear();
  }
  for (const auto& wait : waits) {
    if (wait.answers) wait.answers->close();
  }
}

void ModuleLanes::task_started() {
  std::lock_guard lock(mutex_);
  ++live_tasks_;
}

void ModuleLanes::task_ended() {
  std::lock_guard lock(mutex_);
  --live_tasks_;
}

std::size_t ModuleLanes::live_tasks() const {
  std::lock_guard lock(mutex_);
  return live_tasks_;
}

std::size_t ModuleLanes::lanes() const {
  std::lock_guard lock(mutex_);
  std::size_t busy = 0;
  for (const auto& [module, lane] : lanes_) busy += lane.idle() ? 0 : 1;
  return busy;
}

}  // namespace kyr::core::message_bus
