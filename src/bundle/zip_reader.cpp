#include "bundle/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "core/common/files.hpp"

namespace kyr::bundle {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// No bundle needs a larger central directory; a larger one is refused unread.
constexpr std::uint64_t kMaxCentralDirectory = 64ull << 20;
constexpr std::size_t kChunk = 64 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

class FileSource final : public ZipSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  ZipResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ZipError::io(std::strerror(errno)));
      }
      if (n == 0) return std::unexpected(ZipError::malformed("unexpected end of archive"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
};

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  ZipResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return std::unexpected(ZipError::malformed("unexpected end of archive"));
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Feeds the compressed bytes of one entry in chunks.
class CompressedInput {
 public:
  CompressedInput(const ZipSource& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size) {}
  // The next chunk, empty at the end.
  ZipResult<std::span<const std::uint8_t>> next() {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (n == 0) return std::span<const std::uint8_t>{};
    if (auto r = source_.read_at(offset_, std::span(buffer_.data(), n)); !r) return std::unexpected(r.error());
    offset_ += n;
    left_ -= n;
    consumed_ += n;
    return std::span<const std::uint8_t>(buffer_.data(), n);
  }
  [[nodiscard]] std::uint64_t consumed() const { return consumed_; }

 private:
  const ZipSource& source_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::uint64_t consumed_ = 0;
  std::array<std::uint8_t, kChunk> buffer_{};
};

struct InflateGuard {
  z_stream* s;
  ~InflateGuard() { inflateEnd(s); }
};

struct ZstdGuard {
  ZSTD_DCtx* ctx;
  ~ZstdGuard() { ZSTD_freeDCtx(ctx); }
};

}  // namespace

bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  switch (host()) {
    case kZipHostUnix:
      return external_attributes >> 16;
    case kZipHostDos:
    case kZipHostNtfs:
    case kZipHostVfat: {
      std::uint32_t mode = (external_attributes & 0x10) ? 0040775 : 0100664;
      if (external_attributes & 0x01) mode &= ~std::uint32_t{0222};
      return mode;
    }
    default:
      return std::nullopt;
  }
}

bool ZipEntry::is_symlink() const {
  const auto mode = unix_mode();
  return host() == kZipHostUnix && mode && (*mode & 0170000) == 0120000;
}

ZipReader::ZipReader(std::unique_ptr<ZipSource> source, const ExtractionLimits& limits)
    : source_(std::move(source)), budget_(limits) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

ZipResult<ZipReader> ZipReader::open(const std::filesystem::path& file, const ExtractionLimits& limits) {
  // Checked before a byte is read: a FIFO must not hang the open, a device has no end.
  auto opened = core::open_regular_file(file, core::FollowLinks::Yes);
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind() == core::FileError::Kind::NotRegular && !e.code()) {
      return std::unexpected(ZipError::io(fmt::format("{}: not a regular file", file.string())));
    }
    return std::unexpected(ZipError::io(fmt::format("{}: {}", file.string(), e.reason())));
  }
  ZipReader reader(std::make_unique<FileSource>(opened->fd.release(), opened->size), limits);
  if (auto r = reader.read_central_directory(); !r) return std::unexpected(r.error());
  return reader;
}

ZipResult<ZipReader> ZipReader::open_memory(std::span<const std::uint8_t> bytes, const ExtractionLimits& limits) {
  ZipReader reader(std::make_unique<MemorySource>(bytes), limits);
  if (auto r = reader.read_central_directory(); !r) return std::unexpected(r.error());
  return reader;
}

