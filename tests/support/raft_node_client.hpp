#pragma once
// The client port of kyr-raft-node, both sides: frames are a little-endian u32 length,
// then the body. A request body is an operation byte, then for Propose one encoded
// `KyrCommand` (Status has nothing more). A reply body is a status byte, then the
// encoded `CommandResponse` (Applied) or a text (any other status; Info: the node's
// view as "state term last_applied commit_index installs leader").
// A blocking client, one request at a time per connection.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/mesh/raft/command_response.hpp"
#include "core/types/binary_codec.hpp"
#include "core/types/log_entry_codec.hpp"

namespace kyr::test::raft_node {

enum class Op : std::uint8_t { Propose = 0, Status = 1 };

enum class Status : std::uint8_t {
  Applied = 0,     // a CommandResponse follows
  NotApplied = 1,  // refused before it reached the log ("No leader known", not the leader)
  Unknown = 2,     // may or may not have been applied (leadership lost, time-out)
  BadRequest = 3,  // the request did not read
  Info = 4,        // the answer to Op::Status
};

// The value key of every kyr-raft-node database (test data only).
inline constexpr std::uint8_t kValueKeyFill = 0x4b;

// A node's view, as Op::Status answers it.
struct View {
  int state = 0;  // RAFT_UNAVAILABLE, RAFT_FOLLOWER, RAFT_CANDIDATE, RAFT_LEADER
  std::uint64_t term = 0;
  std::uint64_t last_applied = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t installs = 0;  // snapshots installed by this run of the node
  // The node's thread hand-offs so far, by kind (to the loop, the writer, the apply
  // thread, the network, the proposer).
  std::array<std::uint64_t, 5> handoffs{};
  std::string leader;  // its address (node name), empty when none is known
};

// Bodies larger than this end the connection: a command, its envelope and some slack.
inline constexpr std::uint32_t kMaxFrame = 4u << 20;

inline std::vector<std::uint8_t> frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline std::uint32_t frame_length(const std::uint8_t (&head)[4]) {
  return std::uint32_t{head[0]} | (std::uint32_t{head[1]} << 8) | (std::uint32_t{head[2]} << 16) |
         (std::uint32_t{head[3]} << 24);
}

struct Reply {
  Status status = Status::Unknown;
  core::mesh::CommandResponse response;  // Applied only
  std::string text;                       // the others

  [[nodiscard]] bool applied() const { return status == Status::Applied; }
  // A refusal the state machine reached, or the text of any other status.
  [[nodiscard]] std::string error_text() const {
    if (status != Status::Applied) return text;
    if (const auto* e = std::get_if<core::mesh::CommandResponse::Error>(&response.value)) return e->text;
    return {};
  }
};

class Client {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit Client(tcp::endpoint server) : server_(std::move(server)), socket_(io_) {}

  // One command and its reply. A broken connection is Unknown (the command may have
  // gone out) and is opened again on the next call.
  Reply call(const core::KyrCommand& command) {
    core::ByteWriter w;
    w.put_u8(static_cast<std::uint8_t>(Op::Propose));
    if (!core::encode_command(command, w)) return {Status::BadRequest, {}, "unencodable command"};
    return call_raw(w.bytes());
  }

  Reply call_raw(std::span<const std::uint8_t> body) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect(server_, ec);
      if (ec) {
        socket_.close();
        return {Status::NotApplied, {}, "connect: " + ec.message()};
      }
      socket_.set_option(tcp::no_delay(true), ec);
      // A stopped node must not hang the caller: past the node's own request limit the
      // outcome is unknown.
      timeval tv{15, 0};
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    const auto out = frame(body);
    boost::asio::write(socket_, boost::asio::buffer(out), ec);
    std::uint8_t head[4];
    if (!ec) boost::asio::read(socket_, boost::asio::buffer(head), ec);
    if (ec) return broken(ec);
    const auto len = frame_length(head);
    if (len == 0 || len > kMaxFrame) return broken(boost::asio::error::message_size);
    std::vector<std::uint8_t> in(len);
    boost::asio::read(socket_, boost::asio::buffer(in), ec);
    if (ec) return broken(ec);
    Reply r;
    r.status = static_cast<Status>(in[0]);
    const std::span<const std::uint8_t> rest(in.data() + 1, in.size() - 1);
    if (r.status == Status::Applied) {
      auto decoded = core::mesh::decode_command_response(rest);
      if (!decoded) return {Status::Unknown, {}, "undecodable reply"};
      r.response = std::move(*decoded);
    } else {
      r.text.assign(rest.begin(), rest.end());
    }
    return r;
  }

  // The node's view, or none when it did not answer.
  std::optional<View> view() {
    const std::uint8_t op = static_cast<std::uint8_t>(Op::Status);
    auto r = call_raw(std::span(&op, 1));
    if (r.status != Status::Info) return std::nullopt;
    View v;
    std::istringstream in(r.text);
    if (!(in >> v.state >> v.term >> v.last_applied >> v.commit_index >> v.installs)) return std::nullopt;
    for (auto& n : v.handoffs) {
      if (!(in >> n)) return std::nullopt;
    }
    in >> v.leader;
    return v;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  Reply broken(boost::system::error_code ec) {
    close();
    return {Status::Unknown, {}, "connection: " + ec.message()};
  }

  tcp::endpoint server_;
  boost::asio::io_context io_;
  tcp::socket socket_;
};

}  // namespace kyr::test::raft_node
