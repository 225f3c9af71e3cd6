#include "host/reconcile/runtime_gates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bundle/format.hpp"
#include "core/runtime/runtime_provider.hpp"

namespace kyr::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoWasm = "WASM runtime not available in this configuration";
constexpr std::string_view kNoProcess = "Process runtime not available in this configuration";

template <class Provider>
ReconcileResult<std::reference_wrapper<Provider>> require_present(const std::shared_ptr<Provider>& provider,
                                                                  std::string_view missing) {
  if (!provider) return std::unexpected(ReconcileError::module_load_failed(std::string(missing)));
  return std::ref(*provider);
}

}  // namespace

ReconcileResult<std::reference_wrapper<core::runtime::wasm::WasmRuntimeProvider>> require_wasm_provider(
    const std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider>& provider) {
  return require_present(provider, kNoWasm);
}

ReconcileResult<std::reference_wrapper<core::process::ProcessRuntimeProvider>> require_process_provider(
    const std::shared_ptr<core::process::ProcessRuntimeProvider>& provider) {
  return require_present(provider, kNoProcess);
}

ReconcileResult<std::reference_wrapper<core::runtime::RuntimeProvider>> require_wasm_provider(
    const std::shared_ptr<core::runtime::RuntimeProvider>& provider) {
  return require_present(provider, kNoWasm);
}

ReconcileResult<std::reference_wrapper<core::runtime::RuntimeProvider>> require_process_provider(
    const std::shared_ptr<core::runtime::RuntimeProvider>& provider) {
  return require_present(provider, kNoProcess);
}

namespace {

bool within(const fs::path& root, const fs::path& resolved) {
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == resolved.end() || *r != *p) return false;
  }
  return true;
}

// Where `entry` leads when it stays under `root`; nothing otherwise or when unreadable.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& entry) {
  std::error_code ec;
  auto resolved = fs::canonical(entry, ec);
  if (ec || !within(root, resolved)) return std::nullopt;
  return resolved;
}

// The regular files directly in `dir`, in byte order of their names, links judged by
// what they lead to.
std::optional<fs::path> first_regular_file(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& p : names) {
    auto resolved = resolve_inside(root, p);
    if (!resolved) continue;
    std::error_code st;
    if (fs::is_regular_file(*resolved, st)) return p;
  }
  return std::nullopt;
}

}  // namespace

ReconcileResult<fs::path> find_runtime_artifact(const fs::path& artifacts_dir, core::RuntimeType runtime,
                                                std::string_view platform) {
  const std::string_view type_name = runtime == core::RuntimeType::Process ? "Process" : "Native";
  auto not_found = [&] {
    return std::unexpected(
        ReconcileError::module_load_failed(fmt::format("{} artifact not found in bundle artifacts_dir", type_name)));
  };
  if (runtime == core::RuntimeType::Wasm) return not_found();
  if (platform.empty()) platform = bundle::CURRENT;
  std::error_code ec;
  const auto root = fs::canonical(artifacts_dir, ec);
  if (ec) return not_found();
  const fs::path dir = artifacts_dir / (runtime == core::RuntimeType::Process ? "process" : "native");
  const auto resolved_dir = resolve_inside(root, dir);
  if (!resolved_dir || !fs::is_directory(*resolved_dir, ec)) return not_found();

  const fs::path platform_dir = dir / std::string(platform);
  if (auto resolved = resolve_inside(root, platform_dir); resolved && fs::is_directory(*resolved, ec)) {
    if (auto found = first_regular_file(root, platform_dir)) return *found;
  }
  if (auto found = first_regular_file(root, dir)) return *found;
  return not_found();
}

}  // namespace kyr::host
