#pragma once
// Module documentation: the directories of deployed modules' docs by module name, and
// the system module's answer to "sys.schema.module.docs" (a file list, or one file).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.hpp"

namespace kyr::host {

inline constexpr std::string_view kModuleDocsTopic = "sys.schema.module.docs";

class ModuleDocsStore {
 public:
  // Replaces an existing entry; the old directory is left alone.
  void insert(std::string module_name, std::filesystem::path docs_dir);
  // The caller owns the returned directory and deletes it.
  std::optional<std::filesystem::path> remove(std::string_view module_name);
  [[nodiscard]] std::optional<std::filesystem::path> get(std::string_view module_name) const;
  // Empties the store; the caller owns the returned directories and deletes them.
  std::vector<std::pair<std::string, std::filesystem::path>> take_all();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> entries_;
};

// Deletes a module's documentation directory with its contents. A path that is gone is
// passed over silently; a link is removed, never followed. Logs a failure as a warning.
void remove_docs_directory(std::string_view module_name, const std::filesystem::path& dir);

struct ModuleDocsReply {
  std::string topic;  // "sys.schema.module.docs.response"
  std::vector<std::uint8_t> payload;
};

// Every file below `dir`, as paths relative to `base` (lossy UTF-8), appended to
// `files`. Unreadable directories contribute nothing; links to directories are not
// followed (a loop would never end, a link out would list foreign files).
void collect_doc_files(const std::filesystem::path& base, const std::filesystem::path& dir,
                       std::vector<std::string>& files);

// Answers one request payload. Blocks on the file system: the system module calls the
// asynchronous form, which runs it on the blocking pool. The error is the request's
// error text.
std::expected<ModuleDocsReply, std::string> handle_module_docs_request(std::shared_ptr<const ModuleDocsStore> store,
                                                                      std::span<const std::uint8_t> payload);
boost::asio::awaitable<std::expected<ModuleDocsReply, std::string>> handle_module_docs_request_async(
    core::BlockingPool& pool, std::shared_ptr<const ModuleDocsStore> store, std::vector<std::uint8_t> payload);

}  // namespace kyr::host
