// registry in JSON: the read-only lookups, with get_module and find_by_tag that the
// Cap'n Proto form lacks.
#include <fmt/format.h>

#include "core/runtime/dispatch/json_codec.hpp"
#include "core/runtime/dispatch/json_dispatch.hpp"
#include "core/runtime/dispatch/service_ops.hpp"

namespace kyr::core::dispatch::json_services {
namespace {

// A module summary: its real capability lists are only answered by get_capabilities.
nlohmann::json summary(const registry::ModuleMetadata& m) {
  // Arrays are made explicitly because a default nlohmann value is null: without these lines a
  // reader would get null instead of [].
  nlohmann::json capabilities;
  capabilities["consumes"] = nlohmann::json::array();
  capabilities["events"] = nlohmann::json::array();
  capabilities["provides"] = nlohmann::json::array();
  nlohmann::json out;
  out["capabilities"] = std::move(capabilities);
  out["name"] = m.name;
  out["tags"] = m.tags;
  out["version"] = m.version;
  return out;
}

// Wraps ids in an object with one member: id_list("modules", {"a", "b"}) gives
// {"modules":["a","b"]}, and no ids give an empty array.
nlohmann::json id_list(std::string_view member, std::vector<std::string> ids) {
  nlohmann::json out;
  out[std::string(member)] = std::move(ids);
  return out;
}

}  // namespace

Task registry(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  // This check must come first: the registry functions called below use ctx.registry without
  // testing it.
  if (!ctx.registry) co_return std::unexpected(std::string(kNoRegistry));
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (method == "get_module" || method == "get_metadata") {
    auto id = text_param(*params, "module_id");
    if (!id) co_return missing_field("module_id");
    auto record = co_await registry_get_metadata(ctx, std::move(*id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Two levels: a failed lookup is an error, while an unknown module is a success with no bytes
    // at all, not a JSON null.
    if (!*record) co_return Bytes{};
    co_return json_result_bytes(summary(**record));
  }
  if (method == "list_modules") {
    auto ids = co_await registry_list_modules(ctx);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return json_result_bytes(id_list("modules", std::move(*ids)));
  }
  if (method == "find_by_tag") {
    auto tag = text_param(*params, "tag");
    if (!tag) co_return missing_field("tag");
    // Asks the registry directly, because registry_list_modules turns the ids into text while
    // get_module below needs the ids themselves.
    auto ids = co_await ctx.registry->list_modules();
    if (!ids) co_return std::unexpected(fmt::format("Registry list_modules failed: {}", ids.error().to_string()));
    nlohmann::json matches = nlohmann::json::array();
    // One lookup at a time: the registry answers each in turn.
    for (auto& id : *ids) {
      auto record = co_await ctx.registry->get_module(std::move(id));
      // One failed lookup ends the whole search, and the matches found so far are dropped.
      if (!record) {
        co_return std::unexpected(fmt::format("Registry get_metadata failed: {}", record.error().to_string()));
      }
      // A listed id may have no record by the time it is looked up; it is skipped.
      if (!*record) continue;
      const auto& tags = (*record)->tags;
      // Tags match whole and byte for byte: "net" does not find a module tagged "network".
      if (std::find(tags.begin(), tags.end(), *tag) != tags.end()) matches.push_back(summary(**record));
    }
    // No match answers [], unlike the lookups by id, which answer no bytes.
    co_return json_result_bytes(matches);
  }
  if (method == "find_providers") {
    auto pattern = text_param(*params, "pattern");
    if (!pattern) co_return missing_field("pattern");
    auto ids = co_await registry_find_providers(ctx, std::move(*pattern));
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return json_result_bytes(id_list("providers", std::move(*ids)));
  }
  if (method == "get_capabilities") {
    auto id = text_param(*params, "module_id");
    if (!id) co_return missing_field("module_id");
    auto record = co_await registry_get_capabilities(ctx, std::move(*id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return Bytes{};
    nlohmann::json out;
    out["provides"] = (*record)->provides;
    // The field has a trailing underscore since requires is a C++20 keyword; the JSON member has
    // none.
    out["requires"] = (*record)->requires_;
    co_return json_result_bytes(out);
  }
  co_return std::unexpected(fmt::format("Unknown registry method: {}", method));
}

}  // namespace kyr::core::dispatch::json_services
