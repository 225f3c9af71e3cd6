/*
 * Carries encoded Raft frames between nodes in one process, in an order fixed by the seed, the
 * manual clock and the calls made. A started port registers itself with the switch; what it sends
 * is encoded and queued under a due time, and when the clock listener runs, due frames go to the
 * target port's inbox, which yields messages for the receiver. Ports refer back to the switch, so
 * the switch has to outlive each started port.
 */
#include "core/mesh/raft/switch.hpp"

#include <algorithm>

namespace kyr::core::mesh {

class SwitchPort final : public RaftNetwork {
 public:
  SwitchPort(RaftSwitch& owner, raft_id id) : owner_(owner), id_(id) {}
  ~SwitchPort() override { stop(); }

  void start(raft_id id, std::string address, Receive receive) override {
    id_ = id;
    address_ = std::move(address);
    receive_ = std::move(receive);
    owner_.attach(id_, this);
  }
  void send(const raft_message& message) override {
    if (!receive_) return;
    auto frames = encode_raft_frames(message, address_);
    if (!frames) return;
    for (const auto& frame : *frames) owner_.submit(id_, address_, message.server_id, frame);
  }
  void stop() override {
    if (!receive_) return;
    receive_ = nullptr;
    owner_.detach(id_, this);
  }
  void deliver(raft_id from, const std::string& from_address, const RaftFrame& frame) {
    if (!receive_) return;
    if (auto message = inbox_.receive(from, from_address, frame)) receive_(std::move(message));
  }

 private:
  RaftSwitch& owner_;
  raft_id id_;
  std::string address_;
  Receive receive_;
  RaftInbox inbox_;
};

RaftSwitch::RaftSwitch(RaftManualClock& clock, std::uint64_t seed) : clock_(clock), random_(seed) {
  listener_ = clock_.listen([this] { deliver_due(); });
}

RaftSwitch::~RaftSwitch() { clock_.unlisten(listener_); }

std::shared_ptr<RaftNetwork> RaftSwitch::port(raft_id id) { return std::make_shared<SwitchPort>(*this, id); }

void RaftSwitch::cut(raft_id a, raft_id b) {
  cut_.emplace(a, b);
  cut_.emplace(b, a);
}

void RaftSwitch::isolate(raft_id id, const std::set<raft_id>& others) {
  for (auto other : others) {
    if (other != id) cut(id, other);
  }
}

bool RaftSwitch::linked(raft_id a, raft_id b) const { return !cut_.contains({a, b}); }

void RaftSwitch::attach(raft_id id, SwitchPort* port) { ports_[id] = port; }

void RaftSwitch::detach(raft_id id, SwitchPort* port) {
  auto it = ports_.find(id);
  // When a node restarts, its new port may already have replaced the old one under this id, so a
  // late stop of the old port must leave the entry alone.
  if (it != ports_.end() && it->second == port) ports_.erase(it);
}

void RaftSwitch::submit(raft_id from, const std::string& from_address, raft_id to, const RaftFrame& frame) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (faults_.drop > 0 && chance(random_) < faults_.drop) return;
  const int copies = faults_.duplicate > 0 && chance(random_) < faults_.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    const std::uint64_t delay =
        faults_.max_delay_ms == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, faults_.max_delay_ms)(random_);
    // The sequence number breaks ties, so frames due together leave in submit order. At clock 100,
    // delays of 7 and 2 give the keys (107, 0) and (102, 1), and the second frame overtakes the
    // first.
    queue_.emplace(std::make_pair(clock_.now() + delay, seq_++), InFlight{from, from_address, to, frame});
  }
}

void RaftSwitch::deliver_due() {
  // Deliveries may send more frames; those due now go out in this round too.
  while (!queue_.empty() && queue_.begin()->first.first <= clock_.now()) {
    // Taken out of the queue first, because the receiver may send and so insert into the queue
    // while this frame is still in use.
    auto node = queue_.extract(queue_.begin());
    auto& f = node.mapped();
    if (!linked(f.from, f.to)) continue;
    auto port = ports_.find(f.to);
    if (port == ports_.end()) continue;
    ++delivered_;
    port->second->deliver(f.from, f.from_address, f.frame);
  }
}

}  // namespace kyr::core::mesh
