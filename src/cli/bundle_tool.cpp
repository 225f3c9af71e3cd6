/*
 * Packs a module directory into an archive, signs the artifacts of an existing bundle, checks
 * those signatures and reads a bundle's name and version. Signing and verifying both unpack the
 * bundle into a temporary directory, walk the manifest's artifacts in name order and derive the
 * same entry and signature paths, which is how one finds what the other wrote. Archives are built
 * in memory and written as the last step through write_file_atomic, so a failure before that
 * leaves the target as it was. Failures come back as text for the user, while a bad signature is
 * recorded in the verdict instead.
 */
#include "cli/bundle_tool.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "bundle/format.hpp"
#include "bundle/zip_reader.hpp"
#include "bundle/zip_writer.hpp"
#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/rfc3339.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/crypto_sha256.hpp"
#include "core/security/trust_store.hpp"
#include "core/security/verification.hpp"
#include "host/text.hpp"
#include "host/module_loader/bundle_unpacker.hpp"
#include "host/module_loader/manifest_reading.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;

namespace {

// 1048576 bytes, the bound pack_bundle sets when it reads kyr.tarn.
constexpr std::uint64_t kManifestLimit = 1U << 20;

// The lines of the table `[artifacts.NAME]` (up to the next table header) get their
// placeholders filled; a line that already holds a value is left for the check.
std::string fill_placeholders(std::string text, const std::string& artifact, const std::string& sha256,
                              std::uint64_t size) {
  // A table name can be written bare or quoted: for an artifact called tool, [artifacts.tool] and
  // [artifacts."tool"] both match. The whole trimmed line is compared, so one artifact's name
  // being the start of another's causes no mix-up.
  const std::vector<std::string> headers{fmt::format("[artifacts.{}]", artifact),
                                         fmt::format("[artifacts.\"{}\"]", artifact)};
  std::size_t pos = 0;
  bool inside = false;
  std::string out;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // This view points into line, so line may be replaced only after the last comparison that uses
    // the view.
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    // Another header ends the table, a subtable such as [artifacts.tool.extra] included, so a
    // placeholder of the same form elsewhere in the manifest stays as it is.
    if (trimmed.starts_with("[")) {
      inside = std::find(headers.begin(), headers.end(), trimmed) != headers.end();
    } else if (inside && trimmed == "sha256 = \"\"") {
      // The whole line is replaced, so its indentation and a trailing carriage return are not
      // kept.
      line = fmt::format("sha256 = \"{}\"", sha256);
    } else if (inside && trimmed == "size_bytes = 0") {
      line = fmt::format("size_bytes = {}", size);
    }
    out += line;
    // A last line without a line feed stays without one. The break is needed as well: npos + 1
    // wraps to 0, and the loop would start over.
    if (end == std::string::npos) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

// One file on its way into the archive, held whole in memory: entry is its name there, which for
// an artifact is built from the manifest's path rather than equal to it.
struct SourceFile {
  std::string entry;
  std::vector<std::uint8_t> bytes;
  bool executable = false;
};

TextResult<SourceFile> read_source(const fs::path& dir, const std::string& entry, const std::string& relative,
                                   std::uint64_t limit) {
  // The check comes before the disk is touched, and it looks at entry while the read uses
  // relative. Callers must therefore pass two paths that agree in the part taken from the
  // manifest.
  if (auto ok = bundle::validate_archive_path(entry); !ok) {
    return core::fail(fmt::format("Invalid path in the manifest: {}", relative));
  }
  unsigned mode = 0;
  // The mode comes from the same call as the bytes, so there is no second lookup of the path that
  // might meet a different file.
  auto bytes = core::read_file_bounded<std::vector<std::uint8_t>>(dir / relative, limit, core::FollowLinks::No, &mode);
  if (!bytes) return core::fail(fmt::format("Cannot read {}: {}", (dir / relative).string(), bytes.error().to_string()));
  return SourceFile{entry, std::move(*bytes), (mode & S_IXUSR) != 0};
}

// The manifest parser takes a path, so the text goes through a file in a scratch directory, which
// has to exist until the parse is done. pack_bundle uses this twice, for the text as read and for
// the text with its placeholders filled.
TextResult<core::tarn::TarnManifest> read_manifest_text(const std::string& text) {
  auto dir = core::TempDir::create("kyr-pack-");
  if (!dir) return core::fail(fmt::format("Cannot create a scratch directory: {}", dir.error().to_string()));
  const fs::path path = dir->path() / "kyr.tarn";
  if (auto written = core::write_file_atomic(path, text); !written) {
    return core::fail(fmt::format("Cannot write {}: {}", path.string(), written.error().to_string()));
  }
  auto manifest = host::parse_tarn_manifest(path);
  if (!manifest) return core::fail(fmt::format("Invalid manifest: {}", manifest.error().to_string()));
  return std::move(*manifest);
}

// The pointers refer into manifest, which must outlive the result; a temporary must not be passed.
// Sorting by name makes the order independent of how the manifest's container iterates.
std::vector<std::pair<std::string, const core::tarn::ArtifactSpec*>> sorted_artifacts(
    const core::tarn::TarnManifest& manifest) {
  std::vector<std::pair<std::string, const core::tarn::ArtifactSpec*>> out;
  for (const auto& [name, spec] : manifest.artifacts) out.emplace_back(name, &spec);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Packing, signing and verifying all take an artifact's archive path from here, so a change moves
// the three together and no longer matches bundles packed before.
std::string artifact_entry(const core::tarn::ArtifactSpec& spec) {
  return fmt::format("{}/{}", bundle::BIN_DIR, spec.path);
}

// Reads the whole archive's entries, bounded by the reader's limits.
TextResult<std::vector<std::pair<bundle::ZipEntry, std::vector<std::uint8_t>>>> read_entries(const fs::path& bundle) {
  auto zip = bundle::ZipReader::open(bundle);
  if (!zip) return core::fail(fmt::format("Cannot open {}: {}", bundle.string(), zip.error().to_string()));
  std::vector<std::pair<bundle::ZipEntry, std::vector<std::uint8_t>>> out;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    std::vector<std::uint8_t> bytes;
    // The reader hands over an entry in chunks, which are joined here; the empty result tells it
    // to go on.
    auto read = zip->read(i, [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      return {};
    });
    if (!read) return core::fail(fmt::format("Cannot read {}: {}", bundle.string(), read.error().to_string()));
    // Entries keep the archive's order, which sign_bundle carries over into the archive it
    // rewrites.
    out.emplace_back(zip->entries()[i], std::move(bytes));
  }
  return out;
}


}  // namespace

// The test for emptiness matters because all_of is true for an empty range: a bundle without
// artifacts would otherwise pass with nothing checked.
bool BundleVerdict::passed() const {
  return !artifacts.empty() &&
         std::all_of(artifacts.begin(), artifacts.end(), [](const ArtifactVerdict& a) { return !a.problem; });
}

TextResult<PackedBundle> pack_bundle(const fs::path& dir, const fs::path& out) {
  const bundle::ExtractionLimits limits;
  auto text = core::read_file_bounded(dir / "kyr.tarn", kManifestLimit, core::FollowLinks::No);
  if (!text) return core::fail(fmt::format("Cannot read {}: {}", (dir / "kyr.tarn").string(), text.error().to_string()));
  // This first parse only tells which files to collect, and it has to succeed while the
  // placeholders are still unfilled.
  auto first = read_manifest_text(*text);
  if (!first) return core::fail(std::move(first.error()));

  std::vector<SourceFile> files;
  std::uint64_t total = 0;
  std::string filled = *text;
  for (const auto& [name, spec] : sorted_artifacts(*first)) {
    auto file = read_source(dir, artifact_entry(*spec), fmt::format("bin/{}", spec->path), limits.max_entry_size);
    if (!file) return core::fail(std::move(file.error()));
    const std::string digest = core::security::sha256_hex(file->bytes);
    // An empty sha256 is the placeholder and is filled below. One that is given must match the
    // file, so a stale digest stops the packing instead of being overwritten.
    if (!spec->sha256.empty() && spec->sha256 != digest) {
      return core::fail(fmt::format("sha256 of artifact '{}' is {} in the manifest but {} in bin/{}", name,
                                    spec->sha256, digest, spec->path));
    }
    // Each pass works on the text the previous one returned, so the artifacts' tables are filled
    // one after another. For a file of 5 bytes, the line size_bytes = 0 in its table becomes
    // size_bytes = 5.
    filled = fill_placeholders(std::move(filled), name, digest, file->bytes.size());
    total += file->bytes.size();
    files.push_back(std::move(*file));
  }
  if (first->assets) {
    // Copied into an ordered map so that the assets follow the artifacts in name order, whatever
    // order the manifest's container has.
    std::map<std::string, std::string> assets;
    for (const auto& [name, spec] : *first->assets) assets.emplace(name, spec.path);
    for (const auto& [name, path] : assets) {
      // An asset's path serves as both its archive name and its place below dir, without the bin
      // prefix that artifacts get.
      auto file = read_source(dir, path, path, limits.max_entry_size);
      if (!file) return core::fail(std::move(file.error()));
      total += file->bytes.size();
      files.push_back(std::move(*file));
    }
  }
  // max_entry_size has bounded each file alone; this bounds their sum, so the packing fails here
  // rather than the unpacking on a host.
  if (total > limits.max_total_size) {
    return core::fail(fmt::format("The module's files take {} bytes; a host unpacks at most {}", total,
                                  limits.max_total_size));
  }
  // What the host will read: the manifest with the placeholders filled.
  auto manifest = read_manifest_text(filled);
  if (!manifest) return core::fail(std::move(manifest.error()));

  nlohmann::ordered_json listed = nlohmann::ordered_json::object();
  // The checksum and size are those of the filled text, since that is what goes into the archive;
  // those of the text as read would not match once a placeholder was replaced.
  listed[std::string(bundle::MANIFEST_ENTRY)] = {{"checksum", core::security::blake3_hex(filled)},
                                                 {"size", filled.size()}};
  // Starting with the manifest's own name also refuses an artifact or asset that claims it. Two
  // artifacts that share one path end here too, before the archive gets two entries of one name.
  std::set<std::string> seen{std::string(bundle::MANIFEST_ENTRY)};
  for (const auto& file : files) {
    if (!seen.insert(file.entry).second) return core::fail(fmt::format("{} is named twice in the manifest", file.entry));
    listed[file.entry] = {{"checksum", core::security::blake3_hex(file.bytes)}, {"size", file.bytes.size()}};
  }
  // The list has no entry for the checksums file itself, which could not contain its own hash.
  const nlohmann::ordered_json checksums = {{"version", "1"}, {"algorithm", "blake3"}, {"files", listed}};

  bundle::ZipWriter zip;
  PackedBundle packed{manifest->module.name, manifest->module.version, {}};
  const auto add = [&](const std::string& entry, auto&& bytes, const bundle::ZipEntryOptions& options) {
    packed.entries.push_back(entry);
    return zip.add(entry, bytes, options).has_value();
  };
  // After a failed add, the && in the lines below skips the remaining ones, and the function
  // returns before anything is written to out.
  bool ok = add(std::string(bundle::MANIFEST_ENTRY), std::string_view(filled), {});
  for (const auto& file : files) {
    bundle::ZipEntryOptions options;
    // The octal 0100000 marks a regular file and 755 or 644 are its permissions. Of the source's
    // mode only the owner's execute bit counts, so a file with mode 0700 is packed as 0755 and one
    // with 0600 as 0644.
    options.unix_mode = file.executable ? 0100755 : 0100644;
    ok = ok && add(file.entry, std::span<const std::uint8_t>(file.bytes), options);
  }
  ok = ok && add(std::string(bundle::CHECKSUMS_ENTRY), std::string_view(checksums.dump(2)), {});
  if (!ok) return core::fail(std::string("Cannot write the archive"));
  if (auto written = core::write_file_atomic(out, zip.finish()); !written) {
    return core::fail(fmt::format("Cannot write {}: {}", out.string(), written.error().to_string()));
  }
  return packed;
}

TextResult<SignedBundle> sign_bundle(const fs::path& bundle, const fs::path& key_file) {
  // A kind that cannot be determined is refused with the same text as a wrong one.
  if (auto kind = bundle::bundle_kind(bundle); !kind || *kind != bundle::BundleKind::Kyrz) {
    return core::fail(fmt::format("Only .kyrz bundles are signed: {}", bundle.string()));
  }
  auto seed_hex = read_private_hex_file(key_file);
  if (!seed_hex) return core::fail(std::move(seed_hex.error()));
  auto seed = core::hex_decode(*seed_hex);
  // The length is checked before the key is built, so a file of the wrong size gets the message
  // that says how to make a proper one.
  if (!seed || seed->size() != core::security::kEd25519SeedLen) {
    return core::fail(fmt::format("{} must hold a 32-byte key as 64 hex digits (kyr key generate --output {})",
                                  key_file.string(), key_file.string()));
  }
  auto key = core::security::Ed25519SigningKey::from_seed(*seed);
  if (!key) return core::fail(fmt::format("Unusable key: {}", key.error().to_string()));

  // The digests below need the files on disk, and a bundle that does not unpack or parse is
  // refused before anything is signed.
  auto unpacked = host::unpack_bundle(bundle);
  if (!unpacked) return core::fail(fmt::format("Invalid bundle: {}", unpacked.error().to_string()));
  auto manifest = host::parse_tarn_manifest(unpacked->manifest_path);
  if (!manifest) return core::fail(fmt::format("Invalid manifest: {}", manifest.error().to_string()));
  const fs::path root = unpacked->temp_dir.path();

  SignedBundle signed_bundle;
  signed_bundle.public_key = core::hex_encode(key->public_key().bytes());
  signed_bundle.fingerprint = core::security::key_fingerprint(key->public_key().bytes());
  std::map<std::string, std::string> signatures;
  // Taken once, so all signatures of one run carry the same time.
  const std::string now = core::format_rfc3339(core::utc_now(), core::UtcOffsetForm::Z);
  for (const auto& [name, spec] : sorted_artifacts(*manifest)) {
    const fs::path relative = artifact_entry(*spec);
    auto digest = core::security::compute_bundle_digest(root, relative);
    if (!digest) return core::fail(fmt::format("Cannot digest artifact '{}': {}", name, digest.error().to_string()));
    core::security::SignatureFile file;
    // The signature covers this digest, and the digest, the signature and the public key are
    // stored together. All three must come from the same pass of the loop.
    file.hash = *digest;
    file.signature = key->sign(*digest);
    file.public_key = key->public_key().bytes();
    file.signed_at = now;
    // Keyed by archive name with forward slashes, the form in which entry names are compared
    // below.
    signatures[core::security::signature_path_for(relative).generic_string()] =
        core::security::format_signature_file(file);
  }

  // Copying from the archive rather than from the unpacked directory keeps entries the manifest
  // does not mention, along with their recorded modes.
  auto entries = read_entries(bundle);
  if (!entries) return core::fail(std::move(entries.error()));
  bundle::ZipWriter zip;
  for (const auto& [entry, bytes] : *entries) {
    // Signing again thus leaves one signature per artifact, the new one, and not two entries of
    // the same name.
    if (signatures.contains(entry.name)) continue;  // replaced below
    if (entry.is_directory()) {
      // An entry without a Unix mode is given 040755, a directory with permissions 755; files
      // below get 0100644 in the same way.
      zip.add_directory(entry.name, entry.unix_mode().value_or(040755));
      continue;
    }
    bundle::ZipEntryOptions options;
    options.unix_mode = entry.unix_mode().value_or(0100644);
    if (!zip.add(entry.name, std::span<const std::uint8_t>(bytes), options)) {
      return core::fail(fmt::format("Cannot copy {}", entry.name));
    }
  }
  for (const auto& [entry, text] : signatures) {
    if (!zip.add(entry, std::string_view(text))) return core::fail(fmt::format("Cannot write {}", entry));
    signed_bundle.signatures.push_back(entry);
  }
  // The bundle is replaced in place. Its old entries are all in memory by now, so nothing still
  // has to be read from the file being replaced.
  if (auto written = core::write_file_atomic(bundle, zip.finish()); !written) {
    return core::fail(fmt::format("Cannot write {}: {}", bundle.string(), written.error().to_string()));
  }
  return signed_bundle;
}

TextResult<core::security::Ed25519PublicKeyBytes> read_public_key(const std::string& text, std::string_view option) {
  const auto forms = [&] {
    return fmt::format(
        "{} takes an Ed25519 public key: 64 hex digits, as kyr bundle sign and kyr identity show print it, or a file "
        "holding them, as ~/.kyr/identity.pub",
        option);
  };
  // The text is tried as a key first and as a file name only when that fails, so a file whose name
  // reads as a key needs a path in front, such as ./ before the name.
  std::optional<std::string> hex = host::parse_public_key_hex(text);
  if (!hex) {
    unsigned mode = 0;
    auto read = core::read_file_bounded(fs::path(text), 4096, core::FollowLinks::No, &mode);
    if (!read) return core::fail(fmt::format("{}; got '{}' ({})", forms(), text, read.error().reason()));
    hex = host::parse_public_key_hex(host::trim(*read));
    if (!hex) return core::fail(fmt::format("{}; {} holds no such key", forms(), text));
    // A seed file (kyr key generate) holds 64 hex digits as well, but only its owner may
    // read it; a public key file is readable by all or named *.pub.
    if ((mode & 0044U) == 0 && fs::path(text).extension() != ".pub") {
      // 0044 holds the read bits of group and others: mode 0600 leaves 0 and is refused, mode 0644
      // leaves 0044 and passes. A file named *.pub passes with either mode.
      return core::fail(fmt::format("{} looks like a secret key (readable by its owner only); {} wants the public key "
                                    "that kyr bundle sign --key {} prints",
                                    text, option, text));
    }
  }
  const auto bytes = core::hex_decode(*hex);
  core::security::Ed25519PublicKeyBytes key{};
  // The copy below fills a fixed array, so the size has to match exactly before it runs.
  if (!bytes || bytes->size() != key.size()) return core::fail(forms());
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Only an unusable trust key, bundle or manifest makes the call itself fail. What is wrong with a
// single artifact goes into its problem text and the loop continues, so a returned verdict is no
// approval until passed() has been asked.
TextResult<BundleVerdict> verify_bundle_file(const fs::path& bundle, const std::optional<std::string>& trusted) {
  std::optional<core::security::Ed25519PublicKeyBytes> trust;
  if (trusted) {
    auto key = read_public_key(*trusted, "--trust");
    if (!key) return core::fail(std::move(key.error()));
    trust = *key;
  }
  auto unpacked = host::unpack_bundle(bundle);
  if (!unpacked) return core::fail(fmt::format("Invalid bundle: {}", unpacked.error().to_string()));
  auto manifest = host::parse_tarn_manifest(unpacked->manifest_path);
  if (!manifest) return core::fail(fmt::format("Invalid manifest: {}", manifest.error().to_string()));
  const fs::path root = unpacked->temp_dir.path();
  BundleVerdict verdict{manifest->module.name, manifest->module.version, {}};
  for (const auto& [name, spec] : sorted_artifacts(*manifest)) {
    const fs::path relative = artifact_entry(*spec);
    ArtifactVerdict artifact{relative.generic_string(), std::nullopt, std::nullopt};
    const fs::path signature = root / core::security::signature_path_for(relative);
    std::error_code ec;
    // symlink_status does not follow links, so a link in the signature's place counts as not
    // signed. With the error code overload a missing file gives a status that is not regular
    // instead of an exception.
    if (!fs::is_regular_file(fs::symlink_status(signature, ec))) {
      artifact.problem = "not signed";
    } else if (auto checked = core::security::check_signature_file(root, relative, signature); !checked) {
      // A check that returns an error and one that finds the signature invalid both end as the
      // artifact's problem, and signer stays empty in both cases.
      artifact.problem = checked.error().to_string();
    } else if (checked->invalid) {
      artifact.problem = *checked->invalid;
    } else {
      // The signer is recorded before the comparison, so a report can name the key even when it is
      // not the trusted one. Without a trusted key the signer is reported but not judged.
      artifact.signer = core::hex_encode(checked->key);
      if (trust && checked->key != *trust) artifact.problem = "signed by a key that is not the trusted one";
    }
    verdict.artifacts.push_back(std::move(artifact));
  }
  return verdict;
}

TextResult<std::pair<std::string, std::string>> bundle_identity(const fs::path& bundle) {
  std::error_code ec;
  // With the error code overload a path that does not exist gives false instead of an exception
  // and goes on to unpack_bundle, whose error is then reported.
  if (fs::is_directory(bundle, ec)) {
    auto manifest = host::parse_tarn_manifest(bundle / "kyr.tarn");
    if (!manifest) return core::fail(fmt::format("Invalid manifest: {}", manifest.error().to_string()));
    return std::pair{manifest->module.name, manifest->module.version};
  }
  // unpacked holds the temporary directory that manifest_path lies in, so it must stay in scope
  // until the manifest has been parsed.
  auto unpacked = host::unpack_bundle(bundle);
  if (!unpacked) return core::fail(fmt::format("Invalid bundle: {}", unpacked.error().to_string()));
  auto manifest = host::parse_tarn_manifest(unpacked->manifest_path);
  if (!manifest) return core::fail(fmt::format("Invalid manifest: {}", manifest.error().to_string()));
  return std::pair{manifest->module.name, manifest->module.version};
}

}  // namespace kyr::cli
