/*
 * Gives deployment and reload a common way to read small text files and to turn paths into keys
 * and display names. The path helpers work on the text alone and do not touch the disk.
 */
#include "host/deploy/deploy_support.hpp"

#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "core/formats/utf8.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

// The files read here are module manifests: small texts.
constexpr std::uint64_t kMaxTextFileBytes = 1 << 20;

core::ResultOf<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = core::read_file_bounded(path, kMaxTextFileBytes, core::FollowLinks::Yes);
  if (!text) return core::fail(text.error().reason());
  if (!core::is_valid_utf8(*text)) return core::fail(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

std::string reload_path_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Skips a separator that follows another: "/a//b/" becomes "/a/b/" here and "/a/b" after the
    // trimming below, which stops at one character so that "/" survives.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string shown_relative(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/srv/apple" is not under "/srv/app" and comes back
    // unchanged.
    if (p == path.end() || *p != *b) return path.string();
    ++p;
  }
  // What remains after the base: "/srv/app/x" under "/srv/app" gives "x", and a path equal to its
  // base gives an empty string.
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest.string();
}

boost::asio::awaitable<core::ResultOf<std::string, std::string>> read_text_file(const HostRuntime& host,
                                                                               std::filesystem::path path) {
  if (host.blocking_pool == nullptr) co_return read_text(path);
  auto job = [path] { return read_text(path); };
  auto joined = co_await core::run_blocking(*host.blocking_pool, std::move(job));
  if (!joined) co_return core::fail(joined.error().to_string());
  co_return std::move(*joined);
}

std::string file_stem_text(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) {
    // "dir/" names its directory.
    for (const auto& component : path) {
      // The last non-empty component wins: "mods/echo/" gives "echo".
      if (!component.empty()) name = component.string();
    }
  }
  // Its last dot is at position 1, so the cut below would turn it into ".".
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  // A dot at position 0 is no extension: ".env" stays whole, while "a.tar.gz" becomes "a.tar".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace kyr::host
