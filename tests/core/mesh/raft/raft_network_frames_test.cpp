// The engine's messages as frames of the mesh's Raft kinds, and what the receiving side
// makes of hostile ones.
#include <gtest/gtest.h>

#include <cstring>

#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::testing {
namespace {

using mesh::RaftFrame;
using mesh::RaftInbox;

// A snapshot message over `data`, with a two-server configuration.
struct SnapshotMessage {
  std::string data;
  raft_message message{};
  explicit SnapshotMessage(std::string bytes) : data(std::move(bytes)) {
    message.type = RAFT_IO_INSTALL_SNAPSHOT;
    message.server_id = 2;
    auto& s = message.install_snapshot;
    s.term = 4;
    s.last_index = 90;
    s.last_term = 3;
    s.conf_index = 7;
    raft_configuration_init(&s.conf);
    EXPECT_EQ(raft_configuration_add(&s.conf, 1, "n1", RAFT_VOTER), 0);
    EXPECT_EQ(raft_configuration_add(&s.conf, 2, "n2", RAFT_STANDBY), 0);
    s.data = {data.data(), data.size()};
  }
  ~SnapshotMessage() { raft_configuration_close(&message.install_snapshot.conf); }
};

TEST(RaftFrames, EveryMessageTypeArrivesAsSent) {
  std::string a = "first", b = "";
  raft_entry entries[2] = {{.term = 3, .type = RAFT_COMMAND, .buf = {a.data(), a.size()}, .batch = nullptr},
                           {.term = 4, .type = RAFT_BARRIER, .buf = {b.data(), b.size()}, .batch = nullptr}};
  raft_message append{};
  append.type = RAFT_IO_APPEND_ENTRIES;
  append.append_entries = {.term = 4, .prev_log_index = 10, .prev_log_term = 3, .leader_commit = 9,
                           .entries = entries, .n_entries = 2};
  raft_message append_result{};
  append_result.type = RAFT_IO_APPEND_ENTRIES_RESULT;
  append_result.append_entries_result = {.term = 4, .rejected = 11, .last_log_index = 8};
  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE;
  vote.request_vote = {.term = 5, .candidate_id = 1, .last_log_index = 12, .last_log_term = 4, .disrupt_leader = true,
                       .pre_vote = true};
  raft_message vote_result{};
  vote_result.type = RAFT_IO_REQUEST_VOTE_RESULT;
  vote_result.request_vote_result = {.term = 5, .vote_granted = true, .pre_vote = raft_tribool_true};

  RaftInbox inbox;
  auto through = [&](const raft_message& m) {
    auto frames = mesh::encode_raft_frames(m, "n1");
    EXPECT_TRUE(frames && frames->size() == 1);
    auto got = inbox.receive(1, "n1", frames->at(0));
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->get()->server_id, 1u);
      EXPECT_STREQ(got->get()->server_address, "n1");
    }
    return got;
  };
  auto got = through(append);
  const auto& ae = got->get()->append_entries;
  EXPECT_EQ(std::make_tuple(ae.term, ae.prev_log_index, ae.prev_log_term, ae.leader_commit, ae.n_entries),
            std::make_tuple(4ULL, 10ULL, 3ULL, 9ULL, 2u));
  EXPECT_EQ(std::string(static_cast<char*>(ae.entries[0].buf.base), ae.entries[0].buf.len), "first");
  EXPECT_EQ(ae.entries[1].type, RAFT_BARRIER);
  EXPECT_EQ(ae.entries[1].term, 4u);

  got = through(append_result);
  EXPECT_EQ(got->get()->append_entries_result.rejected, 11u);
  EXPECT_EQ(got->get()->append_entries_result.last_log_index, 8u);
  got = through(vote);
  EXPECT_TRUE(got->get()->request_vote.pre_vote);
  EXPECT_TRUE(got->get()->request_vote.disrupt_leader);
  EXPECT_EQ(got->get()->request_vote.candidate_id, 1u);
  got = through(vote_result);
  EXPECT_EQ(got->get()->request_vote_result.pre_vote, raft_tribool_true);
  EXPECT_TRUE(got->get()->request_vote_result.vote_granted);

  raft_message transfer{};
  transfer.type = RAFT_IO_TIMEOUT_NOW;
  EXPECT_FALSE(mesh::encode_raft_frames(transfer, "n1"));
}

TEST(RaftFrames, SnapshotsGoInChunksAndAreReassembled) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const std::size_t chunk = 1000;
  for (const auto& c : {Case{0, {0}}, Case{1000, {1000}}, Case{1001, {1000, 1}}, Case{2500, {1000, 1000, 500}}}) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    SnapshotMessage snapshot(data);
    auto frames = mesh::encode_raft_frames(snapshot.message, "n1", chunk);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), c.chunks.size());
    RaftInbox inbox;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      auto decoded = mesh::decode_install_snapshot_request(frames->at(i).body);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->data.size(), c.chunks[i]);
      EXPECT_EQ(decoded->last, i + 1 == frames->size());
      auto got = inbox.receive(1, "n1", frames->at(i));
      if (i + 1 < frames->size()) {
        EXPECT_FALSE(got);
        continue;
      }
      ASSERT_TRUE(got);
      const auto& s = got->get()->install_snapshot;
      EXPECT_EQ(std::make_tuple(s.term, s.last_index, s.last_term, s.conf_index), std::make_tuple(4ULL, 90ULL, 3ULL, 7ULL));
      ASSERT_EQ(s.conf.n, 2u);
      EXPECT_EQ(s.conf.servers[1].role, RAFT_STANDBY);
      EXPECT_STREQ(s.conf.servers[1].address, "n2");
      EXPECT_EQ(std::string(static_cast<char*>(s.data.base), s.data.len), data);
    }
    EXPECT_EQ(inbox.pending_snapshots(), 0u);
  }
}

