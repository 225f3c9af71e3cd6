#pragma once
// Bytes read from a connection and not taken yet: a read asks for as much as fits, so a
// small frame (and whatever follows it) comes with one system call, and what follows
// waits here for the next read.
#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstring>
#include <span>

namespace kyr::core::mesh {

class ReadAhead {
 public:
  // A frame of a few KiB (and a TLS record's worth of plaintext) in one read: each further
  // read of a frame is another completion handed between the run time's threads.
  static constexpr std::size_t kCapacity = 16384;
  [[nodiscard]] bool empty() const { return begin_ == end_; }
  [[nodiscard]] std::size_t size() const { return end_ - begin_; }
  // Where the next read writes.
  boost::asio::mutable_buffer room() { return boost::asio::buffer(bytes_.data() + end_, bytes_.size() - end_); }
  void filled(std::size_t n) { end_ += std::min(n, bytes_.size() - end_); }
  std::uint8_t take_byte() {
    const auto b = bytes_[begin_++];
    settle();
    return b;
  }
  // Copies what it has, up to `out`'s size; how much.
  std::size_t take(std::span<std::uint8_t> out) {
    const auto n = std::min(out.size(), size());
    if (n == 0) return 0;
    std::memcpy(out.data(), bytes_.data() + begin_, n);
    begin_ += n;
    settle();
    return n;
  }
  // What is left moves to the front, so that the room behind it is as large as can be.
  void compact() {
    if (begin_ == 0) return;
    std::memmove(bytes_.data(), bytes_.data() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }

 private:
  void settle() {
    if (begin_ == end_) begin_ = end_ = 0;
  }
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kyr::core::mesh
