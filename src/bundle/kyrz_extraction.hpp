#pragma once
// The one extraction routine of .kyrz bundles: every entry written below a directory
// and the written bytes verified against META-INF/CHECKSUMS.json. The module loader's
// unpacker and the WebAssembly bundle extraction differ only in the rules they pass.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "bundle/checksum.hpp"
#include "bundle/zip_reader.hpp"

namespace kyr::bundle {

// The caller's name for an entry: its path relative to the extraction root, or the
// refusal. It sees the whole entry (its mode included) before anything is written.
using EntryRule = std::function<BundleResult<std::string>(const ZipEntry&)>;

struct KyrzExtractionOptions {
  EntryRule entry_rule;
  // Bytes written over all files; past it SizeLimitExceeded with the total reached.
  std::uint64_t max_written = std::numeric_limits<std::uint64_t>::max();
  // Whether a directory entry's recorded mode is applied; files always get theirs.
  bool directory_modes = false;
};

struct ExtractedKyrz {
  ChecksumManifest checksums;
  // The written files whose bytes matched the checksum manifest, as paths relative to
  // the root without empty or "." components ("bin/wasm/module.wasm").
  std::set<std::string> verified_files;
  std::size_t entry_count = 0;
};

// Blocking. From the archive opened once (open_bundle_archive, with the caller's
// limits), `bundle` being its file:
// 1. reads META-INF/CHECKSUMS.json; without one it writes the deprecation line to
//    standard error and refuses the bundle (verify_legacy_checksum);
// 2. before anything is written: opens every entry through the ZIP reader (Zip, or
//    LimitExceeded for a declared size), applies the caller's rule to it, and refuses
//    (InvalidEntry) two entries that land on one file and a file under bin/ that the
//    checksum manifest does not list (".sig" files excepted); a listed path that the
//    archive lacks is MissingFile;
// 3. writes every entry below `root`: parents created, files created without following
//    a link at their name, content streamed and hashed as it is written, the recorded
//    mode applied masked to 0o777 (a link entry becomes a plain file holding its
//    target text). Content failures (CRC, corrupt data, writes) are Io, the reader's
//    limits LimitExceeded;
// 4. compares each listed file's size, then its digest, in path order with the bytes
//    written for it (Checksum).
// Nothing is removed on failure: `root` belongs to the caller.
BundleResult<ExtractedKyrz> extract_kyrz(ZipReader& zip, const std::filesystem::path& bundle,
                                         const std::filesystem::path& root, const KyrzExtractionOptions& options);

}  // namespace kyr::bundle
