#include "host/deploy/artifact_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "core/runtime/native/native_library.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;

HostError load_failed(std::string_view shown, const std::string& why) {
  return HostError::module_load_error(fmt::format("Failed to load {} module: {}", shown, why));
}

// Blocking. Regular files only: a FIFO would hold the thread, a directory is no module.
core::Result<void> compiles(const std::shared_ptr<core::runtime::wasm::WasmEngine>& engine, const fs::path& path) {
  auto bytes = core::read_file<std::vector<std::uint8_t>>(path);
  if (!bytes) return core::fail(core::CoreError::runtime(fmt::format("Failed to read WASM file: {}", bytes.error().to_string())));
  auto compiled = engine->compile(*bytes);
  if (!compiled) return core::fail(std::move(compiled.error()));
  return {};
}

// Blocking. The library's constructors run, as they will at the load.
core::Result<void> opens(const fs::path& path) {
  auto library = core::runtime::native::open_module_library(path);
  if (!library) return core::fail(std::move(library.error()));
  return core::runtime::native::check_module_abi(*library);
}

}  // namespace

boost::asio::awaitable<HostResult<void>> check_directory_artifact(
    std::shared_ptr<HostRuntime> host, fs::path directory, std::shared_ptr<const core::tarn::TarnManifest> manifest) {
  if (auto paths = check_manifest_paths(directory, *manifest); !paths) co_return core::fail(std::move(paths.error()));
  const auto runtime = choose_directory_runtime(*manifest);
  const auto artifact = manifest->artifacts.find(std::string(runtime.name));
  if (artifact == manifest->artifacts.end()) {
    co_return core::fail(HostError::module_load_error(fmt::format("No {} artifact found in manifest", runtime.name)));
  }
  const auto path = directory / "bin" / artifact->second.path;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return core::fail(HostError::module_load_error(fmt::format("Artifact not found: {}", path.string())));
  }
  core::BlockingPool& pool = host->blocking_pool != nullptr ? *host->blocking_pool : core::shared_blocking_pool();
  switch (runtime.type) {
    case core::RuntimeType::Process:
      co_return HostResult<void>{};
    case core::RuntimeType::Wasm: {
      auto provider = std::dynamic_pointer_cast<core::runtime::wasm::WasmRuntimeProvider>(host->wasm_provider);
      // Without the runtime the load itself reports what is missing.
      if (!provider) co_return HostResult<void>{};
      auto job = [engine = provider->engine(), path] { return compiles(engine, path); };
      auto done = co_await core::run_blocking(pool, std::move(job));
      if (!done) co_return core::fail(load_failed("WASM", done.error().to_string()));
      if (!*done) co_return core::fail(load_failed("WASM", done->error().to_string()));
      co_return HostResult<void>{};
    }
    case core::RuntimeType::Native: {
      auto job = [path] { return opens(path); };
      auto done = co_await core::run_blocking(pool, std::move(job));
      if (!done) co_return core::fail(load_failed("native", done.error().to_string()));
      if (!*done) co_return core::fail(load_failed("native", done->error().to_string()));
      co_return HostResult<void>{};
    }
  }
  co_return HostResult<void>{};
}

}  // namespace kyr::host
