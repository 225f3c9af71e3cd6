#include "core/runtime/native/native_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/dispatch/native_entry.hpp"

namespace kyr::core::runtime::native {

// The table modules see in the published header is the one the dispatch fills.
static_assert(sizeof(KyrHostServiceTable) == sizeof(HostServiceTable));
static_assert(offsetof(KyrHostServiceTable, context) == offsetof(HostServiceTable, context));
static_assert(offsetof(KyrHostServiceTable, service_call) == offsetof(HostServiceTable, service_call));
static_assert(offsetof(KyrHostServiceTable, free_buffer) == offsetof(HostServiceTable, free_buffer));
static_assert(offsetof(KyrHostServiceTable, release_context) == offsetof(HostServiceTable, release_context));
static_assert(offsetof(KyrHostServiceTable, runtime_handle) == offsetof(HostServiceTable, runtime_handle));

namespace {

constexpr std::string_view kTarget = "kyr_core::runtime::native::wrapper";

std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

char* host_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::uint8_t sdk_stub_init(void*, const CContext*) {
  KYR_LOG_WARN(kTarget, "sdk_stub_init called - SDK module should not use C ABI vtable");
  return 1;
}
CResponse sdk_stub_handle(void*, const CMessage*) {
  KYR_LOG_WARN(kTarget, "sdk_stub_handle called - SDK module should not use C ABI vtable");
  return CResponse{0, nullptr, host_string("SDK stub function called incorrectly")};
}
std::uint8_t sdk_stub_shutdown(void*) {
  KYR_LOG_WARN(kTarget, "sdk_stub_shutdown called - SDK module should not use C ABI vtable");
  return 1;
}
const char* sdk_stub_metadata(void*) {
  KYR_LOG_WARN(kTarget, "sdk_stub_metadata called - SDK module should not use C ABI vtable");
  return host_string("{}");
}
void sdk_stub_destroy(void*) {
  KYR_LOG_WARN(kTarget, "sdk_stub_destroy called - SDK module should not use C ABI vtable");
}

}  // namespace

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void NativeLibrary::close() {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

ResultOf<void*, std::string> NativeLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return fail(std::string("library not open"));
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) return fail(loader_error(fmt::format("symbol {} not found", name)));
  return found;
}

Result<NativeLibrary> open_module_library(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return fail(CoreError::module_load(fmt::format("Failed to load {}: path holds a NUL byte", path.string())));
  }
  ::dlerror();
  void* handle = ::dlopen(text.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    return fail(CoreError::module_load(
        fmt::format("Failed to load {}: {}", path.string(), loader_error("dlopen failed without a reported error"))));
  }
  return NativeLibrary(handle);
}

Result<void> check_module_abi(const NativeLibrary& library) {
  const auto version_fn = library.function<KyrAbiVersionFn>("kyr_abi_version");
  if (version_fn == nullptr) return {};
  const std::uint32_t version = version_fn();
  if (version != kExpectedAbiVersion) return fail(CoreError::abi_version_mismatch(kExpectedAbiVersion, version));

  const auto sizes_sym = library.symbol("kyr_abi_sizes");
  if (!sizes_sym) {
    return fail(CoreError::abi_missing(
        "kyr_abi_sizes",
        "Module does not export ABI sizes function. This is a CRITICAL safety requirement. Error: " +
            sizes_sym.error()));
  }
  AbiSizes sizes{};
  reinterpret_cast<KyrAbiSizesFn>(*sizes_sym)(&sizes);
  if (sizes.abi_version != kExpectedAbiVersion) {
    return fail(CoreError::abi_version_mismatch(kExpectedAbiVersion, sizes.abi_version));
  }
  const struct {
    const char* name;
    std::uint64_t expected;
    std::uint64_t found;
  } checks[] = {
      {"CMessage", sizeof(CMessage), sizes.cmessage_size},
      {"CResponse", sizeof(CResponse), sizes.cresponse_size},
      {"CContext", sizeof(CContext), sizes.ccontext_size},
      {"CModuleVTable", sizeof(CModuleVTable), sizes.cmodule_vtable_size},
      {"CModuleResult", sizeof(CModuleResult), sizes.cmodule_result_size},
  };
  for (const auto& c : checks) {
    if (c.found != c.expected) return fail(CoreError::abi_size_mismatch(c.name, c.expected, c.found));
  }
  return {};
}

Result<KyrModuleCreateFn> lookup_c_abi_factory(const NativeLibrary& library) {
  auto found = library.symbol("kyr_module_create");
  if (!found) return fail(CoreError::module_load("C ABI factory function not found: " + found.error()));
  return reinterpret_cast<KyrModuleCreateFn>(*found);
}

ResultOf<InitFullFn, std::string> lookup_init_full(const NativeLibrary& library) {
  auto found = library.symbol("kyr_module_init_full");
  if (!found) return fail(std::move(found.error()));
  return reinterpret_cast<InitFullFn>(*found);
}

Result<NativeEntries> select_module_entries(const NativeLibrary& library) {
  const bool has_c = library.symbol("kyr_module_create").has_value();
  const auto handle_sdk = library.function<SdkHandleFn>("kyr_module_handle_sdk");
  if (!has_c && handle_sdk == nullptr) {
    return fail(CoreError::module_load(
        "Module has neither C ABI (kyr_module_create) nor SDK handler (kyr_module_handle_sdk)"));
  }
  NativeEntries entries;
  entries.handle_sdk = handle_sdk;
  if (handle_sdk != nullptr) {
    auto free_buffer = library.symbol("kyr_module_free_buffer_sdk");
    if (!free_buffer) {
      return fail(CoreError::abi_missing("kyr_module_free_buffer_sdk",
                                         "SDK response buffers must be released by the module: " + free_buffer.error()));
    }
    entries.free_buffer_sdk = reinterpret_cast<SdkFreeBufferFn>(*free_buffer);
  }
  if (!has_c) {
    entries.abi = NativeAbi::Sdk;
    entries.vtable = sdk_stub_vtable();
    return entries;
  }
  auto free_string = library.symbol("kyr_free_string");
  if (!free_string) {
    return fail(CoreError::abi_missing("kyr_free_string",
                                       "C ABI response strings must be released by the module: " + free_string.error()));
  }
  entries.free_string = reinterpret_cast<KyrFreeStringFn>(*free_string);
  auto factory = lookup_c_abi_factory(library);
  if (!factory) return fail(std::move(factory.error()));
  const CModuleResult created = (*factory)();
  if (created.handle == nullptr) return fail(CoreError::module_load("Factory returned null handle"));
  // A table we cannot call through is refused; the instance still gets its destroy.
  const char* missing = created.vtable.handle == nullptr     ? "handle"
                        : created.vtable.shutdown == nullptr ? "shutdown"
                        : created.vtable.destroy == nullptr  ? "destroy"
                                                             : nullptr;
  if (missing != nullptr) {
    if (created.vtable.destroy != nullptr) created.vtable.destroy(created.handle);
    return fail(CoreError::module_load(fmt::format("C ABI vtable entry '{}' is null", missing)));
  }
  entries.abi = NativeAbi::C;
  entries.module_handle = created.handle;
  entries.vtable = created.vtable;
  return entries;
}

CModuleVTable sdk_stub_vtable() {
  return CModuleVTable{sdk_stub_init, sdk_stub_handle, sdk_stub_shutdown, sdk_stub_metadata, sdk_stub_destroy};
}

}  // namespace kyr::core::runtime::native
