#include "bundle/tar_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/files.hpp"

namespace kyr::bundle {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 64 * 1024;
// GNU long names and pax headers hold a path or two, never more.
constexpr std::uint64_t kMaxMetaSize = 64 * 1024;

using Fail = std::unexpected<TarError>;

TarError format(std::string d) { return {TarError::Kind::Format, std::move(d)}; }

// Decompressed bytes of a gzip stream (several members allowed), pulled on demand.
class GzipStream {
 public:
  GzipStream(std::function<std::expected<std::size_t, TarError>(std::span<std::uint8_t>)> source,
             ExtractionBudget& budget)
      : source_(std::move(source)), budget_(budget) {
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipStream() { inflateEnd(&z_); }

  // Fills `out` completely, or fails; `eof_ok` allows a clean end before any byte.
  std::expected<bool, TarError> read_exact(std::span<std::uint8_t> out, bool eof_ok) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (z_.avail_in == 0 && !input_end_) {
        auto n = source_(in_);
        if (!n) return Fail(n.error());
        consumed_ += *n;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(*n);
        if (*n == 0) input_end_ = true;
      }
      if (member_end_) {
        if (z_.avail_in == 0 && input_end_) break;
        inflateReset(&z_);
        member_end_ = false;
      }
      z_.next_out = out.data() + done;
      z_.avail_out = static_cast<uInt>(out.size() - done);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t made = out.size() - done - z_.avail_out;
      done += made;
      produced_ += made;
      if (auto refused = budget_.check_ratio(produced_, consumed_); !refused.empty()) {
        return Fail(TarError(TarError::Kind::LimitExceeded, refused));
      }
      if (rc == Z_STREAM_END) {
        member_end_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && input_end_) {
        break;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(TarError(TarError::Kind::Gzip, z_.msg ? z_.msg : "invalid gzip data"));
      }
    }
    if (done == out.size()) return true;
    if (done == 0 && eof_ok && member_end_) return false;
    return Fail(TarError(TarError::Kind::Gzip, member_end_ ? "unexpected end of archive" : "truncated gzip stream"));
  }

 private:
  std::function<std::expected<std::size_t, TarError>(std::span<std::uint8_t>)> source_;
  ExtractionBudget& budget_;
  z_stream z_{};
  std::array<std::uint8_t, kChunk> in_{};
  bool input_end_ = false;
  bool member_end_ = false;
  std::uint64_t consumed_ = 0;
  std::uint64_t produced_ = 0;
};

std::string field_text(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::optional<std::uint64_t> field_number(const std::uint8_t* p, std::size_t n) {
  if (p[0] & 0x80) {  // GNU base-256, positive values only
    if (p[0] != 0x80) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  if (!any) return n > 0 && p[0] == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  return v;
}

// "len key=value\n" records; only path, linkpath and size matter here.
std::expected<void, TarError> parse_pax(std::string_view text, std::optional<std::string>& path,
                                        std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return Fail(format("invalid pax header"));
    std::uint64_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9' || len > text.size()) return Fail(format("invalid pax header"));
      len = len * 10 + (c - '0');
    }
    if (len <= space + 1 || len > text.size() || text[len - 1] != '\n') return Fail(format("invalid pax header"));
    const std::string_view record = text.substr(space + 1, len - space - 2);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return Fail(format("invalid pax header"));
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") link = std::string(value);
    if (key == "size") {
      std::uint64_t s = 0;
      if (value.empty()) return Fail(format("invalid pax size"));
      for (char c : value) {
        if (c < '0' || c > '9' || s > (UINT64_MAX / 10)) return Fail(format("invalid pax size"));
        s = s * 10 + (c - '0');
      }
      size = s;
    }
    text.remove_prefix(len);
  }
  return {};
}

std::expected<void, TarError> visited(std::expected<void, std::string> r) {
  if (!r) return Fail(TarError(TarError::Kind::Visitor, std::move(r.error())));
  return {};
}

