#include "core/mesh/transport/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "core/mesh/transport/write_whole.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

// OpenSSL reads ciphertext from the stream's input buffer and writes it to its output
// buffer through this BIO: no copy through a BIO pair.
struct TlsStreamBio {
  static TlsStream* of(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }
  static int read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    const int n = of(bio)->bio_read(out, size);
    if (n < 0) BIO_set_retry_read(bio);
    return n;
  }
  static int write(BIO* bio, const char* in, int size) {
    BIO_clear_retry_flags(bio);
    return of(bio)->bio_write(in, size);
  }
  static long ctrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    // Flushing is the stream's job; nothing else is asked of a source/sink this simple.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static const BIO_METHOD* method() {
    static BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kyr mesh stream");
      if (m != nullptr) {
        BIO_meth_set_read(m, &TlsStreamBio::read);
        BIO_meth_set_write(m, &TlsStreamBio::write);
        BIO_meth_set_ctrl(m, &TlsStreamBio::ctrl);
        BIO_meth_set_create(m, &TlsStreamBio::create);
      }
      return m;
    }();
    return made;
  }
};

namespace {

[[noreturn]] void throw_ssl(const char* what) {
  const auto code = static_cast<int>(ERR_get_error());
  throw boost::system::system_error(boost::system::error_code(code, asio::error::get_ssl_category()), what);
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  ERR_clear_error();
  ssl_ = SSL_new(context.native_handle());
  if (ssl_ == nullptr) throw_ssl("TlsStream");
  // Idle connections give OpenSSL's record buffers back.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  const BIO_METHOD* method = TlsStreamBio::method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw_ssl("TlsStream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference, both ways
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// -1: nothing received yet, retry once more has come.
int TlsStream::bio_read(char* out, int size) noexcept {
  const std::size_t have = in_end_ - in_begin_;
  if (have == 0) return -1;
  const std::size_t n = std::min(have, static_cast<std::size_t>(std::max(size, 0)));
  std::memcpy(out, in_.data() + in_begin_, n);
  in_begin_ += n;
  return static_cast<int>(n);
}

int TlsStream::bio_write(const char* in, int size) noexcept {
  if (size <= 0) return 0;
  const std::size_t at = pending_.size();
  try {
    pending_.resize(at + static_cast<std::size_t>(size));
  } catch (...) {
    // OpenSSL's C frames call this: out of memory, the write fails instead of unwinding them.
    return -1;
  }
  std::memcpy(pending_.data() + at, in, static_cast<std::size_t>(size));
  return size;
}

asio::mutable_buffer TlsStream::input_room() {
  if (in_.empty()) in_.resize(kInputCapacity);
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

asio::const_buffer TlsStream::take_output() {
  sending_.swap(pending_);
  return asio::buffer(sending_);
}

void TlsStream::output_sent() {
  sending_.clear();
  // A large write's buffer is not kept by an idle connection.
  if (sending_.capacity() > 2 * kWriteChunk) std::vector<std::uint8_t>().swap(sending_);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsStream::write_whole(
    std::span<const asio::const_buffer> buffers) {
  std::size_t total = 0;
  for (const auto& part : buffers) total += part.size();
  // A send under way (only a write makes one, and writes take turns) would be overtaken.
  if (total == 0 || total > kWriteChunk || !sending_.empty() || !socket_.is_open()) {
    co_return co_await asio::async_write(*this, buffers, kTransferWhole, kSocketToken);
  }
  boost::system::error_code sealed;
  for (const auto& part : buffers) {
    if (part.size() == 0) continue;
    sealed = seal(part.data(), part.size());
    if (sealed) break;
  }
  // What a read left for the next write goes first, then these records; and what a read
  // leaves while they are sent (OpenSSL's answer to the peer) goes after them.
  boost::system::error_code ec;
  do {
    const asio::const_buffer out = take_output();
    auto [wec, n] = co_await mesh::write_whole(socket_, ConstBuffers(&out, 1));
    output_sent();
    ec = wec;
  } while (!ec && has_output());
  if (!ec) ec = sealed;
  co_return std::tuple{ec, ec ? std::size_t{0} : total};
}

boost::system::error_code TlsStream::receive_error(const boost::system::error_code& ec) const {
  if (ec != asio::error::eof) return ec;
  // An end without the peer's closing alert may have cut what it sent.
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 && in_begin_ == in_end_
             ? ec
             : boost::system::error_code(asio::ssl::error::stream_truncated);
}

boost::system::error_code TlsStream::seal(const void* data, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_, data, size, &written);
  if (result == 1 && written == size) return {};
  const int code = static_cast<int>(ERR_get_error());
  if (code != 0) return {code, asio::error::get_ssl_category()};
  // The output BIO never refuses, so anything else is a session that cannot write.
  return asio::ssl::error::unexpected_result;
}

TlsStream::Step TlsStream::step(const Action& action) {
  int result = 0;
  std::size_t bytes = 0;
  ERR_clear_error();
  switch (action.kind) {
    case Action::Write:
      return Step{action.sealed_ec, action.sealed_ec ? 0 : action.size, false};
    case Action::Handshake:
      result = action.type == asio::ssl::stream_base::client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      break;
    case Action::Shutdown:
      result = SSL_shutdown(ssl_);
      // 0: our alert is written; the second call waits for the peer's.
      if (result == 0) result = SSL_shutdown(ssl_);
      break;
    case Action::Read: {
      if (action.size == 0) return Step{};
      // As many records as the buffer holds and have come in; OpenSSL gives one per call.
      auto* out = static_cast<std::uint8_t*>(action.data);
      while (bytes < action.size) {
        std::size_t n = 0;
        result = SSL_read_ex(ssl_, out + bytes, action.size - bytes, &n);
        if (result != 1) break;
        bytes += n;
      }
      // Our peers never make a read answer; one that keeps doing so is not let grow the
      // output it waits for without end.
      if (pending_.size() > kMaxAnswerBacklog) return Step{asio::error::no_buffer_space, 0, false};
      if (bytes > 0) {
        // What stopped the loop (no more input, or the end) is seen again by the next read.
        ERR_clear_error();
        return Step{{}, bytes, false};
      }
      break;
    }
  }
  const int ssl_error = SSL_get_error(ssl_, result);
  const int sys_error = static_cast<int>(ERR_get_error());
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      return Step{{}, bytes, false};
    case SSL_ERROR_WANT_READ:
      return Step{{}, 0, true};
    case SSL_ERROR_ZERO_RETURN:
      return Step{asio::error::eof, 0, false};
    case SSL_ERROR_SSL:
      return Step{{sys_error, asio::error::get_ssl_category()}, 0, false};
    case SSL_ERROR_SYSCALL:
      return Step{sys_error == 0 ? boost::system::error_code(asio::ssl::error::unspecified_system_error)
                                 : boost::system::error_code(sys_error, asio::error::get_ssl_category()),
                  0, false};
    default:
      return Step{asio::ssl::error::unexpected_result, 0, false};
  }
}

}  // namespace kyr::core::mesh
