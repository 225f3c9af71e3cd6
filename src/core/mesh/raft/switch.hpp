#pragma once
// RaftSwitch: an in-process network for deterministic tests of Raft nodes. Frames go
// through the wire codec, wait in one queue ordered by delivery time and are delivered
// when the manual clock reaches it. Faults: cut links, drop, duplicate, and random delay,
// which reorders. A node that restarts takes a new port under the same id.
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "core/mesh/raft/raft_io.hpp"
#include "core/mesh/raft/raft_network.hpp"

namespace kyr::core::mesh {

class SwitchPort;

class RaftSwitch {
 public:
  struct Faults {
    double drop = 0;                 // probability a frame is lost
    double duplicate = 0;            // probability a frame is delivered twice
    std::uint64_t max_delay_ms = 0;  // each frame waits 0..max_delay_ms
  };

  RaftSwitch(RaftManualClock& clock, std::uint64_t seed);
  RaftSwitch(const RaftSwitch&) = delete;
  RaftSwitch& operator=(const RaftSwitch&) = delete;
  ~RaftSwitch();

  // A port for node `id`; the network the node's RaftIo uses.
  std::shared_ptr<RaftNetwork> port(raft_id id);
  void set_faults(Faults faults) { faults_ = faults; }
  // Frames between `a` and `b` (both ways) are lost while cut, also those in flight.
  void cut(raft_id a, raft_id b);
  void isolate(raft_id id, const std::set<raft_id>& others);
  void heal_all() { cut_.clear(); }
  [[nodiscard]] std::uint64_t delivered() const { return delivered_; }

 private:
  friend class SwitchPort;
  struct InFlight {
    raft_id from;
    std::string from_address;
    raft_id to;
    RaftFrame frame;
  };
  void submit(raft_id from, const std::string& from_address, raft_id to, const RaftFrame& frame);
  void attach(raft_id id, SwitchPort* port);
  void detach(raft_id id, SwitchPort* port);
  void deliver_due();
  [[nodiscard]] bool linked(raft_id a, raft_id b) const;

  RaftManualClock& clock_;
  std::uint64_t listener_ = 0;
  std::mt19937_64 random_;
  Faults faults_;
  std::set<std::pair<raft_id, raft_id>> cut_;
  std::map<raft_id, SwitchPort*> ports_;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, InFlight> queue_;  // (due, seq)
  std::uint64_t seq_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace kyr::core::mesh