std::expected<void, TarError> read_stream(GzipStream& gz, TarVisitor& visitor, ExtractionBudget& budget) {
  std::array<std::uint8_t, kBlock> h{};
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::optional<std::uint64_t> pax_size;
  std::uint64_t headers = 0;
  std::vector<std::uint8_t> buffer(kChunk);

  auto read_meta = [&](std::uint64_t size) -> std::expected<std::string, TarError> {
    if (size > kMaxMetaSize) return Fail(format("tar extended header too large"));
    std::string text(size, '\0');
    if (auto r = gz.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), size), false); !r) {
      return Fail(r.error());
    }
    const std::size_t pad = (kBlock - size % kBlock) % kBlock;
    if (auto r = gz.read_exact(std::span(h.data(), pad), false); !r) return Fail(r.error());
    return text;
  };

  for (;;) {
    auto got = gz.read_exact(h, true);
    if (!got) return Fail(got.error());
    if (!*got) return {};  // the stream ended without end-of-archive blocks
    if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) return {};
    if (auto refused = budget.check_entry_count(++headers); !refused.empty()) {
      return Fail(TarError(TarError::Kind::LimitExceeded, refused));
    }
    // The header checksum counts its own field as blanks.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    const auto recorded = field_number(&h[148], 8);
    if (!recorded || *recorded != sum) return Fail(format("invalid tar header checksum"));
    auto size = field_number(&h[124], 12);
    const auto mode = field_number(&h[100], 8);
    if (!size || !mode) return Fail(format("invalid number in tar header"));
    const char type = static_cast<char>(h[156]);

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto text = read_meta(*size);
      if (!text) return Fail(text.error());
      if (type == 'L') long_name = field_text(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
      if (type == 'K') long_link = field_text(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
      if (type == 'x') {
        if (auto r = parse_pax(*text, pax_path, pax_link, pax_size); !r) return r;
      }
      continue;
    }

    TarEntry entry;
    const bool ustar = std::memcmp(&h[257], "ustar", 5) == 0;
    std::string name = field_text(&h[0], 100);
    if (ustar) {
      const std::string prefix = field_text(&h[345], 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    entry.path = pax_path ? *pax_path : long_name ? *long_name : name;
    entry.link_target = pax_link ? *pax_link : long_link ? *long_link : field_text(&h[157], 100);
    if (pax_size) size = pax_size;
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    pax_size.reset();
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    entry.size = *size;
    switch (type) {
      case '0': case '\0': case '7': entry.type = TarEntry::Type::File; break;
      case '1': entry.type = TarEntry::Type::HardLink; break;
      case '2': entry.type = TarEntry::Type::SymLink; break;
      case '3': entry.type = TarEntry::Type::CharDevice; break;
      case '4': entry.type = TarEntry::Type::BlockDevice; break;
      case '5': entry.type = TarEntry::Type::Directory; break;
      case '6': entry.type = TarEntry::Type::Fifo; break;
      default:
        return Fail(format(fmt::format("unsupported tar entry type '{}' for {}",
                                       std::isprint(static_cast<unsigned char>(type)) ? std::string(1, type)
                                                                                      : fmt::format("\\x{:02x}", h[156]),
                                       entry.path)));
    }
    if (entry.path.empty()) return Fail(format("tar entry with an empty path"));
    // Only regular files carry content here; links, devices and directories record
    // no data whatever their size field says.
    const std::uint64_t content = entry.type == TarEntry::Type::File ? entry.size : 0;
    if (entry.type != TarEntry::Type::File) entry.size = 0;
    if (auto refused = budget.check_declared(content); !refused.empty()) {
      return Fail(TarError(TarError::Kind::LimitExceeded, refused));
    }
    if (auto r = visited(visitor.begin(entry)); !r) return r;
    std::uint64_t left = content, done = 0;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto r = gz.read_exact(std::span(buffer.data(), n), false); !r) return Fail(r.error());
      left -= n;
      done += n;
      if (auto refused = budget.add(n, done); !refused.empty()) {
        return Fail(TarError(TarError::Kind::LimitExceeded, refused));
      }
      if (auto r = visited(visitor.data(std::span(buffer.data(), n))); !r) return r;
    }
    const std::size_t pad = (kBlock - content % kBlock) % kBlock;
    if (auto r = gz.read_exact(std::span(buffer.data(), pad), false); !r) return Fail(r.error());
    if (auto r = visited(visitor.end()); !r) return r;
  }
}

}  // namespace

std::string TarError::to_string() const {
  switch (kind_) {
    case Kind::Io: return detail_;
    case Kind::Gzip: return fmt::format("gzip: {}", detail_);
    case Kind::Format: return fmt::format("tar: {}", detail_);
    case Kind::LimitExceeded: return fmt::format("archive refused: {}", detail_);
    case Kind::Visitor: return detail_;
  }
  return {};
}

std::expected<void, TarError> read_tar_gz(const std::filesystem::path& file, TarVisitor& visitor,
                                          const ExtractionLimits& limits) {
  auto opened = core::open_regular_file(file, core::FollowLinks::Yes);
  if (!opened) return Fail(TarError(TarError::Kind::Io, opened.error().reason()));
  const int fd = opened->fd.get();
  ExtractionBudget budget(limits);
  GzipStream gz(
      [fd](std::span<std::uint8_t> buf) -> std::expected<std::size_t, TarError> {
        for (;;) {
          const ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return Fail(TarError(TarError::Kind::Io, std::strerror(errno)));
        }
      },
      budget);
  return read_stream(gz, visitor, budget);
}

std::expected<void, TarError> read_tar_gz(std::span<const std::uint8_t> bytes, TarVisitor& visitor,
                                          const ExtractionLimits& limits) {
  ExtractionBudget budget(limits);
  std::size_t pos = 0;
  GzipStream gz(
      [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, TarError> {
        const std::size_t n = std::min(buf.size(), bytes.size() - pos);
        std::memcpy(buf.data(), bytes.data() + pos, n);
        pos += n;
        return n;
      },
      budget);
  return read_stream(gz, visitor, budget);
}

}  // namespace kyr::bundle
