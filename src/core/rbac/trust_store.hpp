#pragma once
// The operator trust store: who may administer the host. Each operator is a public-key
// text (64 lower-case hexadecimal characters for the admin handshake to match it) with
// one role, kept in memory and written whole to a TOML file after every change.
//
// The in-memory table is the authority: it is read from the file once, and a failed
// save leaves the change in memory and the file behind until a later save succeeds.
// Copies of a TrustStore share one table. Every operation blocks the calling thread for
// a short section (the file work of a change included); all are thread-safe.
#include <cstddef>
#include <filesystem>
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
  // becomes an empty store saved at once (warning logged); otherwise `load`, warning
  // when the file holds no operator. The size gauge is set only by `load`.
  [[nodiscard]] static RbacResult<TrustStore> open(std::filesystem::path path, TrustStoreOptions options = {});
  // Reads and parses the file; sets the size gauge. Of several operators with one key
  // the last wins.
  [[nodiscard]] static RbacResult<TrustStore> load(std::filesystem::path path, TrustStoreOptions options = {});

  // Writes the whole store through the temporary sibling `temp_path_for(path)` (mode
  // 0600, synced, renamed into place, directory synced). Saves run one at a time.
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

  // trust_store.toml -> trust_store.tmp in the same directory.
  [[nodiscard]] static std::filesystem::path temp_path_for(const std::filesystem::path& path);

 private:
  struct State {
    mutable std::shared_mutex mutex;  // guards `operators`
    OperatorMap operators;
    std::mutex save_mutex;  // one save at a time: they share the temporary name
  };

  TrustStore(std::filesystem::path path, TrustStoreOptions options, OperatorMap operators);

  // Saves; with `update_gauge`, sets the size gauge to the count written, in save order.
  RbacResult<void> save_impl(bool update_gauge);

  std::filesystem::path path_;
  std::optional<std::string> bootstrap_admin_key_;
  std::shared_ptr<State> state_;
};

}  // namespace kyr::core::rbac
