#pragma once
// Opening a native module's shared library, the ABI gate that runs before any of its
// code, and the choice of its entry points (C ABI table or SDK handler).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "kyr/module.h"

namespace kyr::core::runtime::native {

inline constexpr std::uint32_t kExpectedAbiVersion = KYR_ABI_VERSION;

// The SDK buffer entry points; the pair crosses by value as two machine words.
struct SdkBuffer {
  std::uint8_t* ptr;
  std::size_t len;
};
using SdkHandleFn = SdkBuffer (*)(const std::uint8_t* request, std::size_t len);
using SdkFreeBufferFn = void (*)(std::uint8_t* ptr, std::size_t len);

// Owns one dlopen handle; closes it when destroyed.
class NativeLibrary {
 public:
  NativeLibrary() = default;
  explicit NativeLibrary(void* handle) : handle_(handle) {}
  NativeLibrary(NativeLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  NativeLibrary& operator=(NativeLibrary&& other) noexcept;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary() { close(); }

  [[nodiscard]] void* handle() const { return handle_; }
  void close();

  // dlerror is cleared right before the lookup; the error is the loader's text.
  [[nodiscard]] ResultOf<void*, std::string> symbol(const char* name) const;
  template <class Fn>
  [[nodiscard]] Fn function(const char* name) const {
    auto found = symbol(name);
    return found ? reinterpret_cast<Fn>(*found) : nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// dlopen with RTLD_LAZY alone. "Failed to load {}: {}".
[[nodiscard]] Result<NativeLibrary> open_module_library(const std::filesystem::path& path);

// Legacy modules (no kyr_abi_version) pass without their sizes being read.
[[nodiscard]] Result<void> check_module_abi(const NativeLibrary& library);

[[nodiscard]] Result<KyrModuleCreateFn> lookup_c_abi_factory(const NativeLibrary& library);

using InitFullFn = std::uint8_t (*)(void* handle, const void* context, void* runtime_handle);
[[nodiscard]] ResultOf<InitFullFn, std::string> lookup_init_full(const NativeLibrary& library);

enum class NativeAbi : std::uint8_t { C, Sdk };

// What the load keeps of a module's exports after the gate.
struct NativeEntries {
  NativeAbi abi = NativeAbi::C;
  void* module_handle = nullptr;  // null for SDK modules
  CModuleVTable vtable{};
  KyrFreeStringFn free_string = nullptr;
  SdkHandleFn handle_sdk = nullptr;
  SdkFreeBufferFn free_buffer_sdk = nullptr;
};

// Picks the ABI and builds the entry table; a C ABI module's factory is called here.
// Every string or buffer a module returns goes back through its own release export, so
// a module lacking the one its ABI uses is refused (ABIMissing) before its factory runs.
[[nodiscard]] Result<NativeEntries> select_module_entries(const NativeLibrary& library);

// The entry table installed for SDK modules: each entry warns and does nothing useful.
[[nodiscard]] CModuleVTable sdk_stub_vtable();

}  // namespace kyr::core::runtime::native
