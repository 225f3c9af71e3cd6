/*
 * Turns the engine's outgoing messages into wire frames, and received frames back into messages
 * the engine can take over. On the way out a message is copied into a wire request and encoded as
 * one frame, except a snapshot, which is split into chunks with a frame for each. On the way in a
 * frame is decoded, requests are checked against the peer they came from, and entry or snapshot
 * bytes are rebuilt in the engine's own allocator. The inbox keeps half-received snapshots between
 * calls, so the chunks of a transfer must arrive in offset order, and a broken transfer has to
 * start again at offset 0.
 */
#include "core/mesh/raft/raft_network.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh {

namespace {

// The copy lets a request outlive the engine's buffer. A null base counts as empty, whatever its
// length says.
Bytes copy_of(const raft_buffer& buf) {
  const auto* base = static_cast<const std::uint8_t*>(buf.base);
  return base == nullptr ? Bytes{} : Bytes(base, base + buf.len);
}

}  // namespace

// Only logs: the caller still has to discard the message itself. RaftIo uses it too, for messages
// that decode well but that the node does not admit.
void drop_raft_message(std::string_view why, raft_id from, std::string_view detail) {
  KYR_LOG_WARN(kRaftNetworkTarget, "Dropped a Raft message",
               {{"reason", std::string(why)}, {"from", from}, {"detail", std::string(detail)}});
}

ReceivedRaftMessage::~ReceivedRaftMessage() {
  // Once the engine has taken the message over, its buffers are the engine's to free, and freeing
  // them here as well would be a double free.
  if (!owned_) return;
  if (message_.type == RAFT_IO_APPEND_ENTRIES && message_.append_entries.entries != nullptr) {
    // The entries share one batch, so it is freed once, through the first entry, and before the
    // array that holds the pointer to it. A request without entries has a null array and never
    // gets here.
    raft_free(message_.append_entries.entries[0].batch);
    raft_free(message_.append_entries.entries);
  } else if (message_.type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_configuration_close(&message_.install_snapshot.conf);
    raft_free(message_.install_snapshot.data.base);
  }
}

AppendEntriesRequest append_request_of(const raft_append_entries& a, std::string_view own_address) {
  // The leader is named by address on the wire, not by its numeric id; the receiver compares it
  // with the address of the peer that sent the frame.
  AppendEntriesRequest request{.leader_id = std::string(own_address), .entries = {}, .term = a.term,
                               .prev_log_index = a.prev_log_index, .prev_log_term = a.prev_log_term,
                               .leader_commit = a.leader_commit};
  request.entries.reserve(a.n_entries);
  for (unsigned i = 0; i < a.n_entries; ++i) {
    // The engine's entries carry no index, so it is derived from the position: with prev_log_index
    // 7, three entries get 8, 9 and 10. receive_append checks the same sum on the other side.
    request.entries.push_back(MeshLogEntry{.data = copy_of(a.entries[i].buf), .context = {}, .term = a.entries[i].term,
                                           .index = a.prev_log_index + i + 1,
                                           .entry_type = static_cast<std::uint8_t>(a.entries[i].type)});
  }
  return request;
}

VoteRequest vote_request_of(const raft_request_vote& v, std::string_view own_address) {
  return {.candidate_id = std::string(own_address), .term = v.term, .last_log_index = v.last_log_index,
          .last_log_term = v.last_log_term, .last_log_leader = 0, .pre_vote = v.pre_vote,
          .disrupt_leader = v.disrupt_leader};
}

