// The Raft and snapshot readers against mutated bodies: a few thousand inputs made from
// valid requests by flipping bytes and copying pointer words over others (which makes
// pointers alias), each read by every Raft reader and the inbox. What any input decodes
// to must stay a small multiple of its size, and so must the process's resident size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "support/raft_frames.hpp"

namespace kyr::core::mesh {
namespace {

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::size_t decoded_bytes(const AppendEntriesRequest& r) {
  std::size_t n = r.leader_id.size();
  for (const auto& e : r.entries) n += e.data.size() + e.context.size() + sizeof(MeshLogEntry);
  return n;
}

std::size_t decoded_bytes(const InstallSnapshotRequest& r) {
  std::size_t n = r.leader_id.size() + r.data.size();
  for (const auto& s : r.servers) n += s.address.size() + sizeof(RaftServer);
  return n;
}

std::vector<Bytes> seeds() {
  std::vector<MeshLogEntry> entries;
  for (std::uint64_t i = 0; i < 40; ++i) entries.push_back({Bytes(64, static_cast<std::uint8_t>(i)), {}, 3, 11 + i, 1});
  return {
      encode_append_entries({"node-b", entries, 3, 10, 2, 12}).value(),
      encode_request_vote({"node-b", 4, 10, 3, 0, false, false}).value(),
      test::first_snapshot_chunk("node-b", 3, 4096, 8192),
      test::aliasing_append_entries("node-b", 3, 200, 4000),
      test::aliasing_snapshot_chunk("node-b", 200, 4000),
  };
}

TEST(RaftReadersMutation, AliasingBodiesAreRefused) {
  EXPECT_FALSE(decode_append_entries(test::aliasing_append_entries("node-b", 3, 2000, 32000)));
  EXPECT_FALSE(decode_install_snapshot_request(test::aliasing_snapshot_chunk("node-b", 6000, 8000)));
  // Two entries sharing a blob are enough; the same layout without sharing reads.
  EXPECT_FALSE(decode_append_entries(test::aliasing_append_entries("node-b", 3, 2, 16)));
  EXPECT_TRUE(decode_append_entries(test::aliasing_append_entries("node-b", 3, 1, 16)));
  // The sender of a body that is refused can still be read, and nothing more.
  const auto head = decode_raft_head(test::aliasing_append_entries("node-b", 9, 2000, 32000));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->leader_id, "node-b");
  EXPECT_EQ(head->term, 9u);
}

TEST(RaftReadersMutation, MutatedBodiesDecodeWithinTheirSize) {
  std::mt19937_64 random(20240611);
  const auto base = seeds();
  RaftInbox inbox(1 << 20, 4 << 20);
  const raft_id from = raft_node_id_of("node-b");
  const std::uint64_t resident_before = resident_bytes();
  std::uint64_t resident_peak = resident_before;
  std::uint64_t largest_step = 0;
  for (int i = 0; i < 4000; ++i) {
    // Per input: what was freed may stay resident (the sanitizer's quarantine keeps it),
    // so the run's total grows with the inputs, while one input's step stays small.
    const std::uint64_t resident_at_start = resident_bytes();
    Bytes body = base[random() % base.size()];
    const std::size_t words = body.size() / 8;
    for (int m = 0, n = 1 + static_cast<int>(random() % 6); m < n; ++m) {
      const std::size_t at = 8 + (random() % (words - 1)) * 8;
      switch (random() % 3) {
        case 0:  // a flipped byte
          body[at + random() % 8] ^= static_cast<std::uint8_t>(1 + random() % 255);
          break;
        case 1: {  // a word copied over another: two pointers to the same place, shifted
          const std::size_t from_at = 8 + (random() % (words - 1)) * 8;
          std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(from_at), 8, body.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        default:  // a large element count in a list pointer
          body[at + 7] = static_cast<std::uint8_t>(random());
          break;
      }
    }
    const std::size_t bound = 2 * body.size() + 4096;
    if (auto r = decode_append_entries(body)) {
      EXPECT_LE(decoded_bytes(*r), bound + r->entries.size() * sizeof(MeshLogEntry)) << "input " << i;
    }
    if (auto r = decode_install_snapshot_request(body)) {
      EXPECT_LE(decoded_bytes(*r), bound + r->servers.size() * sizeof(RaftServer)) << "input " << i;
    }
    (void)decode_request_vote(body);
    (void)decode_raft_head(body);
    for (unsigned short type : {RAFT_IO_APPEND_ENTRIES, RAFT_IO_REQUEST_VOTE, RAFT_IO_INSTALL_SNAPSHOT}) {
      (void)inbox.receive(from, "node-b", RaftFrame{.type = type, .body = body});
    }
    EXPECT_LE(inbox.partial_bytes(), 1u << 20);
    const std::uint64_t resident_now = resident_bytes();
    resident_peak = std::max(resident_peak, resident_now);
    const std::uint64_t step = resident_now > resident_at_start ? resident_now - resident_at_start : 0;
    largest_step = std::max(largest_step, step);
    ASSERT_LT(step, 16u << 20) << "input " << i << " grew the process";
  }
  std::cout << "[ mutation ] resident " << (resident_before >> 20) << " MiB, peak " << (resident_peak >> 20)
            << " MiB, largest step of one input " << (largest_step >> 10) << " KiB\n";
}

// Partial snapshots are held within the inbox's limit and for a bounded time.
TEST(RaftReadersMutation, PartialSnapshotsAreBounded) {
  const auto chunk = [](const std::string& leader, std::uint64_t total) {
    return decode_install_snapshot_request(test::first_snapshot_chunk(leader, 3, 1024, total)).value();
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> first_chunks;  // sender, announced size
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"within the limit", {{"a", 4000}, {"b", 4000}}, 2},
      {"a first chunk past the limit is refused", {{"a", 6000}, {"b", 6000}, {"c", 1024}}, 2},
      {"a sender's new snapshot replaces its old one", {{"a", 9000}, {"a", 9000}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaftInbox inbox(1 << 20, 10000, std::chrono::seconds(30));
    for (const auto& [leader, total] : c.first_chunks) {
      EXPECT_EQ(inbox.receive_snapshot_chunk(raft_node_id_of(leader), leader, chunk(leader, total)), nullptr);
    }
    EXPECT_EQ(inbox.pending_snapshots(), c.kept);
    // Each is held once: the chunk's bytes, no copy beside them.
    EXPECT_EQ(inbox.partial_bytes(), c.kept * 1024);
    // A sender whose connection went is forgotten, and its room is free again.
    inbox.forget(raft_node_id_of("a"));
    EXPECT_FALSE(inbox.has_partial(raft_node_id_of("a")));
    EXPECT_EQ(inbox.receive_snapshot_chunk(raft_node_id_of("d"), "d", chunk("d", 4000)), nullptr);
    EXPECT_TRUE(inbox.has_partial(raft_node_id_of("d")));
    // One that waits too long for its next chunk is forgotten too.
    inbox.expire(RaftInbox::Clock::now() + std::chrono::seconds(31));
    EXPECT_EQ(inbox.pending_snapshots(), 0u);
  }
}

}  // namespace
}  // namespace kyr::core::mesh
