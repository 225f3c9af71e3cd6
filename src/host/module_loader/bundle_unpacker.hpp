#pragma once
// Unpacking a bundle file into a private temporary directory. A .kyrz bundle's
// entries are checked before anything is written and its extracted bytes verified
// against META-INF/CHECKSUMS.json; a legacy .tar.gz bundle is unpacked without
// checksums. Nothing is ever written outside the
// temporary directory, no link is created, and modes are applied masked to 0o777.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "bundle/extraction_limits.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "host/module_loader/loader_error.hpp"

namespace kyr::host {

// An unpacked bundle; dropping it removes the directory and everything in it.
struct UnpackedBundle {
  std::filesystem::path manifest_path;
  std::filesystem::path artifacts_dir;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> assets_dir;
  std::optional<std::filesystem::path> docs_dir;
  core::TempDir temp_dir;
  // .kyrz: the files whose extracted bytes matched META-INF/CHECKSUMS.json, relative to
  // temp_dir ("bin/wasm/module.wasm"). A legacy bundle carries no checksums: none.
  std::optional<std::set<std::string>> verified_files;
};

class BundleFormatError {
 public:
  enum class Kind { InvalidStructure, MissingFile };
  BundleFormatError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

// Blocking: all file work happens on the calling thread. From a coroutine use
// unpack_bundle_async.
LoaderResult<UnpackedBundle> unpack_bundle(const std::filesystem::path& bundle,
                                           const bundle::ExtractionLimits& limits = {});
LoaderResult<UnpackedBundle> unpack_legacy_bundle(const std::filesystem::path& bundle,
                                                  const bundle::ExtractionLimits& limits = {});
std::expected<void, BundleFormatError> validate_bundle_structure(const std::filesystem::path& directory);

// unpack_bundle on the blocking pool.
boost::asio::awaitable<LoaderResult<UnpackedBundle>> unpack_bundle_async(core::BlockingPool& pool,
                                                                        std::filesystem::path bundle,
                                                                        bundle::ExtractionLimits limits = {});

}  // namespace kyr::host
