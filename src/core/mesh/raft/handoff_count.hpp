#pragma once
// Thread hand-offs on the Raft write path: a post to another thread's queue or a wake of
// a thread that waits, each a likely wake-up. Counted per process (one node each) for
// the benchmarks, which report them per entry.
#include <array>
#include <atomic>
#include <cstdint>

namespace kyr::core::mesh {

enum class RaftHandoff : std::uint8_t {
  ToLoop,      // to the Raft loop: a proposal, a peer's message or answer, a finished write or commit
  ToWriter,    // to the log's writer thread
  ToApply,     // to the state machine's apply thread
  ToNetwork,   // from the loop to the transport's threads: a message or an answer to a peer
  ToProposer,  // an answer to the proposer's coroutine
};
inline constexpr std::size_t kRaftHandoffKinds = 5;

using RaftHandoffCounts = std::array<std::uint64_t, kRaftHandoffKinds>;

namespace detail {
inline std::array<std::atomic<std::uint64_t>, kRaftHandoffKinds>& raft_handoff_counters() {
  static std::array<std::atomic<std::uint64_t>, kRaftHandoffKinds> counters{};
  return counters;
}
}  // namespace detail

inline void count_raft_handoff(RaftHandoff kind) {
  detail::raft_handoff_counters()[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

inline RaftHandoffCounts raft_handoff_counts() {
  RaftHandoffCounts out{};
  for (std::size_t i = 0; i < kRaftHandoffKinds; ++i) {
    out[i] = detail::raft_handoff_counters()[i].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace kyr::core::mesh
