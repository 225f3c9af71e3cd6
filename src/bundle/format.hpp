#pragma once
// What a bundle is: its two container kinds, the entry-path rules every path taken
// from a bundle or a manifest obeys, and the platform key of this build.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/validation/archive_path.hpp"

namespace kyr::bundle {

// Manifest validation needs the same rule, so it lives in core.
using core::archive_path_violation;
using core::validate_archive_path;

// The platform this host was built for.
inline constexpr std::string_view CURRENT = "linux-x86_64";

struct Platform {
  std::string os;
  std::string arch;

  // CURRENT split at its first '-'.
  static Platform current();
  bool operator==(const Platform&) const = default;
};

enum class BundleKind {
  Kyrz,    // ZIP archive, current layout
  Legacy,  // gzip-compressed tar archive (deprecated)
};

// The extension of the final path component as the bundle kind sees it: the text
// after its last '.', empty when there is none, when the name starts with its only
// dot, or when the extension is not valid UTF-8.
std::string bundle_extension(const std::filesystem::path& file);

// The container kind by extension alone ("kyrz", "gz" or "tar"), or the refusal text
// "Unsupported bundle format (extension: {}). Expected .kyrz or .tar.gz".
std::expected<BundleKind, std::string> bundle_kind(const std::filesystem::path& file);

// A file of a bundle unpacked at `root` as its author knows it: its path inside the
// bundle ("bin/wasm/echo.wasm"), never the host's unpack directory. A path that lies
// outside `root` shows its file name alone.
std::string entry_name(const std::filesystem::path& root, const std::filesystem::path& path);

// Names of the entries the host looks for.
inline constexpr std::string_view MANIFEST_ENTRY = "META-INF/MANIFEST.tarn";
inline constexpr std::string_view CHECKSUMS_ENTRY = "META-INF/CHECKSUMS.json";
inline constexpr std::string_view LEGACY_CHECKSUM_ENTRY = "META-INF/CHECKSUM.blake3";
inline constexpr std::string_view SIGNATURE_ENTRY = "META-INF/SIGNATURE.ed25519";
inline constexpr std::string_view DOCS_DIR = "META-INF/docs";
inline constexpr std::string_view BIN_DIR = "bin";
inline constexpr std::string_view LEGACY_MANIFEST_ENTRY = "kyr.tarn";
inline constexpr std::string_view LEGACY_ARTIFACTS_ENTRY = "artifacts";

}  // namespace kyr::bundle
