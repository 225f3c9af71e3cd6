#include "core/rbac/trust_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/common/files.hpp"
#include "core/formats/rfc3339.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/rbac/metrics.hpp"

namespace kyr::core::rbac {

namespace fs = std::filesystem;

namespace {

using Kind = RbacError::Kind;

RbacError error(Kind kind, std::string detail) { return RbacError(kind, std::move(detail)); }

std::vector<OperatorEntry> entries_of(const OperatorMap& operators) {
  std::vector<OperatorEntry> out;
  out.reserve(operators.size());
  for (const auto& [key, entry] : operators) out.push_back(entry);
  return out;
}

// Whether `it` is the only Admin of the table: removing or demoting it would lock every
// operator out of the trust-store methods.
bool only_admin(const OperatorMap& operators, OperatorMap::const_iterator it) {
  if (it->second.role != Role::Admin) return false;
  return std::ranges::count_if(operators, [](const auto& pair) { return pair.second.role == Role::Admin; }) == 1;
}

}  // namespace

TrustStore::TrustStore(fs::path path, TrustStoreOptions options, OperatorMap operators)
    : path_(std::move(path)),
      bootstrap_admin_key_(std::move(options.bootstrap_admin_key)),
      state_(std::make_shared<State>()) {
  state_->operators = std::move(operators);
}

fs::path TrustStore::temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // A store named *.tmp must not be its own temporary file: the save removes a stale
  // temporary file before writing it.
  if (tmp == path) tmp += ".tmp";
  return tmp;
}

RbacResult<TrustStore> TrustStore::open(fs::path path, TrustStoreOptions options) {
  if (auto ec = create_parent_directories(path)) return fail(error(Kind::CreateTrustStoreDirectory, ec.message()));
  if (!path_exists(path)) {
    KYR_LOG_WARN(kTrustStoreTarget,
                 fmt::format("Trust store file {} does not exist — creating empty trust store. RBAC will deny all "
                             "requests until an operator is added.",
                             path.string()));
    TrustStore store(std::move(path), std::move(options), {});
    if (auto saved = store.save(); !saved) return fail(std::move(saved.error()));
    return store;
  }
  auto store = load(std::move(path), std::move(options));
  if (store && store->size() == 0) {
    KYR_LOG_WARN(kTrustStoreTarget,
                 fmt::format("Trust store loaded from {} but contains zero operators — all RBAC requests will be "
                             "denied. Add an operator with: kyr trust add <pubkey> --role admin",
                             store->path().string()));
  }
  return store;
}

RbacResult<TrustStore> TrustStore::load(fs::path path, TrustStoreOptions options) {
  auto text = read_file(path);
  if (!text) return fail(error(Kind::ReadTrustStore, text.error().code().message()));
  if (!is_valid_utf8(*text)) return fail(error(Kind::ReadTrustStore, "stream did not contain valid UTF-8"));
  auto operators = parse_trust_store(*text);
  if (!operators) return fail(std::move(operators.error()));
  set_trust_store_size(operators->size());
  return TrustStore(std::move(path), std::move(options), std::move(*operators));
}

RbacResult<void> TrustStore::save() { return save_impl(false); }

