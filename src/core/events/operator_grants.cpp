/*
 * Keeps operator overrides in one map keyed by module name and optional version, and folds them
 * over a module's declared capability list. Writers lock the mutex exclusively, while lookups
 * share it. A bulk reload draws a ticket, reads the store, then hands in rows and ticket together,
 * so reads that finish out of order cannot bring back older rows.
 */
#include "core/events/operator_grants.hpp"

#include <algorithm>
#include <mutex>

#include "core/tarn/capability_namespace.hpp"

namespace kyr::core {

void OperatorGrants::set(const std::string& module_name, const std::optional<std::string>& version,
                         std::optional<OperatorGrant> row) {
  std::unique_lock lock(mutex_);
  Key key{module_name, version};
  if (row) {
    rows_[std::move(key)] = std::move(*row);
  } else {
    rows_.erase(key);
  }
}

void OperatorGrants::replace_module(const std::string& module_name,
                                    std::vector<std::pair<std::optional<std::string>, OperatorGrant>> rows,
                                    std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  auto& newest = tickets_[module_name];
  // A strictly older read is dropped: with 5 applied, 4 returns here while 5 and 6 replace the
  // rows.
  if (ticket < newest) return;
  newest = ticket;
  std::erase_if(rows_, [&](const auto& entry) { return entry.first.first == module_name; });
  for (auto& [version, row] : rows) rows_[Key{module_name, std::move(version)}] = std::move(row);
}

std::uint64_t OperatorGrants::next_ticket() {
  std::unique_lock lock(mutex_);
  return next_ticket_++;
}

std::vector<std::string> OperatorGrants::effective(const ModuleId& module, std::span<const std::string> declared,
                                                   std::int64_t now) const {
  std::vector<std::string> out;
  out.reserve(declared.size());
  const auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const auto& name : declared) {
    if (!tarn::is_reserved_capability(name)) add(name);
  }
  std::shared_lock lock(mutex_);
  // The empty version comes first so that the version's own row has the last word: if the
  // module-wide row revokes `x` and the version's row grants it, `x` stays in.
  for (const auto& version : {std::optional<std::string>{}, std::optional<std::string>(module.version)}) {
    const auto it = rows_.find(Key{module.name, version});
    if (it == rows_.end()) continue;
    const auto& row = it->second;
    // The bound is inclusive: a row with expires_at 100 no longer counts at now 100.
    if (row.expires_at && *row.expires_at <= now) continue;
    for (const auto& name : row.grants) add(name);
    // Runs after the same row's grants, so a name in both lists ends up removed.
    std::erase_if(out, [&](const std::string& name) {
      return std::find(row.revokes.begin(), row.revokes.end(), name) != row.revokes.end();
    });
  }
  return out;
}

bool OperatorGrants::leaves_unchanged(std::span<const std::string> declared) const {
  if (std::any_of(declared.begin(), declared.end(), [](const std::string& n) { return tarn::is_reserved_capability(n); })) {
    return false;
  }
  std::shared_lock lock(mutex_);
  return rows_.empty();
}

}  // namespace kyr::core
