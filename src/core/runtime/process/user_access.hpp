#pragma once
// Whether the user a root host runs process modules as can reach a path, judged without
// becoming that user: from its uid and primary group (the child drops every other group
// before exec) and the owner and mode of each directory on the way, links resolved as
// the kernel resolves them. Only a certain refusal counts: a path with an extended ACL,
// which may grant what its mode does not show, is never held against the user.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kyr::core::process {

struct ModuleUser {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;
};

// The user by name, or why there is none ("process module user '{}' not found").
[[nodiscard]] std::expected<ModuleUser, std::string> find_module_user(const std::string& name);

// What the user must be allowed on the path itself, in mode bits: read 4, write 2,
// execute 1 (search, for a directory).
inline constexpr unsigned kNeedRead = 4;
inline constexpr unsigned kNeedWrite = 2;
inline constexpr unsigned kNeedExecute = 1;

// One place that keeps the user out: the bits it lacks there and the class of the mode
// that applies to it ('u', 'g' or 'o').
struct AccessDenial {
  std::filesystem::path path;
  unsigned missing = 0;
  char who = 'o';
  bool directory = false;

  bool operator==(const AccessDenial&) const = default;
};

// Every directory on the way to `path` the user cannot search, then the path itself when
// it lacks `need`. The walk ends quietly where a component does not exist (the start then
// fails on its own, with its own error). Blocking.
[[nodiscard]] std::vector<AccessDenial> access_denials(const std::filesystem::path& path, unsigned need,
                                                       const ModuleUser& user);

// "Process modules run as {user}, who cannot reach {path}: ..." with the chmod that mends
// it and the other way out, another process_module_user.
[[nodiscard]] std::string unreachable_message(const std::string& user, const std::filesystem::path& path,
                                              const std::vector<AccessDenial>& denials);

struct NeededPath {
  std::filesystem::path path;
  unsigned need = 0;
};

// The message for the first path the user cannot reach; none when it reaches them all.
[[nodiscard]] std::optional<std::string> first_unreachable(const ModuleUser& user,
                                                           const std::vector<NeededPath>& paths);

}  // namespace kyr::core::process
