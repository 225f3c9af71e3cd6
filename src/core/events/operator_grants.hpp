#pragma once
// The capabilities operators granted or revoked per module (`kyr caps grant`), as the
// replicated overrides hold them, and what a module's own capability list becomes with
// them. A reserved capability (rbac.*) counts only when an operator granted it: a
// manifest cannot give it to its own module.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core {

struct OperatorGrant {
  std::vector<std::string> grants;
  std::vector<std::string> revokes;
  std::optional<std::int64_t> expires_at;  // seconds since the epoch; none: never
  bool operator==(const OperatorGrant&) const = default;
};

class OperatorGrants {
 public:
  // The row of (name, version); without a version the module-wide row. None removes it.
  void set(const std::string& module_name, const std::optional<std::string>& version,
           std::optional<OperatorGrant> row);
  // Every row of the module name at once (all versions), as the store held them when
  // read under `ticket` (from next_ticket() before the read): a read that was overtaken
  // by a later one leaves the later one's rows.
  void replace_module(const std::string& module_name,
                      std::vector<std::pair<std::optional<std::string>, OperatorGrant>> rows, std::uint64_t ticket);
  [[nodiscard]] std::uint64_t next_ticket();

  // `declared` without reserved names, then the module-wide row's grants added and
  // revokes removed, then the version's row the same way. Rows expired at `now` (seconds
  // since the epoch) count for nothing. Order kept, each name once.
  [[nodiscard]] std::vector<std::string> effective(const ModuleId& module, std::span<const std::string> declared,
                                                   std::int64_t now) const;
  // Whether `effective` would answer `declared` unchanged for any module: no row at all
  // and nothing reserved declared.
  [[nodiscard]] bool leaves_unchanged(std::span<const std::string> declared) const;

 private:
  using Key = std::pair<std::string, std::optional<std::string>>;
  mutable std::shared_mutex mutex_;
  std::map<Key, OperatorGrant> rows_;
  std::map<std::string, std::uint64_t> tickets_;  // the newest read applied per module name
  std::uint64_t next_ticket_ = 1;
};

}  // namespace kyr::core
