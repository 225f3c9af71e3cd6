#include "host/module_loader/bundle_unpacker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "bundle/checksum.hpp"
#include "bundle/format.hpp"
#include "bundle/kyrz_extraction.hpp"
#include "bundle/tar_reader.hpp"
#include "bundle/zip_reader.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/common/path_components.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
using bundle::BundleError;

constexpr const char* kTarget = "kyr_host::module_loader";

// Any kind of entry counts, a dangling link too.
bool entry_exists(const fs::path& p) { return core::path_exists(p, core::FollowLinks::No); }

std::optional<fs::path> existing(const fs::path& p) {
  if (entry_exists(p)) return p;
  return std::nullopt;
}

std::string errno_text(const fs::path& p, int e) { return fmt::format("{}: {}", p.string(), std::strerror(e)); }

// Creates (or truncates) a regular file without following a link at its name.
std::expected<int, std::string> create_file(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(target, errno));
  return fd;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> piece, const fs::path& target) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(target, errno));
    }
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> close_with_mode(int fd, std::optional<std::uint32_t> mode, const fs::path& target) {
  // Set-user-id, set-group-id and sticky bits from an archive are never kept.
  if (mode && ::fchmod(fd, *mode & 0777) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(target, e));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(target, errno));
  return {};
}

// The entry-path rules, each failure reported with its reason alone.
bundle::BundleResult<std::string> strict_entry_name(const bundle::ZipEntry& e) {
  if (auto reason = bundle::archive_path_violation(e.name); !reason.empty()) {
    return std::unexpected(BundleError::path_traversal(std::string(reason)));
  }
  return e.name;
}

std::expected<UnpackedBundle, BundleError> unpack_kyrz(const fs::path& bundle_path,
                                                       const bundle::ExtractionLimits& limits) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Unpacking .kyrz bundle (ZIP format): {}", bundle_path.string()));
  // The archive is opened once, before a directory is made for it.
  auto zip = bundle::open_bundle_archive(bundle_path, limits);
  if (!zip) return std::unexpected(zip.error());
  auto temp = core::TempDir::create(".tmp");
  if (!temp) return std::unexpected(BundleError::io(temp.error().to_string()));
  const fs::path root = temp->path();
  // On every failure below, `temp` removes what was written.
  bundle::KyrzExtractionOptions options;
  options.entry_rule = &strict_entry_name;
  auto extracted = bundle::extract_kyrz(*zip, bundle_path, root, options);
  if (!extracted) return std::unexpected(extracted.error());
  if (auto r = validate_bundle_structure(root); !r) {
    // The structure error says "Invalid bundle structure: " itself: once is enough.
    const bool structure = r.error().kind() == BundleFormatError::Kind::InvalidStructure;
    return std::unexpected(BundleError::invalid_structure(structure ? r.error().message() : r.error().to_string()));
  }
  UnpackedBundle out{root / bundle::MANIFEST_ENTRY,
                     root / "bin",
                     existing(root / "config"),
                     existing(root / "assets"),
                     std::nullopt,
                     std::move(*temp),
                     std::move(extracted->verified_files)};
  std::error_code ec;
  if (fs::is_directory(root / "META-INF/docs/", ec)) out.docs_dir = root / "META-INF/docs/";
  KYR_LOG_DEBUG(kTarget, fmt::format("Bundle unpacked successfully to: {}", root.string()));
  return out;
}

// Writes legacy entries, refusing whatever could reach outside the directory.
class LegacyWriter final : public bundle::TarVisitor {
 public:
  explicit LegacyWriter(fs::path root) : root_(std::move(root)) {}
  ~LegacyWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> begin(const bundle::TarEntry& entry) override {
    using Type = bundle::TarEntry::Type;
    const auto parts = core::path_components(entry.path);
    if (std::ranges::find(parts, "..") != parts.end()) {
      return refuse(LoaderError::security_violation("Archive contains directory traversal attempt"));
    }
    if (entry.path.starts_with('/')) {  // an empty name from a hostile archive is possible
      return refuse(LoaderError::security_violation(fmt::format("Archive contains absolute path: {}", entry.path)));
    }
    switch (entry.type) {
      case Type::HardLink:
      case Type::SymLink:
        return refuse(LoaderError::security_violation(fmt::format("Archive contains link entry: {}", entry.path)));
      case Type::CharDevice:
      case Type::BlockDevice:
      case Type::Fifo:
        return refuse(
            LoaderError::security_violation(fmt::format("Archive contains device or FIFO entry: {}", entry.path)));
      case Type::Directory: {
        std::error_code ec;
        fs::create_directories(root_ / entry.path, ec);
        if (ec) return refuse(LoaderError::io(fmt::format("{}: {}", (root_ / entry.path).string(), ec.message())));
        return {};
      }
      case Type::File:
        break;
    }
    target_ = root_ / entry.path;
    mode_ = entry.mode;
    auto fd = create_file(target_);
    if (!fd) return refuse(LoaderError::io(fd.error()));
    fd_ = *fd;
    return {};
  }

