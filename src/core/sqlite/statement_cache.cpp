/*
 * Keeps compiled statements for reuse, looked up by their SQL text, in a list that is trimmed from
 * the back. prepare() moves a statement out of its entry into a Lease, whose destructor hands it
 * back through put_back(). The cache must outlive such leases, which hold a pointer to it and an
 * iterator into its lists.
 */
#include "core/sqlite/statement_cache.hpp"

#include <utility>

namespace kyr::core::sqlite {

StatementCache::Lease::Lease(Lease&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), slot_(other.slot_), statement_(std::move(other.statement_)) {}

StatementCache::Lease::~Lease() {
  if (cache_ == nullptr) return;
  statement_.reset();
  // A reset keeps bindings, so without this the next borrower would start with old values.
  statement_.clear_bindings();
  cache_->put_back(slot_, std::move(statement_));
}

SqliteResult<StatementCache::Lease> StatementCache::prepare(Database& db, std::string_view sql) {
  auto found = index_.find(sql);
  if (found != index_.end() && !found->second->lent) {
    auto slot = found->second;
    slot->lent = true;
    ++lent_;
    Statement statement = std::move(*slot->statement);
    slot->statement.reset();
    return Lease(this, slot, std::move(statement));
  }
  auto prepared = db.prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The same text lent already: this lease has a statement of its own.
  if (found != index_.end() || capacity_ == 0) return Lease(std::move(*prepared));
  // Entered as lent, so trim() cannot erase the entry before the lease takes its iterator.
  entries_.push_front(Entry{std::string(sql), std::nullopt, true, false});
  ++lent_;
  index_.emplace(entries_.front().sql, entries_.begin());
  trim();
  return Lease(this, entries_.begin(), std::move(*prepared));
}

void StatementCache::put_back(std::list<Entry>::iterator slot, Statement statement) {
  if (slot->detached) {
    detached_.erase(slot);
    return;
  }
  slot->statement.emplace(std::move(statement));
  slot->lent = false;
  --lent_;
  // Splicing relinks the node, so the iterator held in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, slot);
  trim();
}

// Finalizes the least recently used statements beyond the capacity; lent ones stay
// until they come back.
void StatementCache::trim() {
  auto it = entries_.end();
  while (size() > capacity_ && it != entries_.begin()) {
    --it;
    if (it->lent) continue;
    index_.erase(it->sql);
    it = entries_.erase(it);
  }
}

void StatementCache::clear() {
  index_.clear();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->lent) {
      it->detached = true;
      --lent_;
      // The lease's iterator survives the move, letting put_back() erase the entry later.
      detached_.splice(detached_.end(), entries_, it);
    } else {
      entries_.erase(it);
    }
    it = next;
  }
}

}  // namespace kyr::core::sqlite
