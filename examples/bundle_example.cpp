// Bundles one example module at build time:
//   kyr-example-bundle OUT.kyrz MANIFEST.tarn ENTRY FILE
// writes an unsigned .kyrz holding the manifest as META-INF/MANIFEST.tarn, FILE as
// bin/ENTRY and META-INF/CHECKSUMS.json over both. The manifest's placeholder lines
// `sha256 = ""` and `size_bytes = 0` get the artifact's digest and size.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle/format.hpp"
#include "bundle/zip_writer.hpp"
#include "core/common/files.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_sha256.hpp"

namespace {

using namespace kyr;

// Replaces the placeholder only if it occurs exactly once: the second search starts one character
// past the first match, and a hit there, or no match at all, returns false with the text
// untouched. For a 2048-byte artifact, `size_bytes = 0` becomes `size_bytes = 2048`.
bool fill_in(std::string& text, std::string_view placeholder, std::string_view value) {
  const auto at = text.find(placeholder);
  if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos) return false;
  text.replace(at, placeholder.size(), value);
  return true;
}

// Returns the exit status 1, so main can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "kyr-example-bundle: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: kyr-example-bundle OUT.kyrz MANIFEST.tarn ENTRY FILE");
  const std::filesystem::path out = argv[1];
  const std::string entry = fmt::format("{}/{}", bundle::BIN_DIR, argv[3]);
  auto manifest = core::read_file<std::string>(argv[2]);
  if (!manifest) return fail(fmt::format("cannot read {}", argv[2]));
  auto artifact = core::read_file<std::vector<std::uint8_t>>(argv[4]);
  if (!artifact) return fail(fmt::format("cannot read {}", argv[4]));
  // ENTRY comes from the command line and becomes part of an archive path, so the joined path is
  // checked before any entry is added.
  if (auto ok = bundle::validate_archive_path(entry); !ok) return fail(fmt::format("bad entry {}", entry));

  // Must run before the checksums are taken, since they cover the manifest as stored, with its
  // placeholders filled.
  if (!fill_in(*manifest, "sha256 = \"\"", fmt::format("sha256 = \"{}\"", core::security::sha256_hex(*artifact))) ||
      !fill_in(*manifest, "size_bytes = 0", fmt::format("size_bytes = {}", artifact->size()))) {
    return fail(fmt::format("{} needs exactly one `sha256 = \"\"` and one `size_bytes = 0` line", argv[2]));
  }

  // A failed stat counts as not executable; otherwise the owner's execute bit picks between modes
  // 755 and 644, each with the regular-file type bit 0100000.
  struct stat st {};
  const bool executable = ::stat(argv[4], &st) == 0 && (st.st_mode & S_IXUSR) != 0;
  bundle::ZipEntryOptions artifact_options;
  artifact_options.unix_mode = executable ? 0100755 : 0100644;

  // The ordered JSON type keeps insertion order, so the manifest is listed ahead of the artifact.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  files[std::string(bundle::MANIFEST_ENTRY)] = {{"checksum", core::security::blake3_hex(*manifest)},
                                                {"size", manifest->size()}};
  files[entry] = {{"checksum", core::security::blake3_hex(*artifact)}, {"size", artifact->size()}};
  const nlohmann::ordered_json checksums = {{"version", "1"}, {"algorithm", "blake3"}, {"files", files}};

  bundle::ZipWriter zip;
  if (!zip.add(bundle::MANIFEST_ENTRY, *manifest) || !zip.add(entry, *artifact, artifact_options) ||
      !zip.add(bundle::CHECKSUMS_ENTRY, checksums.dump())) {
    return fail("cannot write the archive");
  }
  // OUT is first touched below, so any earlier failure leaves an existing archive there as it was.
  const auto bytes = zip.finish();
  if (auto written = core::write_file_atomic(out, bytes); !written) {
    return fail(fmt::format("cannot write {}", out.string()));
  }
  return 0;
}
