/*
 * Keeps compiled modules in a list ordered by last use, with a map from key to list node for quick
 * lookup. One mutex guards the list, the map and the byte total, which must change together.
 */
#include "core/runtime/wasm/compiled_module_cache.hpp"

#include <fmt/format.h>

#include "core/security/blake3.hpp"

namespace kyr::core::runtime::wasm {

namespace {
std::size_t cost(const WasmCompiledModule& m) { return m.bytes.size(); }
}  // namespace

std::string CompiledModuleCache::key_for(std::span<const std::uint8_t> bytes, const WasmSecurityConfig& config) {
  // A second load of a large module is mostly this digest: BLAKE3 runs several times
  // faster than SHA-256 over megabytes and is as collision resistant.
  return fmt::format("{}/mem={}/fuel={}", security::blake3_hex(bytes), config.max_memory_bytes,
                     config.fuel_metering ? 1 : 0);
}

std::shared_ptr<const WasmCompiledModule> CompiledModuleCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator held in `index_` stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void CompiledModuleCache::insert(const std::string& key, std::shared_ptr<const WasmCompiledModule> module) {
  if (!module) return;
  std::lock_guard lock(mutex_);
  // The old entry must go first, since emplacing an existing key would leave the map pointing at
  // the old node.
  if (auto it = index_.find(key); it != index_.end()) {
    total_bytes_ -= cost(*it->second->second);
    lru_.erase(it->second);
    index_.erase(it);
  }
  total_bytes_ += cost(*module);
  lru_.emplace_front(key, std::move(module));
  index_.emplace(key, lru_.begin());
  evict_locked();
}

void CompiledModuleCache::evict_locked() {
  // The newest entry is evicted last: with a bound of 100, adding 50 to a cached 60 drops the 60.
  // A module larger than the whole bound empties the cache, itself included.
  while (total_bytes_ > max_total_bytes_ && !lru_.empty()) {
    auto& last = lru_.back();
    total_bytes_ -= cost(*last.second);
    // The map entry goes before the node, because `last` refers into it.
    index_.erase(last.first);
    lru_.pop_back();
  }
}

void CompiledModuleCache::clear() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  total_bytes_ = 0;
}

void CompiledModuleCache::set_max_total_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  max_total_bytes_ = bytes;
  evict_locked();
}

std::size_t CompiledModuleCache::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::size_t CompiledModuleCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace kyr::core::runtime::wasm
