#pragma once
// The operator trust store: who may administer the host. Each operator is a public-key
// text (64 lower-case hexadecimal characters for the admin handshake to match it) with
// one role, kept in memory and written whole to a TOML file after every change.
//
// Several processes may change one file (the host and offline `kyr trust` edits): each
// change takes an advisory lock on a lock file beside the store (`lock_path_for`),
// re-reads the file under it, applies itself to what it read and writes the result, so
// no writer loses another's operator. Lookups read the in-memory table, refreshed by
// every change. A failed save leaves the change in memory and the file behind; until a
// later save succeeds, changes apply to memory rather than to a re-read.
// Copies of a TrustStore share one table. Every operation blocks the calling thread for
// a short section (the file work of a change, and waiting for another process's
// change, included); all are thread-safe. Public keys are lower-cased on every write.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rbac/rbac_error.hpp"
#include "core/rbac/trust_store_file.hpp"
#include "core/types/operator_entry.hpp"

namespace kyr::core::rbac {

inline constexpr std::string_view kTrustStoreTarget = "kyr_core::rbac::trust_store";

struct TrustStoreOptions {
  // The one key that may become the first Admin of an empty store, as the operator
  // named it in the configuration. None: an empty store gains no Admin by itself.
  std::optional<std::string> bootstrap_admin_key;
};

class TrustStore {
 public:
  // Start-up's constructor: creates the parent directory when missing; a missing file
  // becomes an empty store saved at once (warning logged; under the lock, so a store
  // another process creates meanwhile is loaded, not overwritten); otherwise `load`,
  // warning when the file holds no operator. The size gauge is set only by `load`.
  [[nodiscard]] static RbacResult<TrustStore> open(std::filesystem::path path, TrustStoreOptions options = {});
  // Reads and parses the file (a regular file of at most kMaxTrustStoreBytes, no link
  // followed); sets the size gauge. Of several operators with one key the last wins.
  // A file that group or others may read or write loads with a warning naming its mode.
  [[nodiscard]] static RbacResult<TrustStore> load(std::filesystem::path path, TrustStoreOptions options = {});

  // Writes the in-memory table through a uniquely named temporary sibling
  // (`temp_path_for(path)` and a random suffix; mode 0600, synced, renamed into place,
  // directory synced), under the lock. Saves run one at a time.
  RbacResult<void> save();

  // Fails with OperatorExists (nothing saved) for a key already present. The entry
  // stays in memory when the save fails.
  RbacResult<void> add_operator(std::string_view public_key, Role role, std::string_view comment,
                                std::string_view added_by);
  // An absent key is no error; the store is saved either way. Removing the only Admin
  // fails with LastAdmin and changes nothing.
  RbacResult<void> remove_operator(std::string_view public_key);
  // Fails with OperatorNotFound for an absent key, and with LastAdmin (nothing changed)
  // for demoting the only Admin.
  RbacResult<void> update_role(std::string_view public_key, Role role);

  [[nodiscard]] std::vector<OperatorEntry> list_operators() const;
  [[nodiscard]] std::optional<Role> get_role(std::string_view public_key) const;
  [[nodiscard]] std::size_t size() const;

  // Makes `public_key` the first Admin (added by "bootstrap") when the store is empty
  // and the key equals the configured bootstrap key; the emptiness test and the
  // insertion are one step, so of racing callers at most one is added. Returns whether
  // the key was added; false changes nothing.
  RbacResult<bool> bootstrap_first_admin(std::string_view public_key, std::string_view comment);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // trust_store.toml -> trust_store.tmp in the same directory (the stem of the unique
  // temporary names).
  [[nodiscard]] static std::filesystem::path temp_path_for(const std::filesystem::path& path);
  // trust_store.toml -> trust_store.lock in the same directory.
  [[nodiscard]] static std::filesystem::path lock_path_for(const std::filesystem::path& path);

  // A store file larger than this is refused (some thousands of operators).
  static constexpr std::size_t kMaxTrustStoreBytes = 4u << 20;

 private:
  struct State {
    mutable std::shared_mutex mutex;  // guards `operators`
    OperatorMap operators;
    std::mutex save_mutex;  // one change of the file at a time within the process
    bool unsaved = false;   // memory holds a change the file lacks; guarded by save_mutex
  };

  // What a change does to the table it is given: whether the file is to be written.
  // An error leaves the file alone.
  using Change = std::function<RbacResult<bool>(OperatorMap&)>;

  TrustStore(std::filesystem::path path, TrustStoreOptions options, OperatorMap operators);

  // Under both locks: the current table (re-read from the file unless memory holds an
  // unsaved change), `change` applied, written and made the in-memory table. With
  // `update_gauge`, sets the size gauge to the count written, in save order.
  RbacResult<void> modify(const Change& change, bool update_gauge);
  // Writes `operators` to the file; the caller holds both locks.
  RbacResult<void> write_locked(const OperatorMap& operators);

  std::filesystem::path path_;
  std::optional<std::string> bootstrap_admin_key_;
  std::shared_ptr<State> state_;
};

}  // namespace kyr::core::rbac