ZipResult<void> ZipReader::read_central_directory() {
  const std::uint64_t size = source_->size();
  if (size < kEndSize) return std::unexpected(ZipError::malformed("could not find end of central directory"));
  // The end record sits in the last 22 + 65535 (comment) bytes.
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
  std::vector<std::uint8_t> tail(tail_len);
  if (auto r = source_->read_at(size - tail_len, tail); !r) return r;
  std::optional<std::size_t> end_pos;
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail_len) {
      end_pos = i;
      break;
    }
  }
  if (!end_pos) return std::unexpected(ZipError::malformed("could not find end of central directory"));
  const std::uint8_t* end = &tail[*end_pos];
  const std::uint64_t end_offset = size - tail_len + *end_pos;
  std::uint64_t disk = le16(end + 4), cd_disk = le16(end + 6);
  std::uint64_t count_disk = le16(end + 8), count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12), cd_offset = le32(end + 16);
  std::uint64_t cd_limit = end_offset;  // the directory ends before the end records

  if (end_offset >= 20) {
    std::array<std::uint8_t, 20> loc{};
    if (auto r = source_->read_at(end_offset - 20, loc); !r) return r;
    if (le32(loc.data()) == kEnd64LocatorSig) {
      const std::uint64_t end64_offset = le64(&loc[8]);
      std::array<std::uint8_t, 56> e64{};
      if (end64_offset > end_offset - 20 || end_offset - 20 - end64_offset < e64.size()) {
        return std::unexpected(ZipError::malformed("invalid ZIP64 end of central directory locator"));
      }
      if (auto r = source_->read_at(end64_offset, e64); !r) return r;
      if (le32(e64.data()) != kEnd64Sig) {
        return std::unexpected(ZipError::malformed("invalid ZIP64 end of central directory record"));
      }
      disk = le32(&e64[16]);
      cd_disk = le32(&e64[20]);
      count_disk = le64(&e64[24]);
      count = le64(&e64[32]);
      cd_size = le64(&e64[40]);
      cd_offset = le64(&e64[48]);
      cd_limit = end64_offset;
    }
  }
  if (disk != 0 || cd_disk != 0 || count_disk != count) {
    return std::unexpected(ZipError::malformed("multi-disk archives are not supported"));
  }
  if (auto refused = budget_.check_entry_count(count); !refused.empty()) {
    return std::unexpected(ZipError::limit(refused));
  }
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) {
    return std::unexpected(ZipError::malformed("central directory lies outside the archive"));
  }
  if (cd_size > kMaxCentralDirectory) return std::unexpected(ZipError::malformed("central directory too large"));
  if (count > cd_size / kCentralHeaderSize) {
    return std::unexpected(ZipError::malformed("central directory too short for its entry count"));
  }
  std::vector<std::uint8_t> cd(cd_size);
  if (auto r = source_->read_at(cd_offset, cd); !r) return r;
  central_directory_offset_ = cd_offset;

  entries_.reserve(count);
  std::size_t pos = 0;
  std::uint64_t declared_total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < kCentralHeaderSize || le32(&cd[pos]) != kCentralSig) {
      return std::unexpected(ZipError::malformed(fmt::format("invalid central directory header for entry {}", i)));
    }
    const std::uint8_t* h = &cd[pos];
    ZipEntry e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.dos_time = le16(h + 12);
    e.dos_date = le16(h + 14);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const std::uint32_t disk_start = le16(h + 34);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    if (cd.size() - pos - kCentralHeaderSize < name_len + extra_len + comment_len) {
      return std::unexpected(ZipError::malformed(fmt::format("central directory entry {} is truncated", i)));
    }
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // ZIP64 extended information: present for the fields whose 32-bit value is all ones.
    const std::uint8_t* extra = h + kCentralHeaderSize + name_len;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = le16(extra + x);
      const std::size_t len = le16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const std::uint8_t* f = extra + x + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != 0xFFFFFFFF) return true;
          if (left < 8) return false;
          field = le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (!take(e.uncompressed_size) || !take(e.compressed_size) || !take(e.local_header_offset)) {
          return std::unexpected(ZipError::malformed(fmt::format("invalid ZIP64 extra field in entry {}", i)));
        }
      }
      x += 4 + len;
    }
    if (disk_start != 0 && disk_start != 0xFFFF) {
      return std::unexpected(ZipError::malformed("multi-disk archives are not supported"));
    }
    if (e.local_header_offset >= cd_offset) {
      return std::unexpected(ZipError::malformed(fmt::format("entry {} lies outside the archive data", i)));
    }
    // Declared sizes come from the archive: their sum must not wrap below the limit.
    if (__builtin_add_overflow(declared_total, e.uncompressed_size, &declared_total)) {
      declared_total = std::numeric_limits<std::uint64_t>::max();
    }
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
    entries_.push_back(std::move(e));
  }
  // Refuse at once what could never be extracted within the limits.
  if (declared_total > budget_.limits().max_total_size) {
    return std::unexpected(
        ZipError::limit(fmt::format("extracted size exceeds the limit of {} bytes", budget_.limits().max_total_size)));
  }
  return {};
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

ZipResult<std::uint64_t> ZipReader::data_offset(const ZipEntry& e) const {
  std::array<std::uint8_t, kLocalHeaderSize> h{};
  if (auto r = source_->read_at(e.local_header_offset, h); !r) return std::unexpected(r.error());
  if (le32(h.data()) != kLocalSig) {
    return std::unexpected(ZipError::malformed(fmt::format("invalid local header for entry {}", e.name)));
  }
  if (le16(&h[6]) & 0x0001) return std::unexpected(ZipError::encrypted(e.name));
  const std::size_t name_len = le16(&h[26]), extra_len = le16(&h[28]);
  const std::uint64_t start = e.local_header_offset + kLocalHeaderSize + name_len + extra_len;
  if (start > central_directory_offset_ || e.compressed_size > central_directory_offset_ - start) {
    return std::unexpected(ZipError::malformed(fmt::format("entry {} runs past the archive data", e.name)));
  }
  // A reader that trusts local names would see another file than we check.
  if (name_len != e.name.size()) {
    return std::unexpected(ZipError::malformed(fmt::format("local name differs for entry {}", e.name)));
  }
  std::string local(name_len, '\0');
  if (auto r = source_->read_at(e.local_header_offset + kLocalHeaderSize,
                                std::span(reinterpret_cast<std::uint8_t*>(local.data()), local.size()));
      !r) {
    return std::unexpected(r.error());
  }
  if (local != e.name) return std::unexpected(ZipError::malformed(fmt::format("local name differs for entry {}", e.name)));
  return start;
}

