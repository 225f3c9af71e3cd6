#pragma once
// The user's home directory, where the operator identity (~/.kyr) lives.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kyr::core {

// `home` (the HOME variable's value) when given and not empty; else the password
// database's entry for the real user; none when neither names one.
[[nodiscard]] std::optional<std::filesystem::path> home_directory(std::optional<std::string_view> home);

}  // namespace kyr::core
