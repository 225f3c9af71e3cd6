#pragma once
// The envelopes of one stream, read ahead: each read takes whatever the socket holds (up
// to the buffer's size), so a frame's prefix and body, and the frames queued behind it,
// cost one system call instead of one each. A body longer than the buffer is read into a
// buffer of its own, allocated once its length has passed the frame limit.
//
// Framing, limits and error texts are those of read_envelope; one reader per stream, and
// nothing else may read that stream.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/runtime/process/ipc.hpp"

namespace kyr::core::process {

class FrameReader {
 public:
  // Many small frames, or a few of 4 KiB messages, per read; taken at the first read and
  // kept for the stream's life.
  static constexpr std::size_t kReadAhead = 64 * 1024;

  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next envelope. `inside_frame` is true while part of a frame is in and the rest is
  // not (stopping then would cut it short), as read_envelope sets it. A Communication
  // error leaves the stream unusable; an envelope that does not parse leaves it in step.
  boost::asio::awaitable<Result<IpcEnvelopeRecord>> next(IpcStream& stream, std::atomic<bool>& inside_frame);

 private:
  // Bytes buffered and not yet taken.
  [[nodiscard]] std::size_t held() const { return end_ - begin_; }
  // Whether the held bytes begin with a whole frame (or a prefix that cannot start one).
  [[nodiscard]] bool whole_frame_held() const;
  void mark(std::atomic<bool>& inside_frame) const;
  boost::asio::awaitable<boost::system::error_code> fill(IpcStream& stream, std::atomic<bool>& inside_frame);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kyr::core::process
