#include "core/mesh/storage/capability_override_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kyr::core::mesh {

namespace {

std::optional<std::vector<std::string>> names_of(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

StorageResult<void> bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  auto ok = value ? st.bind_text(index, *value) : st.bind_null(index);
  if (!ok) return std::unexpected(db_error(std::move(ok.error())));
  return {};
}

// The override of the current row of a statement selecting grants, revokes and expiry
// at `first` onwards; none when a list is no list of names.
std::optional<CapabilityOverride> override_at(sqlite::Statement& s, int first) {
  CapabilityOverride o;
  auto grants = names_of(s.column_text(first));
  auto revokes = names_of(s.column_text(first + 1));
  if (!grants || !revokes) return std::nullopt;
  if (!s.column_is_null(first + 2)) o.expires_at = s.column_int64(first + 2);
  o.grants = std::move(*grants);
  o.revokes = std::move(*revokes);
  return o;
}

StorageError not_names(std::string_view name) {
  return StorageError::serialization(
      fmt::format("capability override of {} holds a grant or revoke list that is no list of names", name));
}

}  // namespace

boost::asio::awaitable<StorageResult<std::optional<CapabilityOverride>>> get_capability_override(
    SqliteStorage& storage, std::string module_name, std::optional<std::string> module_version) {
  auto body = [name = std::move(module_name),
               version = std::move(module_version)](MeshConnection& c) -> StorageResult<std::optional<CapabilityOverride>> {
    auto st = c.cache.prepare(c.db,
                              "SELECT grants_json, revokes_json, expires_at FROM capability_overrides "
                              "WHERE module_name = ?1 AND module_version IS ?2");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    auto& s = **st;
    if (auto ok = s.bind_text(1, name); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = bind_optional(s, 2, version); !ok) return std::unexpected(std::move(ok.error()));
    auto row = s.step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) {
      s.reset();
      return std::optional<CapabilityOverride>{};
    }
    auto o = override_at(s, 0);
    s.reset();
    if (!o) return std::unexpected(not_names(name));
    return std::optional<CapabilityOverride>(std::move(*o));
  };
  co_return co_await storage.run<std::optional<CapabilityOverride>>("Thread panic: {}", nullptr, std::move(body));
}

boost::asio::awaitable<StorageResult<std::vector<CapabilityOverrideRow>>> list_capability_overrides(
    SqliteStorage& storage, std::optional<std::string> module_name) {
  auto body = [name = std::move(module_name)](MeshConnection& c) -> StorageResult<std::vector<CapabilityOverrideRow>> {
    auto st = c.cache.prepare(c.db,
                              "SELECT module_name, module_version, grants_json, revokes_json, expires_at "
                              "FROM capability_overrides WHERE ?1 IS NULL OR module_name = ?1");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    auto& s = **st;
    if (auto ok = bind_optional(s, 1, name); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<CapabilityOverrideRow> out;
    for (;;) {
      auto row = s.step();
      if (!row) {
        s.reset();
        return std::unexpected(db_error(std::move(row.error())));
      }
      if (!*row) break;
      CapabilityOverrideRow r;
      r.module_name = s.column_text(0);
      if (!s.column_is_null(1)) r.module_version = s.column_text(1);
      auto o = override_at(s, 2);
      if (!o) {
        s.reset();
        return std::unexpected(not_names(r.module_name));
      }
      r.value = std::move(*o);
      out.push_back(std::move(r));
    }
    s.reset();
    return out;
  };
  co_return co_await storage.run<std::vector<CapabilityOverrideRow>>("Thread panic: {}", nullptr, std::move(body));
}

}  // namespace kyr::core::mesh
