#pragma once
// What the reconciliation loop asks before it turns a bundle into a module: is the
// runtime it needs configured, and which file of an unpacked bundle is the artefact.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/types/runtime_type.hpp"
#include "host/reconcile/reconcile_error.hpp"

namespace kyr::core::runtime::wasm {
class WasmRuntimeProvider;
}
namespace kyr::core::process {
class ProcessRuntimeProvider;
}
namespace kyr::core::runtime {
class RuntimeProvider;
}

namespace kyr::host {

template <class T>
using ReconcileResult = std::expected<T, ReconcileError>;

// Presence only: the provider is neither locked nor called.
ReconcileResult<std::reference_wrapper<core::runtime::wasm::WasmRuntimeProvider>> require_wasm_provider(
    const std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider>& provider);
ReconcileResult<std::reference_wrapper<core::process::ProcessRuntimeProvider>> require_process_provider(
    const std::shared_ptr<core::process::ProcessRuntimeProvider>& provider);
// The same gates over the host's provider slots, which tests may fill with fakes.
ReconcileResult<std::reference_wrapper<core::runtime::RuntimeProvider>> require_wasm_provider(
    const std::shared_ptr<core::runtime::RuntimeProvider>& provider);
ReconcileResult<std::reference_wrapper<core::runtime::RuntimeProvider>> require_process_provider(
    const std::shared_ptr<core::runtime::RuntimeProvider>& provider);

// The artefact of a native or process module under `artifacts_dir`/native or /process:
// the first regular file (byte order of names) of this host's platform subdirectory,
// else the first regular file directly in the runtime's directory. Other platforms'
// subdirectories are not looked into, and a link that resolves outside the artefacts
// directory is skipped. `platform` defaults to this build's.
ReconcileResult<std::filesystem::path> find_runtime_artifact(const std::filesystem::path& artifacts_dir,
                                                             core::RuntimeType runtime,
                                                             std::string_view platform = {});

}  // namespace kyr::host
