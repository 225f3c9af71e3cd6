// libFuzzer target for the admin socket's line reader. The first byte picks the line
// limit (1 to 256 bytes), the second how the bytes are cut into chunks; the rest is
// what a client sends before closing. The lines read, in order, must be what a plain
// splitter finds, the reader must stop at the first line that is too long or
// unterminated, the assembler fed in chunks must agree, and trimming must give a
// slice of the line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/admin/admin_line_reader.hpp"
#include "host/text.hpp"

namespace {

namespace asio = boost::asio;
using kyr::host::LineStatus;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Expected {
  std::vector<std::string> lines;
  LineStatus end = LineStatus::Closed;
};

// What the reader must yield: complete lines of at most `limit` bytes, then how it stops.
Expected split(std::string_view data, std::size_t limit) {
  Expected out;
  for (;;) {
    const std::string_view window = data.substr(0, limit);
    const auto feed = window.find('\n');
    if (feed != std::string_view::npos) {
      out.lines.emplace_back(data.substr(0, feed + 1));
      data.remove_prefix(feed + 1);
      continue;
    }
    out.end = data.empty() ? LineStatus::Closed : LineStatus::Unterminated;
    return out;
  }
}

asio::awaitable<void> read_all(kyr::host::AdminLineReader* reader, std::size_t limit, std::vector<std::string>* lines,
                               LineStatus* end) {
  for (;;) {
    auto read = co_await reader->read_line(limit);
    if (read.status != LineStatus::Line) {
      *end = read.status;
      co_return;
    }
    require(!read.line.empty() && read.line.size() <= limit && read.line.back() == '\n');
    const std::string_view trimmed = kyr::host::trim(read.line);
    require(trimmed.data() >= read.line.data() && trimmed.data() + trimmed.size() <= read.line.data() + read.line.size());
    lines->emplace_back(read.line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0];
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Expected expected = split(input, limit);

  // Through a socket, as the server reads it.
  asio::io_context io;
  asio::local::stream_protocol::socket client(io), server(io);
  asio::local::connect_pair(client, server);
  // Inputs stay far below the socket buffer, so one blocking write cannot stall.
  asio::write(client, asio::buffer(input.data(), input.size()));
  client.shutdown(asio::socket_base::shutdown_send);
  kyr::host::AdminLineReader reader(server);
  std::vector<std::string> lines;
  LineStatus end = LineStatus::Failed;
  asio::co_spawn(io, read_all(&reader, limit, &lines, &end), asio::detached);
  io.run();
  require(lines == expected.lines);
  require(end == expected.end);

  // The assembler alone, fed in chunks.
  kyr::host::LineAssembler assembler;
  std::vector<std::string> assembled;
  std::string_view rest = input;
  assembler.begin(limit);
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, chunk);
    while (!piece.empty()) {
      const std::size_t taken = assembler.feed(piece);
      require(taken <= piece.size());
      piece.remove_prefix(taken);
      rest.remove_prefix(taken);
      if (assembler.complete()) {
        assembled.emplace_back(assembler.line());
        assembler.begin(limit);
      } else if (assembler.full()) {
        require(assembler.line().size() == limit);
        break;
      }
    }
    if (assembler.full()) break;
  }
  require(assembled == expected.lines);
  return 0;
}