RbacResult<void> TrustStore::save_impl(bool update_gauge) {
  // Saves in turn: each takes its copy of the table after the one before it has
  // written, so the last save to finish writes the newest table.
  std::lock_guard save_lock(state_->save_mutex);
  std::vector<OperatorEntry> entries;
  {
    std::shared_lock lock(state_->mutex);
    entries = entries_of(state_->operators);
  }
  auto text = serialize_trust_store(entries);
  if (!text) return fail(std::move(text.error()));

  // The file names who may administer the host: it is written private to the owner,
  // and a reader never sees it half-written, nor lost after a crash once saved.
  auto written = write_file_atomic(path_, *text, {.temp_path = temp_path_for(path_), .mode = 0600});
  if (!written) {
    const auto& e = written.error();
    const std::string why = e.code().message();
    switch (e.kind()) {
      case FileError::Kind::CreateFile: return fail(error(Kind::CreateTempFile, why));
      case FileError::Kind::Write:
      case FileError::Kind::Sync: return fail(error(Kind::WriteTempFile, why));
      case FileError::Kind::Rename: return fail(error(Kind::RenameTempFile, why));
      case FileError::Kind::SyncDirectory: return fail(error(Kind::SyncTrustStoreDirectory, why));
      case FileError::Kind::CreateDirectory:
      case FileError::Kind::Open:
      case FileError::Kind::Read: return fail(error(Kind::WriteTempFile, why));  // not produced by a write
    }
  }
  // Set under the save lock, so the gauge follows the order of the files written.
  if (update_gauge) set_trust_store_size(entries.size());
  return {};
}

RbacResult<void> TrustStore::add_operator(std::string_view public_key, Role role, std::string_view comment,
                                          std::string_view added_by) {
  OperatorEntry entry{
      .public_key = std::string(public_key),
      .role = role,
      .comment = std::string(comment),
      .added_at = format_rfc3339(utc_now(), UtcOffsetForm::PlusZero),
      .added_by = std::string(added_by),
  };
  {
    std::unique_lock lock(state_->mutex);
    if (state_->operators.contains(public_key)) return fail(error(Kind::OperatorExists, std::string(public_key)));
    state_->operators.emplace(std::string(public_key), std::move(entry));
  }
  return save_impl(true);
}

RbacResult<void> TrustStore::remove_operator(std::string_view public_key) {
  {
    std::unique_lock lock(state_->mutex);
    if (auto it = state_->operators.find(public_key); it != state_->operators.end()) {
      if (only_admin(state_->operators, it)) return fail(error(Kind::LastAdmin, {}));
      state_->operators.erase(it);
    }
  }
  return save_impl(true);
}

RbacResult<void> TrustStore::update_role(std::string_view public_key, Role role) {
  {
    std::unique_lock lock(state_->mutex);
    const auto it = state_->operators.find(public_key);
    if (it == state_->operators.end()) return fail(error(Kind::OperatorNotFound, std::string(public_key)));
    if (role != Role::Admin && only_admin(state_->operators, it)) return fail(error(Kind::LastAdmin, {}));
    it->second.role = role;
  }
  return save_impl(false);
}

std::vector<OperatorEntry> TrustStore::list_operators() const {
  std::shared_lock lock(state_->mutex);
  return entries_of(state_->operators);
}

std::optional<Role> TrustStore::get_role(std::string_view public_key) const {
  std::shared_lock lock(state_->mutex);
  const auto it = state_->operators.find(public_key);
  if (it == state_->operators.end()) return std::nullopt;
  return it->second.role;
}

std::size_t TrustStore::size() const {
  std::shared_lock lock(state_->mutex);
  return state_->operators.size();
}

RbacResult<bool> TrustStore::bootstrap_first_admin(std::string_view public_key, std::string_view comment) {
  // An empty store never makes a key Admin by itself: only the key the operator named
  // in the configuration may claim it, so the first client to connect cannot.
  if (!bootstrap_admin_key_ || public_key != *bootstrap_admin_key_) return false;
  OperatorEntry entry{
      .public_key = std::string(public_key),
      .role = Role::Admin,
      .comment = std::string(comment),
      .added_at = format_rfc3339(utc_now(), UtcOffsetForm::PlusZero),
      .added_by = "bootstrap",
  };
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->operators.empty()) return false;
    state_->operators.emplace(std::string(public_key), std::move(entry));
  }
  KYR_LOG_INFO(kTrustStoreTarget, fmt::format("Trust store empty - bootstrapping first admin: {}", public_key));
  if (auto saved = save_impl(true); !saved) return fail(std::move(saved.error()));
  return true;
}

}  // namespace kyr::core::rbac