std::vector<InstallSnapshotRequest> snapshot_chunks_of(const raft_install_snapshot& s, std::string_view own_address,
                                                       std::size_t chunk_bytes) {
  // The fields that are the same in every chunk; each part starts as a copy and sets its own
  // offset, data and last flag.
  InstallSnapshotRequest head{.term = s.term, .leader_id = std::string(own_address), .last_included_index = s.last_index,
                              .last_included_term = s.last_term, .data = {}, .conf_index = s.conf_index,
                              .offset = 0, .total_len = s.data.len, .last = false, .servers = {}};
  for (unsigned i = 0; i < s.conf.n; ++i) {
    const auto& server = s.conf.servers[i];
    head.servers.push_back(RaftServer{.id = server.id, .address = server.address == nullptr ? "" : server.address,
                                      .role = static_cast<std::uint8_t>(server.role)});
  }
  std::vector<InstallSnapshotRequest> chunks;
  const auto* base = static_cast<const std::uint8_t*>(s.data.base);
  // Zero selects the default size. A chunk size of zero would never move the offset, and the loop
  // below would not end.
  const std::size_t chunk = chunk_bytes == 0 ? kSnapshotChunkBytes : chunk_bytes;
  std::size_t offset = 0;
  // The body runs at least once, so an empty snapshot still yields one chunk, with last set, and
  // its configuration gets through. Ten bytes in chunks of 4 give offsets 0, 4 and 8 with 4, 4 and
  // 2 bytes, the third being last.
  do {
    const std::size_t n = std::min(chunk, s.data.len - offset);
    InstallSnapshotRequest part = head;
    part.offset = offset;
    // The receiver keeps the header of the chunk at offset 0 for the whole transfer, so servers in
    // later chunks would go unread.
    if (part.offset != 0) part.servers.clear();  // the first chunk carries them
    if (n > 0) part.data.assign(base + offset, base + offset + n);
    offset += n;
    part.last = offset == s.data.len;
    chunks.push_back(std::move(part));
  } while (offset < s.data.len);
  return chunks;
}

// All or nothing: if one snapshot chunk fails to encode, the frames already made are dropped too,
// since the receiver could not complete the snapshot from a part of them.
std::optional<std::vector<RaftFrame>> encode_raft_frames(const raft_message& message, std::string_view own_address,
                                                          std::size_t chunk_bytes) {
  std::vector<RaftFrame> frames;
  auto push = [&](TransportResult<Bytes> body) -> bool {
    if (!body) {
      KYR_LOG_ERROR(kRaftNetworkTarget, "Failed to encode a Raft message",
                    {{"type", message.type}, {"error", body.error().to_string()}});
      return false;
    }
    frames.push_back(RaftFrame{.type = message.type, .body = std::move(*body)});
    return true;
  };
  switch (message.type) {
    case RAFT_IO_APPEND_ENTRIES:
      if (!push(encode_append_entries(append_request_of(message.append_entries, own_address)))) return std::nullopt;
      break;
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& r = message.append_entries_result;
      // The engine reports a refusal as a nonzero rejected index, so success is derived from it.
      // The receiving side rebuilds the engine's result from term, rejected and last_log_index
      // alone.
      if (!push(encode_append_entries_reply({.term = r.term, .matched_index = r.last_log_index, .success = r.rejected == 0,
                                             .rejected = r.rejected, .last_log_index = r.last_log_index}))) {
        return std::nullopt;
      }
      break;
    }
    case RAFT_IO_REQUEST_VOTE:
      if (!push(encode_request_vote(vote_request_of(message.request_vote, own_address)))) return std::nullopt;
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& v = message.request_vote_result;
      if (!push(encode_vote_reply({.term = v.term, .vote_granted = v.vote_granted,
                                   .pre_vote = static_cast<std::uint8_t>(v.pre_vote)}))) {
        return std::nullopt;
      }
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT:
      for (auto& chunk : snapshot_chunks_of(message.install_snapshot, own_address, chunk_bytes)) {
        if (!push(encode_install_snapshot(chunk))) return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  return frames;
}

bool RaftInbox::has_partial(raft_id from) const {
  // The sender is the first part of the key, followed by the snapshot's last index and term.
  return std::any_of(partial_.begin(), partial_.end(), [from](const auto& item) { return std::get<0>(item.first) == from; });
}

void RaftInbox::forget(raft_id from) {
  std::erase_if(partial_, [from](const auto& item) { return std::get<0>(item.first) == from; });
}

// snapshot_chunk runs this before it looks at the partials, so an abandoned transfer stops
// counting towards the limit as soon as another chunk comes in from any peer. A transfer untouched
// for exactly idle_ is already expired.
void RaftInbox::expire(Clock::time_point now) {
  std::erase_if(partial_, [&](const auto& item) {
    if (now - item.second.touched < idle_) return false;
    drop_raft_message("partial snapshot timed out", std::get<0>(item.first),
                      fmt::format("{} of {}", item.second.data.size(), item.second.first.total_len));
    return true;
  });
}

// Bytes that have arrived, whereas announced() sums the full lengths promised. With 300 of 1000
// bytes from one peer and 50 of 200 from another, this gives 350 and announced() gives 1200.
std::uint64_t RaftInbox::partial_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, partial] : partial_) total += partial.data.size();
  return total;
}

