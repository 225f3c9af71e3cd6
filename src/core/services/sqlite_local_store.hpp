#pragma once
// SqliteLocalStore: a module's LocalStore in one SQLite database, table `kv` (text key,
// encrypted BLOB value). Values are encrypted with the store's key on the calling task;
// every statement runs on the blocking pool under the store's one mutex, so statements
// of one store never interleave and a batch is seen all at once. Every failure is
// CoreError::Runtime with the operation's text; no failure closes the store.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/async/blocking_strand.hpp"
#include "core/security/value_encryption.hpp"
#include "core/services/local_store.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::services {

// Where a module's file store lies under `dir`: name@version/store.db, one database per
// module version whatever its instance, so its rows outlive restarts and reloads. Name and
// version are each one path component with every byte outside [A-Za-z0-9._+-]
// percent-encoded (so no id text can name another directory). Refuses an id whose name
// or version is empty, "." or "..", without echoing it.
[[nodiscard]] Result<std::filesystem::path> local_store_path(const std::filesystem::path& dir, const ModuleId& id);
inline constexpr std::string_view kLocalStoreFileName = "store.db";
// The directory of a module version's store under the stores' directory.
[[nodiscard]] std::string local_store_dir_name(std::string_view name, std::string_view version);

// Stores of the older instance-keyed form (name@version/<instance>.db) beside the store
// at `store_path`: the newest (its WAL counted) becomes the store, the others are
// removed. Returns the number of files moved or removed. Follows no link. Blocking.
std::size_t adopt_instance_stores(const std::filesystem::path& store_path);

// Removes every module version's store directory under `dir` whose name is not in `kept`
// (names as local_store_dir_name gives them); returns the names removed, sorted. Follows
// no link and touches nothing but name@version directories. Blocking.
std::vector<std::string> collect_local_stores(const std::filesystem::path& dir, const std::set<std::string>& kept);

class SqliteLocalStore final : public LocalStore {
 public:
  // Opens or creates the database at `path`, creating missing parent directories. The
  // file and its directory must not be symbolic links. Statements run on `pool`, the
  // process-wide blocking pool when none is given; the key is copied.
  static Result<std::shared_ptr<SqliteLocalStore>> open(const std::filesystem::path& path,
                                                       const security::ValueKey& key, BlockingPool* pool = nullptr);
  // A private in-memory database with a random key of its own; its rows go with it.
  static Result<std::shared_ptr<SqliteLocalStore>> open_in_memory(BlockingPool* pool = nullptr);

  boost::asio::awaitable<Result<std::optional<LocalValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, LocalValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  // Matches keys with SQLite's LIKE: the prefix is not escaped, so '%' and '_' in it
  // are wildcards and ASCII letters match regardless of case.
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) override;
  boost::asio::awaitable<Result<std::vector<LocalEntry>>> scan(std::string_view prefix) override;
  boost::asio::awaitable<Result<void>> put_batch(std::span<const LocalEntry> entries) override;
  boost::asio::awaitable<Result<std::uint64_t>> delete_batch(std::span<const std::string> keys) override;
  boost::asio::awaitable<Result<void>> clear() override;

  // The connection, its mutex and its prepared statements; shared with every blocking
  // job in flight, so it outlives a store released while one runs.
  struct Connection;

  SqliteLocalStore(std::shared_ptr<Connection> conn, const security::ValueKey& key, BlockingPool& pool);

 private:
  // Runs `body(Connection&)` as one blocking job under the connection's mutex.
  template <class T, class Body>
  static boost::asio::awaitable<Result<T>> on_connection(std::shared_ptr<Connection> conn,
                                                         std::shared_ptr<BlockingStrand> strand, Body body);

  std::shared_ptr<Connection> conn_;
  security::ValueKey key_;
  // The connection's jobs, queued in order on the pool: they run one at a time anyway,
  // so they take one pool thread between them instead of each waiting on the mutex.
  std::shared_ptr<BlockingStrand> strand_;
};

}  // namespace kyr::core::services
