#include "bundle/kyrz_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <vector>

#include "bundle/format.hpp"
#include "core/common/path_components.hpp"
#include "core/security/blake3.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;

// The path with empty and "." components dropped: the name the file system sees.
std::string normalized(std::string_view name) { return core::join_components(core::path_components(name)); }

std::unexpected<BundleError> io_failure(const fs::path& p, int e) {
  return std::unexpected(BundleError::io(fmt::format("{}: {}", p.string(), std::strerror(e))));
}

// What one entry's checks decided before anything is written.
struct Planned {
  ZipReader::OpenedEntry opened;
  std::string name;  // normalized, relative to the root
  bool directory = false;
};

// What was written for one entry.
struct Written {
  std::uint64_t size = 0;
  core::security::Blake3Digest digest{};
  std::string_view name;  // the planned name
};

BundleResult<ChecksumManifest> read_checksums(const fs::path& bundle, ZipReader& zip) {
  auto manifest = read_checksum_manifest(zip);
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) return std::move(**manifest);
  std::fputs("WARNING: Bundle uses deprecated CHECKSUM.blake3 format. Please repack with new version.\n", stderr);
  auto expected = read_legacy_checksum(zip);
  if (!expected) return std::unexpected(expected.error());
  if (auto r = verify_legacy_checksum(bundle, *expected); !r) return std::unexpected(r.error());
  return ChecksumManifest{};  // a whole-bundle digest lists no file
}

BundleResult<std::vector<Planned>> plan(ZipReader& zip, const ChecksumManifest& checksums,
                                        const KyrzExtractionOptions& options) {
  std::vector<Planned> planned;
  planned.reserve(zip.entries().size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < zip.entries().size(); ++i) {
    const ZipEntry& e = zip.entries()[i];
    auto opened = zip.open_entry(i);
    if (!opened) return std::unexpected(BundleError::from_open(opened.error()));
    auto name = options.entry_rule(e);
    if (!name) return std::unexpected(name.error());
    Planned p{*opened, normalized(*name), e.name.ends_with('/')};
    if (!p.directory) {
      // A second entry of one name would replace a file whose bytes were checked.
      if (!seen.insert(p.name).second) {
        return std::unexpected(BundleError::invalid_entry(fmt::format("duplicate entry {}", e.name)));
      }
      if (p.name.starts_with("bin/") && !checksums.files.contains(e.name) && !p.name.ends_with(".sig")) {
        return std::unexpected(BundleError::invalid_entry(
            fmt::format("{} is not listed in META-INF/CHECKSUMS.json (every file under bin/ must be)", *name)));
      }
    }
    planned.push_back(std::move(p));
  }
  for (const auto& listed : checksums.files) {
    if (!zip.find(listed.first)) return std::unexpected(BundleError::missing_file(listed.first));
  }
  return planned;
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes one file entry, hashing exactly the bytes that reach the file.
BundleResult<Written> write_file(ZipReader& zip, const Planned& p, const fs::path& target, std::uint64_t& total,
                                 std::uint64_t max_written) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(BundleError::io(fmt::format("{}: {}", target.parent_path().string(), ec.message())));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_failure(target, errno);

  core::security::Blake3Hasher hasher;
  Written written;
  std::optional<BundleError> stop;
  auto read = zip.read(p.opened, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    total += piece.size();
    if (total > max_written) {
      stop = BundleError::size_limit_exceeded(total, max_written);
      return std::unexpected(std::string("size limit"));
    }
    if (auto w = write_all(fd, piece); !w) {
      stop = BundleError::io(fmt::format("{}: {}", target.string(), std::strerror(w.error())));
      return std::unexpected(std::string("write"));
    }
    hasher.update(piece);
    written.size += piece.size();
    return {};
  });
  if (stop || !read) {
    ::close(fd);
    if (stop) return std::unexpected(std::move(*stop));
    return std::unexpected(BundleError::from_read(read.error()));
  }
  // Set-user-id, set-group-id and sticky bits from an archive are never kept.
  if (const auto mode = zip.entries()[p.opened.index].unix_mode(); mode && ::fchmod(fd, *mode & 0777) != 0) {
    const int e = errno;
    ::close(fd);
    return io_failure(target, e);
  }
  if (::close(fd) != 0) return io_failure(target, errno);
  written.digest = hasher.finalize();
  return written;
}

}  // namespace

BundleResult<ExtractedKyrz> extract_kyrz(ZipReader& zip, const fs::path& bundle, const fs::path& root,
                                         const KyrzExtractionOptions& options) {
  auto checksums = read_checksums(bundle, zip);
  if (!checksums) return std::unexpected(checksums.error());
  auto planned = plan(zip, *checksums, options);
  if (!planned) return std::unexpected(planned.error());

  std::map<std::string_view, Written> written;  // by stored entry name
  std::uint64_t total = 0;
  for (const Planned& p : *planned) {
    const ZipEntry& e = zip.entries()[p.opened.index];
    const fs::path target = root / p.name;
    if (p.directory) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(BundleError::io(fmt::format("{}: {}", target.string(), ec.message())));
      const auto mode = e.unix_mode();
      if (options.directory_modes && mode && ::chmod(target.c_str(), *mode & 0777) != 0) return io_failure(target, errno);
      // A directory holds no bytes: listed, it is checked as empty content.
      written.emplace(e.name, Written{0, core::security::blake3(std::string_view{}), p.name});
      continue;
    }
    auto w = write_file(zip, p, target, total, options.max_written);
    if (!w) return std::unexpected(w.error());
    w->name = p.name;
    written.emplace(e.name, *w);
  }

  ExtractedKyrz out;
  out.entry_count = zip.entries().size();
  for (const auto& [path, expected] : checksums->files) {
    const Written& w = written.at(path);  // plan() found every listed path
    if (auto r = check_file_checksum(path, expected, w.size, w.digest); !r) return std::unexpected(r.error());
    out.verified_files.emplace(w.name);
  }
  out.checksums = std::move(*checksums);
  return out;
}

}  // namespace kyr::bundle