std::uint64_t RaftInbox::announced() const {
  std::uint64_t total = 0;
  for (const auto& [key, partial] : partial_) total += partial.first.total_len;
  return total;
}

// A null result means there is nothing to hand to the engine. That covers a refused frame, but
// also a good snapshot chunk that was stored while more are to come.
std::unique_ptr<ReceivedRaftMessage> RaftInbox::receive(raft_id from, std::string_view from_address,
                                                        const RaftFrame& frame) {
  switch (frame.type) {
    case RAFT_IO_APPEND_ENTRIES: {
      auto request = decode_append_entries(frame.body);
      if (!request) {
        drop_raft_message("undecodable append entries", from, request.error().to_string());
        return nullptr;
      }
      return receive_append(from, from_address, *request);
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto reply = decode_append_entries_reply(frame.body);
      if (!reply) {
        drop_raft_message("undecodable append entries result", from, reply.error().to_string());
        return nullptr;
      }
      return append_result_message(from, from_address, reply->term, reply->rejected, reply->last_log_index);
    }
    case RAFT_IO_REQUEST_VOTE: {
      auto request = decode_request_vote(frame.body);
      if (!request) {
        drop_raft_message("undecodable vote request", from, request.error().to_string());
        return nullptr;
      }
      return receive_vote(from, from_address, *request);
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto reply = decode_vote_reply(frame.body);
      if (!reply) {
        drop_raft_message("undecodable vote result", from, reply.error().to_string());
        return nullptr;
      }
      return vote_result_message(from, from_address, *reply);
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto chunk = decode_install_snapshot_request(frame.body);
      if (!chunk) {
        drop_raft_message("undecodable snapshot chunk", from, chunk.error().to_string());
        return nullptr;
      }
      return receive_snapshot_chunk(from, from_address, std::move(*chunk));
    }
    default:
      drop_raft_message("unknown message type", from, std::to_string(frame.type));
      return nullptr;
  }
}

// A result owns no buffers, so only the plain fields are filled in. A rejected value of 0 means
// the entries were accepted.
std::unique_ptr<ReceivedRaftMessage> append_result_message(raft_id from, std::string_view from_address,
                                                           std::uint64_t term, std::uint64_t rejected,
                                                           std::uint64_t last_log_index) {
  auto out = std::make_unique<ReceivedRaftMessage>(from, from_address);
  out->get()->type = RAFT_IO_APPEND_ENTRIES_RESULT;
  out->get()->append_entries_result = {.term = term, .rejected = rejected, .last_log_index = last_log_index};
  return out;
}

std::unique_ptr<ReceivedRaftMessage> vote_result_message(raft_id from, std::string_view from_address,
                                                         const VoteResponse& reply) {
  // The value is a raw byte from the wire, so its range is checked before the cast to the engine's
  // enum.
  if (reply.pre_vote > raft_tribool_false) {
    drop_raft_message("undecodable vote result", from, "pre_vote");
    return nullptr;
  }
  auto out = std::make_unique<ReceivedRaftMessage>(from, from_address);
  out->get()->type = RAFT_IO_REQUEST_VOTE_RESULT;
  out->get()->request_vote_result = {.term = reply.term, .vote_granted = reply.vote_granted,
                                     .pre_vote = static_cast<raft_tribool>(reply.pre_vote)};
  return out;
}

std::unique_ptr<ReceivedRaftMessage> RaftInbox::receive_vote(raft_id from, std::string_view from_address,
                                                             const VoteRequest& request) {
  // A peer may ask for votes only in its own name. The engine then gets the numeric id of the
  // connection's peer, not anything taken from the request.
  if (request.candidate_id != from_address) {
    drop_raft_message("candidate id is not the sender", from, request.candidate_id);
    return nullptr;
  }
  auto out = std::make_unique<ReceivedRaftMessage>(from, from_address);
  out->get()->type = RAFT_IO_REQUEST_VOTE;
  out->get()->request_vote = {.term = request.term, .candidate_id = from, .last_log_index = request.last_log_index,
                              .last_log_term = request.last_log_term, .disrupt_leader = request.disrupt_leader,
                              .pre_vote = request.pre_vote};
  return out;
}

