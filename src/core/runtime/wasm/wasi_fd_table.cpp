/*
 * Hands out descriptor numbers as indices into slots_ and closes the host descriptors behind them.
 * close and renumber empty a slot and push its index onto free_. insert takes from free_ before it
 * grows slots_.
 */
#include "core/runtime/wasm/wasi_fd_table.hpp"

#include <unistd.h>

namespace kyr::core::runtime::wasm {

WasiFdTable::~WasiFdTable() {
  for (auto& slot : slots_) {
    if (slot && slot->host >= 0) ::close(slot->host);
  }
}

std::optional<std::int32_t> WasiFdTable::insert(WasiFd fd) {
  if (!free_.empty()) {
    const std::int32_t number = free_.back();
    free_.pop_back();
    slots_[static_cast<std::size_t>(number)] = std::move(fd);
    return number;
  }
  if (slots_.size() >= capacity_) return std::nullopt;
  slots_.emplace_back(std::move(fd));
  return static_cast<std::int32_t>(slots_.size() - 1);
}

// The range is checked before the cast, so a negative or too large number gives nullptr. A later
// insert may reallocate slots_ and leave the pointer dangling.
WasiFd* WasiFdTable::find(std::int64_t number) {
  if (number < 0 || static_cast<std::uint64_t>(number) >= slots_.size()) return nullptr;
  auto& slot = slots_[static_cast<std::size_t>(number)];
  return slot ? &*slot : nullptr;
}

bool WasiFdTable::close(std::int64_t number) {
  WasiFd* fd = find(number);
  if (fd == nullptr) return false;
  if (fd->host >= 0) ::close(fd->host);
  slots_[static_cast<std::size_t>(number)].reset();
  free_.push_back(static_cast<std::int32_t>(number));
  return true;
}

bool WasiFdTable::renumber(std::int64_t from, std::int64_t to) {
  WasiFd* source = find(from);
  WasiFd* target = find(to);
  if (source == nullptr || target == nullptr) return false;
  // Going on would close the entry's own host descriptor and then empty its slot.
  if (from == to) return true;
  if (target->host >= 0) ::close(target->host);
  *target = std::move(*source);
  slots_[static_cast<std::size_t>(from)].reset();
  free_.push_back(static_cast<std::int32_t>(from));
  return true;
}

}  // namespace kyr::core::runtime::wasm
