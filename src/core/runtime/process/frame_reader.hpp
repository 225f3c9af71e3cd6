#pragma once
// The envelopes of one stream, read ahead: each read takes whatever the socket holds (up
// to the buffer's size), so a frame's prefix and body, and the frames queued behind it,
// cost one system call instead of one each. A body longer than the buffer is read into a
// buffer of its own, allocated once its length has passed the frame limit.
//
// Framing, limits and error texts are those of read_envelope; one reader per stream, and
// nothing else may read that stream.
//
// A reader may leave what it read in the socket for a while (`defer_consuming`), when
// the read before brought exactly one whole frame: a module answering one request at a
// time. Taking its reply out frees the module's send buffer, and the kernel then wakes
// the module's read, blocked for the next request, for nothing. Taken out just after the
// host's next write (`settle`), that wake-up falls on a module the write woke anyway, so
// the module wakes once per request instead of twice. With no write soon, `settle_soon`
// bounds how long the bytes stay.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

  // Reads from now on leave their bytes in `stream` (peeking past what was read before)
  // until `settle`; before the first `next`. Before waiting between frames with bytes left
  // there, the reader asks `settle_soon` to have `settle` called shortly (it answers
  // whether it will), else it settles itself at once. False, and plain reads, where the
  // socket cannot. Makes the stream non-blocking.
  bool defer_consuming(IpcStream& stream, std::function<bool()> settle_soon);
  // Takes out of `stream` what was read and left there. From any thread, beside `next`.
  void settle(IpcStream& stream);

  // A read leaves its bytes in the socket only while at most this many are there already.
  static constexpr std::size_t kDeferredMost = 16 * 1024;

 private:
  // Bytes buffered and not yet taken.
  [[nodiscard]] std::size_t held() const { return end_ - begin_; }
  // Whether the held bytes begin with a whole frame (a refused length begins none).
  [[nodiscard]] bool whole_frame_held() const;
  // The size, prefix included, of the frame the held bytes begin; 0 while its prefix is
  // not all in, or when it is refused.
  [[nodiscard]] std::size_t frame_size() const;
  void mark(std::atomic<bool>& inside_frame) const;
  boost::asio::awaitable<boost::system::error_code> fill(IpcStream& stream, std::atomic<bool>& inside_frame);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool deferring_ = false;
  bool one_frame_read_ = false;  // the last read brought exactly one whole frame
  std::function<bool()> settle_soon_;
  std::mutex settling_;
  std::atomic<std::size_t> unsettled_{0};  // read, still in the socket
};

}  // namespace kyr::core::process
