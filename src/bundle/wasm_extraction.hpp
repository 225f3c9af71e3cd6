#pragma once
// Extracting a WebAssembly module bundle for the WebAssembly runtime through the
// extraction and verification steps of every bundle load, into a private directory.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "core/runtime/wasm/runtime_config.hpp"
#include "core/security/trust_store.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::bundle {

inline constexpr std::uint64_t MAX_EXTRACTION_SIZE = 536870912;

class WasmBundleError {
 public:
  enum class Kind {
    BundleNotFound,
    InvalidZip,
    MissingManifest,
    ManifestParse,
    MissingWasmBinary,
    UnsupportedRuntime,
    MissingRuntimeConfig,
    InvalidWasmConfig,
    Io,
    Zip,
    ExtractionSizeLimitExceeded,
    ExtractionFailed,
  };
  WasmBundleError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static WasmBundleError size_exceeded(std::uint64_t size, std::uint64_t limit);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
};

// Owns the extracted directory; dropping it removes the directory.
class WasmBundleExtraction {
 public:
  WasmBundleExtraction(core::TempDir temp_dir) : temp_dir(std::move(temp_dir)) {}
  WasmBundleExtraction(WasmBundleExtraction&&) noexcept = default;
  WasmBundleExtraction& operator=(WasmBundleExtraction&&) noexcept = default;
  ~WasmBundleExtraction();

  core::TempDir temp_dir;
  std::filesystem::path manifest_path;
  core::tarn::TarnManifest manifest;
  core::runtime::wasm::WasmRuntimeConfig config;
  std::filesystem::path wasm_path;
  std::optional<std::filesystem::path> wit_path;
  std::optional<std::filesystem::path> component_path;
};

// The process runtime's guard of an extracted process bundle: owns the directory the
// same way; the process runtime adds what it needs beside the manifest.
class ProcessBundleExtraction {
 public:
  ProcessBundleExtraction(core::TempDir temp_dir, core::tarn::TarnManifest manifest)
      : temp_dir(std::move(temp_dir)), manifest(std::move(manifest)) {}
  ProcessBundleExtraction(ProcessBundleExtraction&&) noexcept = default;
  ProcessBundleExtraction& operator=(ProcessBundleExtraction&&) noexcept = default;
  ~ProcessBundleExtraction();

  core::TempDir temp_dir;
  core::tarn::TarnManifest manifest;
};

template <class T>
using WasmBundleResult = std::expected<T, WasmBundleError>;

struct WasmExtractionOptions {
  bool require_signatures = false;
  // Needed when signatures are required.
  core::security::SigningKeyTrustStore* trust_store = nullptr;
};

// Extracts a WebAssembly bundle on the blocking pool: every entry written under the
// path rules and its bytes verified against META-INF/CHECKSUMS.json, the manifest and
// its runtime section read, the module binary located; then, when signatures are
// required, the signature step of every bundle load on the module binary. There is
// no blocking form: none could await the trust store, and code must not run with its
// signature unchecked.
boost::asio::awaitable<WasmBundleResult<WasmBundleExtraction>> extract_wasm_bundle_async(
    core::BlockingPool& pool, std::filesystem::path bundle_path, WasmExtractionOptions options = {});

}  // namespace kyr::bundle
