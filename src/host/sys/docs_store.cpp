/*
 * Keeps a lock-guarded map from module name to documentation directory and answers documentation
 * requests from it. A payload is decoded and checked first, then the module is looked up, then the
 * file system is read without holding the map's lock, and the result is packed into a Cap'n Proto
 * reply. Unknown modules, refused file names and missing files get ordinary replies; the error
 * side carries decoding and serialization failures and, in the asynchronous form, a failed pool
 * job. Taking an entry out of the map does not delete its directory, which is a separate step.
 */
#include "host/sys/docs_store.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/files.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "schema/bundle_docs.capnp.h"
#include "schema/system_reply.capnp.h"

namespace kyr::host {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDocsLogTarget = "kyr_host";
}  // namespace

void ModuleDocsStore::insert(std::string module_name, fs::path docs_dir) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::move(module_name), std::move(docs_dir));
}

std::optional<fs::path> ModuleDocsStore::remove(std::string_view module_name) {
  std::unique_lock lock(mutex_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = entries_.find(module_name);
  if (it == entries_.end()) return std::nullopt;
  auto path = std::move(it->second);
  entries_.erase(it);
  return path;
}

std::vector<std::pair<std::string, fs::path>> ModuleDocsStore::take_all() {
  std::map<std::string, fs::path, std::less<>> taken;
  {
    std::unique_lock lock(mutex_);
    // The swap empties the store in one step under the lock. The result is built after the lock is
    // released, so readers are not held up, and an insert made meanwhile stays in the store.
    taken.swap(entries_);
  }
  std::vector<std::pair<std::string, fs::path>> out;
  out.reserve(taken.size());
  // Map keys are const, so the name is copied while the path can be moved.
  for (auto& entry : taken) out.emplace_back(entry.first, std::move(entry.second));
  return out;
}

void remove_docs_directory(std::string_view module_name, const fs::path& dir) {
  std::error_code ec;
  // The link itself, not what it points at: remove_all then deletes only the link.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  if (ec) {
    KYR_LOG_WARN(kDocsLogTarget,
                 fmt::format("Failed to clean up docs directory for {}: {}", module_name, ec.message()));
  }
}

std::optional<fs::path> ModuleDocsStore::get(std::string_view module_name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(module_name);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, so the caller can go on using it after the lock is released and the entry
  // is removed or replaced.
  return it->second;
}

void collect_doc_files(const fs::path& base, const fs::path& dir, std::vector<std::string>& files) {
  // An explicit stack: the depth of a hostile tree must not be the depth of our stack.
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const auto current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    // Results of one directory are held back here until its listing has ended without an error, so
    // a listing that breaks off halfway leaves no partial entries in `files`.
    std::vector<fs::path> subdirs;
    std::vector<std::string> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The type of the entry itself, so a link to a directory does not pass for a directory and
      // is not descended into.
      const auto own = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(own)) {
        subdirs.push_back(it->path());
        continue;
      }
      // A link to a directory is dropped here. A link to a file, or one whose target is gone, is
      // still listed by its own name.
      if (fs::is_symlink(own)) {
        std::error_code target_ec;
        if (fs::is_directory(fs::status(it->path(), target_ec))) continue;
      }
      found.push_back(core::lossy_utf8(it->path().lexically_relative(base).native()));
    }
    if (ec) continue;  // an unreadable directory contributes nothing
    files.insert(files.end(), found.begin(), found.end());
    for (auto& sub : subdirs) pending.push_back(std::move(sub));
  }
}

namespace {

constexpr std::string_view kInvalid = "Invalid SchemaModuleDocsRequest: ";

struct DocsRequest {
  std::string module_name;
  std::string version;
  std::string file;
};

std::string kj_text(const kj::Exception& e) { return e.getDescription().cStr(); }

// One text field: "Failed to read <name>: ..." when it is not a text, "Invalid UTF-8
// in <name>: ..." when it is not UTF-8.
template <class Get>
std::expected<std::string, std::string> read_text(const char* name, Get&& get) {
  std::string_view view;
  try {
    const capnp::Text::Reader text = get();
    view = std::string_view(text.begin(), text.size());
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("{}Failed to read {}: {}", kInvalid, name, kj_text(e)));
  }
  if (auto bad = core::utf8_error_text(view)) {
    return std::unexpected(fmt::format("{}Invalid UTF-8 in {}: {}", kInvalid, name, *bad));
  }
  // Copied, because the view points into the message words, which are gone once decode_request
  // returns.
  return std::string(view);
}

