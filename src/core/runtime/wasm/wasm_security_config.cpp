#include "core/runtime/wasm/wasm_security_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"

namespace kyr::core::runtime::wasm {

WasmSecurityConfig apply_wasm_bundle_limits(const WasmSecurityConfig& base, const WasmBundleLimits& limits) {
  const std::uint64_t pages = std::min(limits.memory_pages, kMaxBundleMemoryPages);
  if (limits.memory_pages > kMaxBundleMemoryPages) {
    KYR_LOG_WARN(kSecurityLogTarget,
                 fmt::format("Bundle requested {} memory pages ({}GB), clamped to max {} pages (4GB)", limits.memory_pages,
                             limits.memory_pages * kWasmPageSize / (1ULL << 30), kMaxBundleMemoryPages));
  }
  WasmSecurityConfig out = base;
  out.max_memory_bytes = std::min(pages * kWasmPageSize, base.max_memory_bytes);
  out.fuel_per_call = std::min(limits.fuel_per_call, base.fuel_per_call);
  KYR_LOG_DEBUG(kSecurityLogTarget,
                fmt::format("Applied bundle limits: memory={}MB ({} pages), fuel={}", out.max_memory_bytes / (1ULL << 20),
                            out.max_memory_bytes / kWasmPageSize, out.fuel_per_call));
  return out;
}

bool WasmResourceLimiter::memory_growing(std::uint64_t desired_bytes) {
  if (desired_bytes <= memory_limit_bytes_) {
    granted_memory_bytes_ = desired_bytes;
    return true;
  }
  KYR_LOG_WARN(kSecurityLogTarget, fmt::format("Memory limit exceeded: requested {} bytes, limit {} bytes", desired_bytes,
                                               memory_limit_bytes_));
  return false;
}

bool WasmResourceLimiter::table_growing(std::uint64_t desired_elements) {
  if (desired_elements < kMaxTableElements) return true;
  KYR_LOG_WARN(kSecurityLogTarget, fmt::format("Table size limit exceeded: {}", desired_elements));
  return false;
}

}  // namespace kyr::core::runtime::wasm
