#pragma once
// `kyr trust` on the data directory's trust_store.toml, for when no host listens: the
// same checks, texts and reply objects as the host's trust methods.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


namespace kyr::cli {

// Each answers as the host's method would: {"error": null, "success": true} and, for
// the listing, "operators"; {"error": text, "success": false} on failure. Keys are
// stored in lower case.
[[nodiscard]] nlohmann::json offline_trust_add(const std::filesystem::path& store, std::string_view key,
                                               std::string_view role, std::string_view comment);
[[nodiscard]] nlohmann::json offline_trust_remove(const std::filesystem::path& store, std::string_view key);
[[nodiscard]] nlohmann::json offline_trust_list(const std::filesystem::path& store);

}  // namespace kyr::cli
