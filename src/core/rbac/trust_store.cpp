#include "core/rbac/trust_store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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
  // A store named *.tmp must not be its own temporary file.
  if (tmp == path) tmp += ".tmp";
  return tmp;
}

fs::path TrustStore::lock_path_for(const fs::path& path) {
  fs::path lock = path;
  lock.replace_extension("lock");
  if (lock == path) lock += ".lock";
  return lock;
}

namespace {

// An exclusive advisory lock on the lock file, held until the descriptor closes. The
// lock file is never removed: a writer that unlinked it could let the next one lock a
// different file than a third.
RbacResult<UniqueFd> lock_store(const fs::path& store) {
  const fs::path path = TrustStore::lock_path_for(store);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return fail(error(Kind::LockTrustStore, std::error_code(errno, std::generic_category()).message()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(error(Kind::LockTrustStore, std::error_code(errno, std::generic_category()).message()));
  }
  return fd;
}

// The operators in the file, or none when there is no file.
RbacResult<std::optional<OperatorMap>> read_operators(const fs::path& path, unsigned* mode) {
  auto text = read_file_bounded(path, TrustStore::kMaxTrustStoreBytes, FollowLinks::No, mode);
  if (!text) {
    const auto& e = text.error();
    if (e.kind() == FileError::Kind::Open && e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail(error(Kind::ReadTrustStore, e.reason()));
  }
  if (!is_valid_utf8(*text)) return fail(error(Kind::ReadTrustStore, "stream did not contain valid UTF-8"));
  auto operators = parse_trust_store(*text);
  if (!operators) return fail(std::move(operators.error()));
  return std::optional(std::move(*operators));
}

}  // namespace

RbacResult<TrustStore> TrustStore::open(fs::path path, TrustStoreOptions options) {
  if (auto ec = create_parent_directories(path)) return fail(error(Kind::CreateTrustStoreDirectory, ec.message()));
  // Held across the test and the first save: two processes starting on a missing file
  // must not both write an empty store over the other's first operator.
  auto lock = lock_store(path);
  if (!lock) return fail(std::move(lock.error()));
  if (!path_exists(path)) {
    KYR_LOG_WARN(kTrustStoreTarget,
                 fmt::format("Trust store file {} does not exist — creating empty trust store. RBAC will deny all "
                             "requests until an operator is added.",
                             path.string()));
    TrustStore store(std::move(path), std::move(options), {});
    if (auto saved = store.write_locked({}); !saved) return fail(std::move(saved.error()));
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
  unsigned mode = 0;
  auto operators = read_operators(path, &mode);
  if (!operators) return fail(std::move(operators.error()));
  if (!*operators) {
    return fail(error(Kind::ReadTrustStore, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  // The file says who may administer the host: others reading it learn the operators,
  // others writing it become one. Saves write it 0600 again.
  if ((mode & 077) != 0) {
    KYR_LOG_WARN(kTrustStoreTarget, fmt::format("Trust store file {} is accessible by group or others (mode {:04o}); "
                                                "restrict it with: chmod 600 {}",
                                                path.string(), mode, path.string()));
  }
  set_trust_store_size((*operators)->size());
  return TrustStore(std::move(path), std::move(options), std::move(**operators));
}

RbacResult<void> TrustStore::save() {
  std::lock_guard save_lock(state_->save_mutex);
  auto lock = lock_store(path_);
  if (!lock) return fail(std::move(lock.error()));
  OperatorMap operators;
  {
    std::shared_lock read(state_->mutex);
    operators = state_->operators;
  }
  auto written = write_locked(operators);
  state_->unsaved = !written;
  return written;
}

RbacResult<void> TrustStore::write_locked(const OperatorMap& operators) {
  auto text = serialize_trust_store(entries_of(operators));
  if (!text) return fail(std::move(text.error()));

  // The file names who may administer the host: it is written private to the owner,
  // and a reader never sees it half-written, nor lost after a crash once saved. The
  // temporary name is unique, so a writer that does not take the lock (an older
  // client) cannot collide with this one.
  auto written =
      write_file_atomic(path_, *text, {.temp_path = temp_path_for(path_), .mode = 0600, .unique_temp = true});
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
      case FileError::Kind::Read:
      case FileError::Kind::NotRegular:
      case FileError::Kind::TooLarge: return fail(error(Kind::WriteTempFile, why));  // not produced by a write
    }
  }
  return {};
}

RbacResult<void> TrustStore::modify(const Change& change, bool update_gauge) {
  std::lock_guard save_lock(state_->save_mutex);
  auto lock = lock_store(path_);
  if (!lock) return fail(std::move(lock.error()));
  std::optional<OperatorMap> current;
  if (!state_->unsaved) {
    // Another process may have changed the file since this one last read or wrote it.
    auto read = read_operators(path_, nullptr);
    if (!read) return fail(std::move(read.error()));
    current = std::move(*read);
  }
  if (!current) {
    std::shared_lock read(state_->mutex);
    current = state_->operators;
  }
  auto changed = change(*current);
  RbacResult<void> result;
  if (!changed) {
    result = fail(std::move(changed.error()));
  } else if (*changed) {
    result = write_locked(*current);
    state_->unsaved = !result;
  }
  const std::size_t count = current->size();
  {
    std::unique_lock write(state_->mutex);
    state_->operators = std::move(*current);
  }
  // Set under the locks, so the gauge follows the order of the files written.
  if (result && changed && *changed && update_gauge) set_trust_store_size(count);
  return result;
}

RbacResult<void> TrustStore::add_operator(std::string_view public_key, Role role, std::string_view comment,
                                          std::string_view added_by) {
  OperatorEntry entry{
      .public_key = normalized_public_key(public_key),
      .role = role,
      .comment = std::string(comment),
      .added_at = format_rfc3339(utc_now(), UtcOffsetForm::PlusZero),
      .added_by = std::string(added_by),
  };
  return modify(
      [&entry](OperatorMap& operators) -> RbacResult<bool> {
        if (operators.contains(entry.public_key)) return fail(error(Kind::OperatorExists, entry.public_key));
        const std::string key = entry.public_key;
        operators.emplace(key, std::move(entry));
        return true;
      },
      true);
}

RbacResult<void> TrustStore::remove_operator(std::string_view public_key) {
  const std::string key = normalized_public_key(public_key);
  return modify(
      [&key](OperatorMap& operators) -> RbacResult<bool> {
        if (auto it = operators.find(key); it != operators.end()) {
          if (only_admin(operators, it)) return fail(error(Kind::LastAdmin, {}));
          operators.erase(it);
        }
        return true;
      },
      true);
}

RbacResult<void> TrustStore::update_role(std::string_view public_key, Role role) {
  const std::string key = normalized_public_key(public_key);
  return modify(
      [&key, role](OperatorMap& operators) -> RbacResult<bool> {
        const auto it = operators.find(key);
        if (it == operators.end()) return fail(error(Kind::OperatorNotFound, key));
        if (role != Role::Admin && only_admin(operators, it)) return fail(error(Kind::LastAdmin, {}));
        it->second.role = role;
        return true;
      },
      false);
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
      .public_key = normalized_public_key(public_key),
      .role = Role::Admin,
      .comment = std::string(comment),
      .added_at = format_rfc3339(utc_now(), UtcOffsetForm::PlusZero),
      .added_by = "bootstrap",
  };
  bool added = false;
  // The emptiness test and the insertion are one change, here and across processes.
  auto changed = modify(
      [&entry, &added](OperatorMap& operators) -> RbacResult<bool> {
        if (!operators.empty()) return false;
        const std::string key = entry.public_key;
        operators.emplace(key, std::move(entry));
        added = true;
        return true;
      },
      true);
  if (added) KYR_LOG_INFO(kTrustStoreTarget, fmt::format("Trust store empty - bootstrapping first admin: {}", public_key));
  if (!changed) return fail(std::move(changed.error()));
  return added;
}

}  // namespace kyr::core::rbac