ZipResult<ZipReader::OpenedEntry> ZipReader::open_entry(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  if ((e.flags & 0x0001) || e.method == 99) return std::unexpected(ZipError::encrypted(e.name));
  const bool zstd = e.method == kZipMethodZstd || e.method == 20;
  if (e.method != kZipMethodStored && e.method != kZipMethodDeflate && !zstd) {
    return std::unexpected(ZipError::unsupported_method(e.method));
  }
  if (auto refused = budget_.check_declared(e.uncompressed_size); !refused.empty()) {
    return std::unexpected(ZipError::limit(refused));
  }
  auto start = data_offset(e);
  if (!start) return std::unexpected(start.error());
  return OpenedEntry{index, *start};
}

ZipResult<void> ZipReader::read(std::size_t index, const Sink& sink) {
  auto opened = open_entry(index);
  if (!opened) return std::unexpected(opened.error());
  return read(*opened, sink);
}

ZipResult<void> ZipReader::read(const OpenedEntry& opened, const Sink& sink) {
  const ZipEntry& e = entries_.at(opened.index);
  // The declared size is checked again: the budget may have been spent since opening.
  if (auto refused = budget_.check_declared(e.uncompressed_size); !refused.empty()) {
    return std::unexpected(ZipError::limit(refused));
  }
  CompressedInput input(*source_, opened.data_offset, e.compressed_size);
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t produced = 0;
  auto emit = [&](std::span<const std::uint8_t> out) -> ZipResult<void> {
    if (out.empty()) return {};
    produced += out.size();
    if (produced > e.uncompressed_size) {
      return std::unexpected(ZipError::malformed(fmt::format("entry {} is larger than its declared size", e.name)));
    }
    auto refused = budget_.add(out.size(), produced);
    if (refused.empty()) refused = budget_.check_ratio(produced, input.consumed());
    if (!refused.empty()) return std::unexpected(ZipError::limit(refused));
    crc = crc32_z(crc, out.data(), out.size());
    if (auto r = sink(out); !r) return std::unexpected(ZipError::sink(r.error()));
    return {};
  };
  auto truncated = [&] { return ZipError::malformed(fmt::format("compressed data of entry {} is truncated", e.name)); };

  if (e.method == kZipMethodStored) {
    if (e.compressed_size != e.uncompressed_size) {
      return std::unexpected(ZipError::malformed(fmt::format("stored entry {} has differing sizes", e.name)));
    }
    for (;;) {
      auto chunk = input.next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      if (auto r = emit(*chunk); !r) return r;
    }
  } else if (e.method == kZipMethodDeflate) {
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::unexpected(ZipError::io("inflate initialisation failed"));
    InflateGuard guard{&s};
    std::array<std::uint8_t, kChunk> out{};
    bool done = false;
    while (!done) {
      auto chunk = input.next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) return std::unexpected(truncated());
      s.next_in = const_cast<Bytef*>(chunk->data());
      s.avail_in = static_cast<uInt>(chunk->size());
      do {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          done = true;
        } else if (rc == Z_BUF_ERROR && s.avail_in == 0) {
          break;  // needs the next chunk
        } else if (rc != Z_OK) {
          return std::unexpected(ZipError::malformed(
              fmt::format("invalid deflate data in entry {}: {}", e.name, s.msg ? s.msg : "no progress")));
        }
        if (auto r = emit(std::span(out.data(), out.size() - s.avail_out)); !r) return r;
      } while (!done && (s.avail_in > 0 || s.avail_out == 0));
    }
  } else {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return std::unexpected(ZipError::io("zstd initialisation failed"));
    ZstdGuard guard{ctx};
    // Bounds the decoder's window memory whatever the frame asks for.
    ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 25);
    std::array<std::uint8_t, kChunk> out{};
    std::size_t last = 1;  // nonzero: a frame is unfinished
    for (;;) {
      auto chunk = input.next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      ZSTD_inBuffer in{chunk->data(), chunk->size(), 0};
      bool more = true;
      while (more) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        last = ZSTD_decompressStream(ctx, &o, &in);
        if (ZSTD_isError(last)) {
          return std::unexpected(
              ZipError::malformed(fmt::format("invalid zstd data in entry {}: {}", e.name, ZSTD_getErrorName(last))));
        }
        if (auto r = emit(std::span(out.data(), o.pos)); !r) return r;
        more = in.pos < in.size || o.pos == o.size;
      }
    }
    if (last != 0) return std::unexpected(truncated());
  }
  if (produced != e.uncompressed_size) {
    return std::unexpected(ZipError::malformed(
        fmt::format("entry {} has {} bytes, {} declared", e.name, produced, e.uncompressed_size)));
  }
  if (static_cast<std::uint32_t>(crc) != e.crc32) return std::unexpected(ZipError::crc_mismatch(e.name));
  return {};
}

ZipResult<std::string> ZipReader::read_to_string(std::size_t index, std::uint64_t max_size) {
  std::string text;
  auto r = read(index, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    if (text.size() + piece.size() > max_size) {
      return std::unexpected(fmt::format("entry {} is larger than {} bytes", entries_[index].name, max_size));
    }
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return text;
}

}  // namespace kyr::bundle