std::unique_ptr<ReceivedRaftMessage> RaftInbox::receive_snapshot_chunk(raft_id from, std::string_view from_address,
                                                                       InstallSnapshotRequest chunk) {
  if (chunk.leader_id != from_address) {
    drop_raft_message("leader id is not the sender", from, chunk.leader_id);
    return nullptr;
  }
  return snapshot_chunk(from, from_address, std::move(chunk));
}

std::unique_ptr<ReceivedRaftMessage> RaftInbox::receive_append(raft_id from, std::string_view from_address,
                                                               const AppendEntriesRequest& request_ref) {
  const AppendEntriesRequest* request = &request_ref;
  auto out = std::make_unique<ReceivedRaftMessage>(from, from_address);
  raft_message& m = *out->get();
  if (request->leader_id != from_address) {
    drop_raft_message("leader id is not the sender", from, request->leader_id);
    return nullptr;
  }
  // The entries are checked and their sizes summed in one pass, before anything is allocated, so a
  // refused request leaves no buffers to free.
  std::size_t total = 0;
  for (std::size_t i = 0; i < request->entries.size(); ++i) {
    const auto& e = request->entries[i];
    // An entry that is out of place or of no known type refuses the whole request.
    if (e.index != request->prev_log_index + i + 1 || e.entry_type < RAFT_COMMAND || e.entry_type > RAFT_CHANGE) {
      KYR_LOG_ERROR(kRaftNetworkTarget, "Refused append entries with an undecodable entry",
                    {{"from", from}, {"index", e.index}, {"type", e.entry_type}});
      return nullptr;
    }
    total += e.data.size();
  }
  m.type = RAFT_IO_APPEND_ENTRIES;
  auto& a = m.append_entries;
  a.term = request->term;
  a.prev_log_index = request->prev_log_index;
  a.prev_log_term = request->prev_log_term;
  // The leader's commit index counts here only as far as this request's entries: the
  // engine would take it up to the end of its whole stored log, and so apply entries of
  // an older term past them that the leader replaced with its own.
  a.leader_commit = std::min<std::uint64_t>(request->leader_commit, request->prev_log_index + request->entries.size());
  a.n_entries = static_cast<unsigned>(request->entries.size());
  // Null tells the destructor that there is no batch, and it stays null for a request without
  // entries.
  a.entries = nullptr;
  if (a.n_entries > 0) {
    // One batch holds every entry's bytes; the engine frees it with the array.
    auto* batch = static_cast<std::uint8_t*>(raft_malloc(total == 0 ? 1 : total));
    a.entries = static_cast<raft_entry*>(raft_calloc(a.n_entries, sizeof(raft_entry)));
    if (batch == nullptr || a.entries == nullptr) {
      raft_free(batch);
      raft_free(a.entries);
      // The message is destroyed on return, and its destructor would free the array a second time
      // if the pointer were left in place.
      a.entries = nullptr;
      return nullptr;
    }
    // Offset of the next entry in the batch. Sizes 3, 0 and 5 give offsets 0, 3 and 3 in a batch
    // of 8 bytes; the empty entry gets a length of 0 and copies nothing.
    std::size_t at = 0;
    for (unsigned i = 0; i < a.n_entries; ++i) {
      const auto& e = request->entries[i];
      if (!e.data.empty()) std::memcpy(batch + at, e.data.data(), e.data.size());
      a.entries[i] = raft_entry{.term = e.term, .type = e.entry_type, .buf = {batch + at, e.data.size()}, .batch = batch};
      at += e.data.size();
    }
  }
  return out;
}