  std::expected<void, std::string> data(std::span<const std::uint8_t> piece) override {
    if (auto r = write_all(fd_, piece, target_); !r) return refuse(LoaderError::io(r.error()));
    return {};
  }

  std::expected<void, std::string> end() override {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (auto r = close_with_mode(fd, mode_, target_); !r) return refuse(LoaderError::io(r.error()));
    return {};
  }

  std::optional<LoaderError> error;

 private:
  std::unexpected<std::string> refuse(LoaderError e) {
    std::string text = e.to_string();
    error = std::move(e);
    return std::unexpected(std::move(text));
  }

  fs::path root_;
  fs::path target_;
  std::uint32_t mode_ = 0;
  int fd_ = -1;
};

}  // namespace

std::string BundleFormatError::to_string() const {
  switch (kind_) {
    case Kind::InvalidStructure: return fmt::format("Invalid bundle structure: {}", message_);
    case Kind::MissingFile: return fmt::format("Missing required file: {}", message_);
  }
  return {};
}

std::expected<void, BundleFormatError> validate_bundle_structure(const fs::path& directory) {
  if (!entry_exists(directory / bundle::MANIFEST_ENTRY)) {
    return std::unexpected(BundleFormatError(BundleFormatError::Kind::MissingFile, "META-INF/MANIFEST.tarn"));
  }
  if (!entry_exists(directory / bundle::CHECKSUMS_ENTRY) && !entry_exists(directory / bundle::LEGACY_CHECKSUM_ENTRY)) {
    return std::unexpected(BundleFormatError(BundleFormatError::Kind::MissingFile,
                                             "Neither META-INF/CHECKSUMS.json nor META-INF/CHECKSUM.blake3 found"));
  }
  std::error_code ec;
  if (!fs::is_directory(directory / "bin", ec)) {
    return std::unexpected(BundleFormatError(BundleFormatError::Kind::InvalidStructure, "binaries directory not found"));
  }
  return {};
}

LoaderResult<UnpackedBundle> unpack_bundle(const fs::path& bundle_path, const bundle::ExtractionLimits& limits) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Unpacking bundle: {}", bundle_path.string()));
  auto kind = bundle::bundle_kind(bundle_path);
  if (!kind) return std::unexpected(LoaderError::invalid_bundle(kind.error()));
  if (*kind == bundle::BundleKind::Legacy) {
    KYR_LOG_WARN(kTarget, fmt::format("WARNING: Loading deprecated .tar.gz bundle: {}. Please convert to .kyrz format.",
                                      bundle_path.string()));
    return unpack_legacy_bundle(bundle_path, limits);
  }
  auto out = unpack_kyrz(bundle_path, limits);
  if (!out) {
    return std::unexpected(
        LoaderError::invalid_bundle(fmt::format("Failed to extract .kyrz bundle: {}", out.error().to_string())));
  }
  return std::move(*out);
}

LoaderResult<UnpackedBundle> unpack_legacy_bundle(const fs::path& bundle_path, const bundle::ExtractionLimits& limits) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Unpacking legacy .tar.gz bundle: {}", bundle_path.string()));
  auto temp = core::TempDir::create(".tmp");
  if (!temp) return std::unexpected(LoaderError::io(temp.error().to_string()));
  const fs::path root = temp->path();
  LegacyWriter writer(root);
  if (auto r = bundle::read_tar_gz(bundle_path, writer, limits); !r) {
    if (writer.error) return std::unexpected(*writer.error);
    return std::unexpected(LoaderError::io(r.error().to_string()));
  }
  if (!entry_exists(root / bundle::LEGACY_MANIFEST_ENTRY)) {
    return std::unexpected(LoaderError::invalid_bundle("Missing required kyr.tarn file in bundle"));
  }
  if (!entry_exists(root / bundle::LEGACY_ARTIFACTS_ENTRY)) {
    return std::unexpected(LoaderError::invalid_bundle("Missing required artifacts directory in bundle"));
  }
  UnpackedBundle out{root / bundle::LEGACY_MANIFEST_ENTRY,
                     root / bundle::LEGACY_ARTIFACTS_ENTRY,
                     existing(root / "config"),
                     existing(root / "resources"),
                     std::nullopt,
                     std::move(*temp),
                     std::nullopt};
  KYR_LOG_DEBUG(kTarget, fmt::format("Bundle unpacked successfully to: {}", root.string()));
  return out;
}

boost::asio::awaitable<LoaderResult<UnpackedBundle>> unpack_bundle_async(core::BlockingPool& pool, fs::path bundle_path,
                                                                        bundle::ExtractionLimits limits) {
  auto joined = co_await core::run_blocking(pool, &unpack_bundle, std::move(bundle_path), limits);
  if (!joined) co_return std::unexpected(LoaderError::io(fmt::format("unpacking stopped: {}", joined.error().to_string())));
  co_return std::move(*joined);
}

}  // namespace kyr::host
