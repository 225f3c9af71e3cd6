#pragma once
// Prepared statements of one connection kept by their SQL text, so a statement that
// runs on every call is compiled once. Least recently used ones are finalized beyond
// the capacity. Used by one thread at a time, like its Database.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::sqlite {

class StatementCache {
  // A lent entry keeps its place, empty, until its lease ends: no list or index node
  // is made or freed per lease.
  struct Entry {
    std::string sql;
    std::optional<Statement> statement;  // empty while lent
    bool lent = false;
    bool detached = false;  // cleared while lent: dropped when it comes back
  };

 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  // A statement lent out of the cache. It goes back reset and with its bindings
  // cleared when the lease ends, whatever path the borrower leaves by. While lent it
  // is not in the cache: a second lease of the same text meanwhile prepares its own.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Statement* operator->() { return &statement_; }
    Statement& operator*() { return statement_; }

   private:
    friend class StatementCache;
    // A statement whose cache entry waits for it (`slot`), or, without a cache, one of
    // its own that is finalized when the lease ends.
    Lease(StatementCache* cache, std::list<Entry>::iterator slot, Statement statement)
        : cache_(cache), slot_(slot), statement_(std::move(statement)) {}
    explicit Lease(Statement statement) : cache_(nullptr), statement_(std::move(statement)) {}

    StatementCache* cache_;
    std::list<Entry>::iterator slot_{};
    Statement statement_;
  };

  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of `sql`, or a newly prepared one. `db` must be the database
  // every earlier statement of this cache came from, and must outlive the lease.
  SqliteResult<Lease> prepare(Database& db, std::string_view sql);

  // Statements held, not counting those lent out.
  [[nodiscard]] std::size_t size() const { return entries_.size() - lent_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Finalizes every cached statement (leases out keep theirs).
  void clear();

 private:
  void put_back(std::list<Entry>::iterator slot, Statement statement);
  void trim();

  std::size_t capacity_;
  std::size_t lent_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::list<Entry> detached_;  // lent when `clear` ran: dropped when their leases end
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into entries_
};

}  // namespace kyr::core::sqlite