std::unique_ptr<ReceivedRaftMessage> RaftInbox::snapshot_chunk(raft_id from, std::string_view from_address,
                                                               InstallSnapshotRequest chunk) {
  // The snapshot's index and term are part of the key, so a chunk of another snapshot finds no
  // partial to extend, even if its offset would fit.
  const auto key = std::make_tuple(from, chunk.last_included_index, chunk.last_included_term);
  const auto now = Clock::now();
  expire(now);
  // Checked on the announced length, before any byte of the chunk is stored.
  if (chunk.total_len > cap_) {
    forget(from);
    drop_raft_message("snapshot over the cap", from, std::to_string(chunk.total_len));
    return nullptr;
  }
  if (chunk.offset == 0) {
    // A new transfer from this peer replaces whatever it had started.
    forget(from);
    // Announced lengths are counted, not received bytes, so transfers let in together can all
    // finish within the limit. With a limit of 100 and 70 announced by another peer, a snapshot of
    // 40 is refused even if only 10 of the 70 have arrived. The sender's own earlier transfer was
    // forgotten first and does not count.
    if (announced() + chunk.total_len > partial_limit_) {
      drop_raft_message("too many partial snapshots", from, std::to_string(chunk.total_len));
      return nullptr;
    }
    // The chunk's bytes are moved, not copied: the partial holds them once.
    Partial started{.first = {}, .data = std::move(chunk.data), .touched = now};
    chunk.data = Bytes{};
    // chunk.last and chunk.total_len are still read below; the move leaves such plain values as
    // they were.
    started.first = std::move(chunk);
    partial_.emplace(key, std::move(started));
  } else {
    auto it = partial_.find(key);
    // A chunk must begin exactly where the stored bytes end: with 8 bytes held only offset 8 fits,
    // and a repeated 4 or a skip to 12 ends the transfer. A changed term or total length ends it
    // as well, as the pieces would no longer belong to one request.
    if (it == partial_.end() || it->second.data.size() != chunk.offset || it->second.first.term != chunk.term ||
        it->second.first.total_len != chunk.total_len) {
      forget(from);
      drop_raft_message("snapshot chunk out of sequence", from, fmt::format("offset {}", chunk.offset));
      return nullptr;
    }
    it->second.data.insert(it->second.data.end(), chunk.data.begin(), chunk.data.end());
    it->second.touched = now;
  }
  auto it = partial_.find(key);
  // Too many bytes fail at once, too few only on the last chunk. For a total of 10, holding 12 is
  // refused on any chunk, and holding 8 only when the chunk says it is the last.
  if (it->second.data.size() > it->second.first.total_len || (chunk.last && it->second.data.size() != chunk.total_len)) {
    // Built before forget, which erases the partial that the iterator points to.
    const std::string detail = fmt::format("{} of {}", it->second.data.size(), chunk.total_len);
    forget(from);
    drop_raft_message("snapshot length mismatch", from, detail);
    return nullptr;
  }
  // Not an error: the chunk is stored and the transfer goes on.
  if (!chunk.last) return nullptr;
  // The partial leaves the map before the message is built, so it no longer counts towards the
  // limit, and a failure below means the peer has to send the snapshot again from the start.
  Partial whole = std::move(it->second);
  partial_.erase(it);

  auto out = std::make_unique<ReceivedRaftMessage>(from, from_address);
  raft_message& m = *out->get();
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  auto& s = m.install_snapshot;
  s.term = whole.first.term;
  s.last_index = whole.first.last_included_index;
  s.last_term = whole.first.last_included_term;
  s.conf_index = whole.first.conf_index;
  // The type is already set, so from here on the destructor closes this configuration on every
  // early return.
  raft_configuration_init(&s.conf);
  for (const auto& server : whole.first.servers) {
    if (server.id == 0 || server.role > RAFT_SPARE ||
        raft_configuration_add(&s.conf, server.id, server.address.c_str(), server.role) != 0) {
      drop_raft_message("snapshot configuration is not valid", from, std::to_string(server.id));
      return nullptr;  // the destructor frees what was added
    }
  }
  s.data.len = whole.data.size();
  // An empty snapshot still gets one byte, so that a null pointer can only mean out of memory; the
  // length stays 0.
  s.data.base = raft_malloc(whole.data.empty() ? 1 : whole.data.size());
  if (s.data.base == nullptr) return nullptr;
  if (!whole.data.empty()) std::memcpy(s.data.base, whole.data.data(), whole.data.size());
  return out;
}

raft_id raft_node_id_of(std::string_view node_id) {
  const auto digest = security::blake3(std::span(reinterpret_cast<const std::uint8_t*>(node_id.data()), node_id.size()));
  raft_id id = 0;
  // Takes the first 8 digest bytes, most significant first: a digest starting 0x01, 0x02 gives
  // 0x0102 after two rounds. The fixed byte order gives a name the same id on every machine.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

}  // namespace kyr::core::mesh
