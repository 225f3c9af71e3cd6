/*
 * Turns lists of entries into archive bytes in memory, which a test can alter or write to disk.
 * For a .kyrz, the checksum manifest is computed from the same entries that are packed, and an
 * entry can be left out of it to make the two disagree. Tar headers are written by hand, so links,
 * odd modes and other entry types need no real files; the result can then be passed through gzip.
 */
#pragma once
// Builds small bundles for tests: .kyrz archives with a checksum manifest made from
// their entries, and gzip-compressed tar archives with any kind of entry.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle/zip_writer.hpp"
#include "core/security/blake3.hpp"

namespace kyr::test {

struct KyrzEntry {
  std::string name;
  std::string content;
  bool listed = true;  // in CHECKSUMS.json
  bundle::ZipEntryOptions options = {};
};

// The minimal valid bundle content: a manifest and one artifact.
inline std::vector<KyrzEntry> minimal_kyrz() {
  // The explicit length keeps the string from ending at its leading NUL byte.
  return {{"META-INF/MANIFEST.tarn", "name = \"demo\"\n"}, {"bin/wasm/module.wasm", std::string("\0asm\1\0\0\0", 8)}};
}

inline std::string checksums_json(const std::vector<KyrzEntry>& entries) {
  std::string files;
  for (const auto& e : entries) {
    // Directories and unlisted entries are left out here but still go into the archive.
    if (!e.listed || e.name.ends_with('/')) continue;
    if (!files.empty()) files += ",";
    files += fmt::format(R"({}:{{"checksum":"{}","size":{}}})", nlohmann::json(e.name).dump(), core::security::blake3_hex(e.content),
                         e.content.size());
  }
  return fmt::format(R"({{"version":"1","algorithm":"blake3","files":{{{}}}}})", files);
}

inline std::vector<std::uint8_t> build_kyrz(const std::vector<KyrzEntry>& entries, bool with_checksums = true) {
  bundle::ZipWriter w;
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      w.add_directory(e.name);
    } else {
      (void)w.add(e.name, e.content, e.options);
    }
  }
  // Added last and not listed in itself.
  if (with_checksums) (void)w.add("META-INF/CHECKSUMS.json", checksums_json(entries));
  return w.finish();
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct TarItem {
  std::string path;
  std::string content;
  char type = '0';
  unsigned mode = 0644;
  std::string link = {};
};

inline std::vector<std::uint8_t> build_tar(const std::vector<TarItem>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& it : items) {
    std::uint8_t h[512] = {};
    // The header starts zeroed, and a path beyond 100 bytes is cut.
    std::memcpy(h, it.path.data(), std::min<std::size_t>(it.path.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", it.mode);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo",
                  static_cast<unsigned long long>(it.type == '0' ? it.content.size() : 0));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = static_cast<std::uint8_t>(it.type);
    std::memcpy(h + 157, it.link.data(), std::min<std::size_t>(it.link.size(), 100));
    // Two literals, because "\000" in one would be read as a single octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is defined with its own field counted as spaces, so they must be there before
    // the summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (auto b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
    if (it.type == '0') {
      out.insert(out.end(), it.content.begin(), it.content.end());
      // Pads to a full block: 5 bytes get 507 more, 512 or none get nothing.
      out.resize(out.size() + (512 - it.content.size() % 512) % 512, 0);
    }
  }
  out.resize(out.size() + 1024, 0);
  return out;
}

inline std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& data) {
  z_stream s{};
  // Adding 16 to the window bits selects a gzip wrapper instead of zlib's.
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so a single deflate call can finish the stream.
  std::vector<std::uint8_t> out(deflateBound(&s, data.size()) + 32);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace kyr::test