std::expected<DocsRequest, std::string> decode_request(std::span<const std::uint8_t> payload) {
  capnp::ReaderOptions options;
  // The limit counts words of 8 bytes, so 8'388'608 words are 64 MiB. Together with the nesting
  // limit it bounds the work a small message can cause by pointing at the same data again and
  // again.
  options.traversalLimitInWords = 8'388'608;
  options.nestingLimit = 64;
  if (payload.empty()) {
    return std::unexpected(fmt::format("{}Failed to parse Cap'n Proto message: {}", kInvalid, "Premature end of file"));
  }
  // The division below rounds down, so this check keeps the copy inside the buffer: 20 bytes would
  // give two words, room for just 16.
  if (payload.size() % sizeof(capnp::word) != 0) {
    return std::unexpected(fmt::format("{}Failed to parse Cap'n Proto message: {}", kInvalid,
                                       "message is not a whole number of words"));
  }
  // Aligned words for the reader; the copy is no larger than the payload.
  std::vector<capnp::word> words(payload.size() / sizeof(capnp::word));
  if (!payload.empty()) std::memcpy(words.data(), payload.data(), payload.size());
  try {
    capnp::FlatArrayMessageReader reader(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
    schema::SchemaModuleDocsRequest::Reader root;
    // The inner try gives a bad root its own error text; a message that cannot be framed at all
    // falls to the outer handler.
    try {
      root = reader.getRoot<schema::SchemaModuleDocsRequest>();
    } catch (const kj::Exception& e) {
      return std::unexpected(fmt::format("{}Failed to read SchemaModuleDocsRequest: {}", kInvalid, kj_text(e)));
    }
    DocsRequest request;
    auto name = read_text("module_name", [&] { return root.getModuleName(); });
    if (!name) return std::unexpected(name.error());
    auto version = read_text("version", [&] { return root.getVersion(); });
    if (!version) return std::unexpected(version.error());
    auto file = read_text("file", [&] { return root.getFile(); });
    if (!file) return std::unexpected(file.error());
    return DocsRequest{std::move(*name), std::move(*version), std::move(*file)};
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("{}Failed to parse Cap'n Proto message: {}", kInvalid, kj_text(e)));
  }
}

std::vector<std::string> sorted_files(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return files;
  collect_doc_files(dir, dir, files);
  // Directory iteration has no defined order, so sorting keeps the list the same from one request
  // to the next.
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<ModuleDocsReply, std::string> build_reply(bool found, const std::string& module_name,
                                                        const std::vector<std::string>& files,
                                                        const std::string& content) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::SystemReply>();
    auto docs = root.initModuleDocs();
    docs.setFound(found);
    docs.setModuleName(module_name);
    // The reply's version field stays empty; the version sent in the request is decoded and
    // checked but not used for the lookup.
    docs.setVersion("");
    auto list = docs.initFiles(static_cast<unsigned>(files.size()));
    for (unsigned i = 0; i < files.size(); ++i) list.set(i, files[i]);
    docs.setContent(content);
    const auto flat = capnp::messageToFlatArray(message);
    const auto bytes = flat.asBytes();
    // The bytes are copied out because the flat array is freed when this function returns.
    return ModuleDocsReply{fmt::format("{}.response", kModuleDocsTopic),
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Serialization failed: {}", kj_text(e)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Serialization failed: {}", e.what()));
  }
}

// Whether `inner` lies inside `outer`, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components matters: /data/docs2/a.md starts with the text /data/docs, yet
  // "docs2" differs from "docs" and the answer is false. Equal paths count as inside. Both paths
  // must be canonical already, since ".." and links are not resolved here.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::expected<ModuleDocsReply, std::string> handle_module_docs_request(std::shared_ptr<const ModuleDocsStore> store,
                                                                      std::span<const std::uint8_t> payload) {
  auto request = decode_request(payload);
  if (!request) return std::unexpected(request.error());
  const auto& name = request->module_name;
  // A null store is treated like a store that does not know the module.
  const std::optional<fs::path> dir = store ? store->get(name) : std::nullopt;
  if (!dir) return build_reply(false, name, {}, {});

  const auto& file = request->file;
  if (file.empty()) return build_reply(true, name, sorted_files(*dir), {});
  // Checked on the raw text before any path is built: joining an absolute name would discard the
  // docs directory altogether. The test for two dots is a plain substring search, so a name such
  // as "a..b.md" is refused too. A refused name gets a reply with found set but with no files and
  // no content.
  if (file.find("..") != std::string::npos || file.starts_with('/') || file.find('\\') != std::string::npos) {
    return build_reply(true, name, {}, {});
  }
  std::error_code ec;
  // This resolves links and fails when the file does not exist; the caller then gets the file list
  // with empty content.
  const auto target = fs::canonical(*dir / file, ec);
  if (ec) return build_reply(true, name, sorted_files(*dir), {});
  const auto base = fs::canonical(*dir, ec);
  if (ec) return build_reply(true, name, {}, {});
  // The text check above cannot see links. If docs/x.md links to /etc/hosts, the target resolves
  // outside the base and is refused here.
  if (!within(target, base)) return build_reply(true, name, {}, {});

  // Stays empty when the file cannot be read or is not UTF-8; the reply then still carries the
  // file list.
  std::string content;
  // The canonical name holds no link; one put there since is not followed.
  if (auto text = core::read_file<std::string>(target, core::FollowLinks::No); text && core::is_valid_utf8(*text)) {
    content = std::move(*text);
  }
  return build_reply(true, name, sorted_files(*dir), content);
}

boost::asio::awaitable<std::expected<ModuleDocsReply, std::string>> handle_module_docs_request_async(
    core::BlockingPool& pool, std::shared_ptr<const ModuleDocsStore> store, std::vector<std::uint8_t> payload) {
  auto answer = [](std::shared_ptr<const ModuleDocsStore> s, std::vector<std::uint8_t> p) {
    return handle_module_docs_request(std::move(s), p);
  };
  // Store and payload are moved into the job, so both stay alive on the pool thread whatever the
  // caller does with its own copies.
  auto done = co_await core::run_blocking(pool, std::move(answer), std::move(store), std::move(payload));
  // The outer result tells whether the job ran; the inner one is the answer itself.
  if (!done) co_return std::unexpected(done.error().to_string());
  co_return std::move(*done);
}

}  // namespace kyr::host
