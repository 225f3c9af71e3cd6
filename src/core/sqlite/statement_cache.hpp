#pragma once
// Prepared statements of one connection kept by their SQL text, so a statement that
// runs on every call is compiled once. Least recently used ones are finalized beyond
// the capacity. Used by one thread at a time, like its Database.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::sqlite {

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  // A statement lent out of the cache. It goes back reset and with its bindings
  // cleared when the lease ends, whatever path the borrower leaves by. While lent it
  // is not in the cache: a second lease of the same text meanwhile prepares its own.
  class Lease {
   public:
    Lease(StatementCache* cache, std::string sql, Statement statement)
        : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Statement* operator->() { return &statement_; }
    Statement& operator*() { return statement_; }

   private:
    StatementCache* cache_;
    std::string sql_;
    Statement statement_;
  };

  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of `sql`, or a newly prepared one. `db` must be the database
  // every earlier statement of this cache came from, and must outlive the lease.
  SqliteResult<Lease> prepare(Database& db, std::string_view sql);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Finalizes every cached statement (leases out keep theirs).
  void clear();

 private:
  struct Entry {
    std::string sql;
    Statement statement;
  };

  void give_back(std::string sql, Statement statement);

  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into entries_
};

}  // namespace kyr::core::sqlite
