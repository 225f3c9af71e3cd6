#include "core/message_bus/module_lanes.hpp"

#include <utility>
#include <vector>

namespace kyr::core::message_bus {

ModuleLanes::Turn ModuleLanes::before_delivery(const ModuleId& module, PendingDelivery& delivery) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(module);
  const bool request = delivery.reply.has_value();
  if (it != lanes_.end() && it->second.draining) {
    // Something of this module waits already: keep the order of the queue.
    if (it->second.outstanding >= kModuleInFlight) return Turn::Refused;
    ++it->second.outstanding;
    it->second.waiting.push_back(std::move(delivery));
    return Turn::Queued;
  }
  if (!request) return Turn::Deliver;
  if (it == lanes_.end()) it = lanes_.try_emplace(module).first;
  if (it->second.outstanding >= kModuleInFlight) return Turn::Refused;
  ++it->second.outstanding;
  return Turn::Deliver;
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
  return Turn::StartDrain;
}

std::optional<PendingDelivery> ModuleLanes::next(const ModuleId& module) {
  std::optional<PendingDelivery> head;
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(module);
  if (it == lanes_.end()) return head;
  if (it->second.waiting.empty()) {
    it->second.draining = false;
    drop_if_idle(it);
    return head;
  }
  head.emplace(std::move(it->second.waiting.front()));
  it->second.waiting.pop_front();
  return head;
}

void ModuleLanes::release(const ModuleId& module) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(module);
  if (it == lanes_.end() || it->second.outstanding == 0) return;
  --it->second.outstanding;
  drop_if_idle(it);
}

bool ModuleLanes::Lane::idle() const { return outstanding == 0 && !draining && waiting.empty(); }

void ModuleLanes::drop_if_idle(std::unordered_map<ModuleId, Lane>::iterator it) {
  // The lanes of the modules a shard serves are kept while they are few, so a request
  // does not make and free its module's entry each time.
  if (it->second.idle() && lanes_.size() > kIdleLanesKept) lanes_.erase(it);
}

std::uint64_t ModuleLanes::track(const AnswerReceiver& answers) {
  {
    std::lock_guard lock(mutex_);
    const auto ticket = next_ticket_++;
    if (!stopped_) {
      waits_.emplace(ticket, answers);
      return ticket;
    }
  }
  answers.close();
  return 0;
}

void ModuleLanes::forget(std::uint64_t ticket) {
  std::optional<AnswerReceiver> released;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  auto it = waits_.find(ticket);
  if (it == waits_.end()) return;
  released.emplace(std::move(it->second));
  waits_.erase(it);
}

void ModuleLanes::stop() {
  std::unordered_map<std::uint64_t, AnswerReceiver> waits;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waits.swap(waits_);
  }
  for (const auto& [ticket, answers] : waits) answers.close();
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