TEST(RaftFrames, BrokenChunkSequencesAreDropped) {
  SnapshotMessage snapshot(std::string(3000, 'x'));
  auto frames = *mesh::encode_raft_frames(snapshot.message, "n1", 1000);
  ASSERT_EQ(frames.size(), 3u);
  auto with = [&](std::size_t i, const std::function<void(mesh::InstallSnapshotRequest&)>& change) {
    auto r = *mesh::decode_install_snapshot_request(frames[i].body);
    change(r);
    return RaftFrame{.type = RAFT_IO_INSTALL_SNAPSHOT, .body = *mesh::encode_install_snapshot(r)};
  };
  struct Case {
    const char* name;
    std::vector<RaftFrame> sent;
  };
  const Case cases[] = {
      {"a gap", {frames[0], frames[2]}},
      {"a chunk twice", {frames[0], frames[1], frames[1], frames[2]}},
      {"another term midway", {frames[0], with(1, [](auto& r) { r.term = 5; }), frames[2]}},
      {"another length midway", {frames[0], with(1, [](auto& r) { r.total_len = 4000; }), frames[2]}},
      {"last before the length is reached", {frames[0], with(1, [](auto& r) { r.last = true; })}},
      {"more than announced", {frames[0], frames[1], with(2, [](auto& r) { r.data.resize(1500); })}},
      {"no first chunk", {frames[1], frames[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaftInbox inbox;
    bool whole = false;
    for (const auto& f : c.sent) whole = whole || inbox.receive(1, "n1", f) != nullptr;
    EXPECT_FALSE(whole);
    EXPECT_EQ(inbox.pending_snapshots(), 0u);
  }

  // Over the cap: refused at the first chunk, before anything is kept.
  RaftInbox small(2999);
  EXPECT_FALSE(small.receive(1, "n1", frames[0]));
  EXPECT_EQ(small.pending_snapshots(), 0u);

  // A transfer from another peer is its own; a new one from the same peer starts over.
  RaftInbox inbox;
  EXPECT_FALSE(inbox.receive(1, "n1", frames[0]));
  auto other = *mesh::encode_raft_frames(snapshot.message, "n3", 1000);
  EXPECT_FALSE(inbox.receive(3, "n3", other[0]));
  EXPECT_EQ(inbox.pending_snapshots(), 2u);
  EXPECT_FALSE(inbox.receive(1, "n1", frames[0]));
  EXPECT_FALSE(inbox.receive(1, "n1", frames[1]));
  EXPECT_TRUE(inbox.receive(1, "n1", frames[2]));
}

TEST(RaftFrames, RequestsNamingAnotherSenderOrCarryingBadEntriesAreRefused) {
  std::string a = "a";
  raft_entry entry{.term = 1, .type = RAFT_COMMAND, .buf = {a.data(), a.size()}, .batch = nullptr};
  raft_message append{};
  append.type = RAFT_IO_APPEND_ENTRIES;
  append.append_entries = {.term = 1, .prev_log_index = 4, .prev_log_term = 1, .leader_commit = 0, .entries = &entry,
                           .n_entries = 1};
  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE;
  vote.request_vote.term = 2;
  SnapshotMessage snapshot("s");
  auto request_with = [&](const std::function<void(mesh::AppendEntriesRequest&)>& change) {
    auto r = *mesh::decode_append_entries(mesh::encode_raft_frames(append, "n1")->at(0).body);
    change(r);
    return RaftFrame{.type = RAFT_IO_APPEND_ENTRIES, .body = *mesh::encode_append_entries(r)};
  };
  struct Case {
    const char* name;
    RaftFrame frame;
  };
  const Case cases[] = {
      {"append entries from an impostor", mesh::encode_raft_frames(append, "n9")->at(0)},
      {"vote for an impostor", mesh::encode_raft_frames(vote, "n9")->at(0)},
      {"snapshot from an impostor", mesh::encode_raft_frames(snapshot.message, "n9")->at(0)},
      {"an entry of no known type", request_with([](auto& r) { r.entries[0].entry_type = 9; })},
      {"an entry out of place", request_with([](auto& r) { r.entries[0].index = 7; })},
      {"a body that is no message", RaftFrame{.type = RAFT_IO_APPEND_ENTRIES, .body = {1, 2, 3}}},
      {"an unknown type", RaftFrame{.type = 77, .body = {}}},
  };
  for (const auto& c : cases) {
    RaftInbox inbox;
    EXPECT_FALSE(inbox.receive(1, "n1", c.frame)) << c.name;
  }
}

}  // namespace
}  // namespace kyr::core::testing
