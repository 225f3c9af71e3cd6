#include "core/sqlite/statement_cache.hpp"

#include <utility>

namespace kyr::core::sqlite {

StatementCache::Lease::Lease(Lease&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)),
      statement_(std::move(other.statement_)) {}

StatementCache::Lease::~Lease() {
  if (cache_ == nullptr) return;
  statement_.reset();
  statement_.clear_bindings();
  cache_->give_back(std::move(sql_), std::move(statement_));
}

SqliteResult<StatementCache::Lease> StatementCache::prepare(Database& db, std::string_view sql) {
  if (auto found = index_.find(sql); found != index_.end()) {
    auto it = found->second;
    index_.erase(found);
    std::string text = std::move(it->sql);
    Statement statement = std::move(it->statement);
    entries_.erase(it);
    return Lease(this, std::move(text), std::move(statement));
  }
  auto prepared = db.prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return Lease(this, std::string(sql), std::move(*prepared));
}

void StatementCache::give_back(std::string sql, Statement statement) {
  if (capacity_ == 0) return;
  // A second lease of the same text came back first: keep one of them.
  if (index_.contains(sql)) return;
  entries_.push_front(Entry{std::move(sql), std::move(statement)});
  index_.emplace(entries_.front().sql, entries_.begin());
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().sql);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace kyr::core::sqlite
