#include "core/mesh/raft/remembered_requests.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/security/crypto_random.hpp"

namespace kyr::core::mesh {

RememberedRequests::Row RememberedRequests::Row::of(std::span<const std::uint8_t> id, std::int64_t index,
                                                    std::int64_t at_ms) {
  Row row;
  std::copy_n(id.begin(), std::min(id.size(), row.id.size()), row.id.begin());
  row.index = static_cast<std::uint64_t>(index);
  row.at_ms = at_ms;
  return row;
}

RememberedRequests::IdHash RememberedRequests::secret_hash() {
  // One key for the process, drawn once: state machines made later share it.
  static const IdHash key = [] {
    std::array<std::uint8_t, 16> bytes{};
    IdHash h;
    if (security::fill_random(bytes)) {
      std::memcpy(&h.k0, bytes.data(), 8);
      std::memcpy(&h.k1, bytes.data() + 8, 8);
    } else {
      // No random source: an address and a time, which peers cannot read either.
      h.k0 = reinterpret_cast<std::uintptr_t>(&bytes) ^ static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      h.k1 = reinterpret_cast<std::uintptr_t>(&secret_hash);
    }
    return h;
  }();
  return key;
}

RememberedRequests::RememberedRequests(std::int64_t kept, std::int64_t max_age_ms)
    : kept_(kept), max_age_ms_(max_age_ms), by_id_(0, secret_hash()) {}

ResultOf<void, std::string> RememberedRequests::reset(std::vector<Row> rows, std::uint64_t last_index) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
  RememberedRequests next(kept_, max_age_ms_);
  for (const auto& row : rows) {
    if (row.index == 0 || row.index > last_index) {
      return fail(fmt::format("remembered request at index {} outside 1..{}", row.index, last_index));
    }
    if (next.by_index_.contains(row.index)) return fail(fmt::format("two remembered requests at index {}", row.index));
    if (next.by_id_.contains(row.id)) return fail(fmt::format("request id remembered twice (index {})", row.index));
    (void)next.insert(row);
  }
  by_index_ = std::move(next.by_index_);
  by_time_ = std::move(next.by_time_);
  by_id_ = std::move(next.by_id_);
  undo_.clear();
  return {};
}

std::optional<std::uint64_t> RememberedRequests::find(const RequestId& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// The three maps hold the same rows, so the forgetting loops always end: one row per
// index, and an id names the row that holds it.
bool RememberedRequests::insert(const Row& row) {
  if (!by_index_.emplace(row.index, Slot{row.id, row.at_ms}).second) return false;
  by_time_.emplace(row.at_ms, row.index);
  by_id_.emplace(row.id, row.index);
  return true;
}

void RememberedRequests::erase(std::uint64_t index) {
  auto it = by_index_.find(index);
  if (it == by_index_.end()) return;
  by_time_.erase({it->second.at_ms, index});
  if (auto id = by_id_.find(it->second.id); id != by_id_.end() && id->second == index) by_id_.erase(id);
  by_index_.erase(it);
}

void RememberedRequests::forget(std::uint64_t index, std::vector<std::uint64_t>& forgotten) {
  auto it = by_index_.find(index);
  if (it == by_index_.end()) return;
  undo_.push_back(Change{false, Row{it->second.id, index, it->second.at_ms}});
  erase(index);
  forgotten.push_back(index);
}

void RememberedRequests::remember(const Row& row, std::vector<std::uint64_t>& forgotten) {
  // The table's key refuses a second row at an index before it gets here.
  if (!insert(row)) return;
  undo_.push_back(Change{true, row});
  // The same rule as ever: every index up to `kept` entries back, and every row
  // older than the age bound at this entry's time.
  const auto kept = static_cast<std::uint64_t>(kept_);
  if (row.index > kept) {
    while (!by_index_.empty() && by_index_.begin()->first <= row.index - kept) forget(by_index_.begin()->first, forgotten);
  }
  const std::int64_t min_time = row.at_ms < std::numeric_limits<std::int64_t>::min() + max_age_ms_
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : row.at_ms - max_age_ms_;
  while (!by_time_.empty() && by_time_.begin()->first < min_time) forget(by_time_.begin()->second, forgotten);
}

void RememberedRequests::undo_to(std::size_t mark) {
  while (undo_.size() > mark) {
    const Change change = undo_.back();
    undo_.pop_back();
    if (change.added) {
      erase(change.row.index);
    } else {
      (void)insert(change.row);
    }
  }
}

}  // namespace kyr::core::mesh
