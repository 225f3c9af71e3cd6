#include "core/runtime/process/frame_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/async/as_continuation.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPrefix = 4;

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

// A read that finds its bytes at once goes on on this thread instead of waking another.
constexpr auto kReadToken = as_continuation(asio::as_tuple(asio::use_awaitable));

}  // namespace

std::size_t FrameReader::frame_size() const {
  if (held() < kPrefix) return 0;
  const auto length = frame_length(std::span<const std::uint8_t, kPrefix>(buffer_.get() + begin_, kPrefix));
  return length ? kPrefix + *length : 0;
}

bool FrameReader::whole_frame_held() const {
  // A refused length is no frame: the reader stops at it with the prefix still counted in.
  const std::size_t size = frame_size();
  return size > 0 && held() >= size;
}

void FrameReader::mark(std::atomic<bool>& inside_frame) const {
  inside_frame.store(held() > 0 && !whole_frame_held(), std::memory_order_relaxed);
}

bool FrameReader::defer_consuming(IpcStream& stream, std::function<bool()> settle_soon) {
  // Peeks then start where the last one ended, and each byte taken out moves that back.
  int from = 0;
  if (::setsockopt(stream.native_handle(), SOL_SOCKET, SO_PEEK_OFF, &from, sizeof from) != 0) return false;
  boost::system::error_code ec;
  stream.non_blocking(true, ec);
  if (ec) return false;
  settle_soon_ = std::move(settle_soon);
  deferring_ = true;
  return true;
}

void FrameReader::settle(IpcStream& stream) {
  if (unsettled_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(settling_);
  std::uint8_t scratch[4096];
  for (std::size_t left = unsettled_.load(std::memory_order_acquire); left > 0;) {
    // The bytes are there: nothing else takes from this socket. An ended stream gives 0,
    // and its reader learns of the end itself.
    const ssize_t n = ::recv(stream.native_handle(), scratch, std::min(left, sizeof scratch), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
    unsettled_.fetch_sub(static_cast<std::size_t>(n), std::memory_order_acq_rel);
  }
}

// Reads more behind what is held, first moving the held part to the front.
asio::awaitable<boost::system::error_code> FrameReader::fill(IpcStream& stream, std::atomic<bool>& inside_frame) {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, held());
    end_ = held();
    begin_ = 0;
  }
  // Peeked only between frames, after a read that brought one whole frame: a module
  // answering one request at a time, asleep until the next. Bytes left behind go out
  // with the next write, or within `settle_soon`'s bound; a frame read in part, or a
  // module sending more at once, is read plainly (once all left behind is out).
  const bool boundary = end_ == 0;
  const bool peek = deferring_ && boundary && one_frame_read_ &&
                    unsettled_.load(std::memory_order_acquire) <= kDeferredMost && settle_soon_();
  if (!peek && deferring_) settle(stream);
  auto [ec, n] = peek ? co_await stream.async_receive(asio::buffer(buffer_.get() + end_, kReadAhead - end_),
                                                      asio::socket_base::message_peek, kReadToken)
                      : co_await stream.async_read_some(asio::buffer(buffer_.get() + end_, kReadAhead - end_),
                                                        kReadToken);
  if (peek) unsettled_.fetch_add(n, std::memory_order_acq_rel);
  end_ += n;
  one_frame_read_ = boundary && n > 0 && frame_size() == n;
  mark(inside_frame);
  co_return ec;
}

asio::awaitable<Result<IpcEnvelopeRecord>> FrameReader::next(IpcStream& stream, std::atomic<bool>& inside_frame) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  while (held() < kPrefix) {
    const auto ec = co_await fill(stream, inside_frame);
    if (ec && held() < kPrefix) {
      co_return fail(CoreError::communication(fmt::format("Failed to read length prefix: {}", io_text(ec))));
    }
  }
  auto length = frame_length(std::span<const std::uint8_t, kPrefix>(buffer_.get() + begin_, kPrefix));
  if (!length) co_return fail(std::move(length.error()));
  const std::size_t frame = kPrefix + *length;

  FrameBody body(*length);
  const auto bytes = body.bytes();
  if (frame <= kReadAhead) {
    while (held() < frame) {
      const auto ec = co_await fill(stream, inside_frame);
      if (ec && held() < frame) {
        co_return fail(CoreError::communication(fmt::format("Failed to read message: {}", io_text(ec))));
      }
    }
    std::memcpy(bytes.data(), buffer_.get() + begin_ + kPrefix, *length);
    begin_ += frame;
  } else {
    // Longer than the buffer: what is held starts the body, the rest is read into it.
    const std::size_t have = held() - kPrefix;
    std::memcpy(bytes.data(), buffer_.get() + begin_ + kPrefix, have);
    begin_ = end_ = 0;
    // Plain reads from here on take from the socket's head.
    if (deferring_) settle(stream);
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes.data() + have, bytes.size() - have), kReadToken);
    if (ec) co_return fail(CoreError::communication(fmt::format("Failed to read message: {}", io_text(ec))));
  }
  if (begin_ == end_) begin_ = end_ = 0;
  mark(inside_frame);
  co_return parse_envelope(body);
}

}  // namespace kyr::core::process
