#pragma once
// Compiled guests by content: the key is a digest of the guest's bytes plus the settings
// that change the compiled code, so a file rebuilt at the same path compiles again. The
// cache holds at most a configured total of code, least recently used out; an evicted
// module lives on while a loaded module still uses it.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_security_config.hpp"

namespace kyr::core::runtime::wasm {

inline constexpr std::size_t kDefaultCompileCacheBytes = 256ULL * 1024 * 1024;

class CompiledModuleCache {
 public:
  explicit CompiledModuleCache(std::size_t max_total_bytes = kDefaultCompileCacheBytes)
      : max_total_bytes_(max_total_bytes) {}

  [[nodiscard]] static std::string key_for(std::span<const std::uint8_t> bytes, const WasmSecurityConfig& config);

  // A hit becomes the most recently used entry.
  [[nodiscard]] std::shared_ptr<const WasmCompiledModule> get(const std::string& key);
  // Replaces an entry of the same key, then evicts down to the bound.
  void insert(const std::string& key, std::shared_ptr<const WasmCompiledModule> module);
  void clear();
  void set_max_total_bytes(std::size_t bytes);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t total_bytes() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const WasmCompiledModule>>;
  void evict_locked();

  mutable std::mutex mutex_;
  std::size_t max_total_bytes_;
  std::size_t total_bytes_ = 0;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kyr::core::runtime::wasm
