#pragma once
// Raft request bodies a hostile peer sends: well-formed ones from the wire encoders, and
// hand-laid ones whose pointers alias, so that a reader that walks every pointer decodes
// far more than it was sent.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/mesh/transport/wire_format.hpp"

namespace kyr::test {

namespace raft_frames_detail {

inline std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2) |
         (static_cast<std::uint64_t>(data_words) << 32) | (static_cast<std::uint64_t>(pointers) << 48);
}

// `at`: the pointer's own word; `target`: the list's first word, or its tag word when
// `size_code` is 7 (inline composite: then `count` is the words of the elements); 2 bytes.
inline std::uint64_t list_pointer(std::size_t at, std::size_t target, std::uint8_t size_code, std::uint32_t count) {
  const auto offset = static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at) - 1);
  return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2) |
         (static_cast<std::uint64_t>(size_code) << 32) | (static_cast<std::uint64_t>(count) << 35);
}

inline std::size_t words_for(std::size_t bytes) { return (bytes + 7) / 8; }

inline core::mesh::Bytes stream_of(const std::vector<std::uint64_t>& words) {
  core::mesh::Bytes out(8 + words.size() * 8);
  const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(words.size())};
  std::memcpy(out.data(), table, sizeof table);
  std::memcpy(out.data() + 8, words.data(), words.size() * 8);
  return out;
}

}  // namespace raft_frames_detail

// An AppendEntries from `leader` of `entries` entries whose data all point at one blob of
// `blob_bytes`: about 40 bytes an entry on the wire, `blob_bytes` each once decoded.
inline core::mesh::Bytes aliasing_append_entries(const std::string& leader, std::uint64_t term, std::uint32_t entries,
                                                 std::uint32_t blob_bytes) {
  using namespace raft_frames_detail;
  constexpr std::size_t kEntryWords = 5;  // 3 data words, 2 pointers
  const std::size_t tag = 7;
  const std::size_t text = tag + 1 + entries * kEntryWords;
  const std::size_t blob = text + words_for(leader.size() + 1);
  std::vector<std::uint64_t> w(blob + words_for(blob_bytes), 0);
  w[0] = struct_pointer(0, 4, 2);
  w[1] = term;
  w[5] = list_pointer(5, text, 2, static_cast<std::uint32_t>(leader.size() + 1));
  w[6] = list_pointer(6, tag, 7, static_cast<std::uint32_t>(entries * kEntryWords));
  w[tag] = struct_pointer(static_cast<std::int32_t>(entries), 3, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t e = tag + 1 + i * kEntryWords;
    w[e] = term;
    w[e + 1] = i + 1;  // index, after a previous index of 0
    w[e + 2] = 1;      // a command
    w[e + 3] = list_pointer(e + 3, blob, 2, blob_bytes);
  }
  std::memcpy(reinterpret_cast<char*>(&w[text]), leader.data(), leader.size());
  for (std::size_t i = 0; i < blob_bytes; ++i) reinterpret_cast<std::uint8_t*>(&w[blob])[i] = static_cast<std::uint8_t>(i);
  return stream_of(w);
}

// The same aliasing in a snapshot chunk: its data and every server's address share one text.
inline core::mesh::Bytes aliasing_snapshot_chunk(const std::string& leader, std::uint32_t servers,
                                                 std::uint32_t address_bytes) {
  using namespace raft_frames_detail;
  constexpr std::size_t kServerWords = 3;  // id, role; address
  // Root: 7 data words (term .. last), 3 pointers.
  const std::size_t root_pointers = 8;
  const std::size_t tag = root_pointers + 3;
  const std::size_t text = tag + 1 + servers * kServerWords;
  const std::size_t shared = text + words_for(leader.size() + 1);
  std::vector<std::uint64_t> w(shared + words_for(address_bytes + 1), 0);
  w[0] = struct_pointer(0, 7, 3);
  w[1] = 1;                                   // term
  w[6] = address_bytes;                       // total length
  w[root_pointers] = list_pointer(root_pointers, text, 2, static_cast<std::uint32_t>(leader.size() + 1));
  w[root_pointers + 1] = list_pointer(root_pointers + 1, shared, 2, address_bytes);
  w[root_pointers + 2] = list_pointer(root_pointers + 2, tag, 7, static_cast<std::uint32_t>(servers * kServerWords));
  w[tag] = struct_pointer(static_cast<std::int32_t>(servers), 2, 1);
  for (std::uint32_t i = 0; i < servers; ++i) {
    const std::size_t s = tag + 1 + i * kServerWords;
    w[s] = i + 1;
    w[s + 2] = list_pointer(s + 2, shared, 2, address_bytes + 1);
  }
  std::memcpy(reinterpret_cast<char*>(&w[text]), leader.data(), leader.size());
  std::memset(reinterpret_cast<char*>(&w[shared]), 'a', address_bytes);
  return stream_of(w);
}

// The first chunk of a snapshot of `total` bytes that never goes on.
inline core::mesh::Bytes first_snapshot_chunk(const std::string& leader, std::uint64_t term, std::size_t chunk_bytes,
                                              std::uint64_t total) {
  core::mesh::InstallSnapshotRequest chunk{.term = term, .leader_id = leader, .last_included_index = 1000,
                                           .last_included_term = term, .data = core::mesh::Bytes(chunk_bytes, 0x5a),
                                           .conf_index = 1, .offset = 0, .total_len = total, .last = false,
                                           .servers = {{.id = 1, .address = leader, .role = 1}}};
  return core::mesh::encode_install_snapshot(chunk).value();
}

inline core::mesh::Bytes higher_term_vote(const std::string& candidate, std::uint64_t term) {
  return core::mesh::encode_request_vote({.candidate_id = candidate, .term = term, .last_log_index = 1u << 30,
                                          .last_log_term = term, .last_log_leader = 0, .pre_vote = false,
                                          .disrupt_leader = true})
      .value();
}

inline core::mesh::Bytes higher_term_heartbeat(const std::string& leader, std::uint64_t term) {
  return core::mesh::encode_append_entries({.leader_id = leader, .entries = {}, .term = term, .prev_log_index = 0,
                                            .prev_log_term = 0, .leader_commit = 0})
      .value();
}

}  // namespace kyr::test
