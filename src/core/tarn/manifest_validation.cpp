/*
 * Turns manifest text into a checked TarnManifest, or into the first fault found.
 * validate_tarn_manifest parses the text once, reads the record from the document, copies the type
 * descriptions over from that same document, then runs the checks in a fixed order. The checks
 * take their input as const and keep no state between calls, so their order decides only which of
 * several faults is reported. Syntax and reading failures come back as parse errors, broken rules
 * as validation errors.
 */
#include "core/tarn/manifest_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/validation/archive_path.hpp"
#include "core/common/path_components.hpp"
#include "core/formats/semver.hpp"
#include "core/formats/utf8.hpp"
#include "core/tarn/capability_namespace.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "core/validation/json_depth.hpp"

namespace kyr::core::tarn {

namespace {

using Check = ResultOf<void, TarnError>;

// Returns the bare unexpected value rather than a result, so a check can return it directly as its
// own failed result.
std::unexpected<TarnError> invalid(std::string message) {
  return std::unexpected(TarnError::validation_error(std::move(message)));
}

// The entries of an unordered map by ascending key, so that of several faults the
// same one is reported on every run.
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& map) {
  // Holds pointers into the map, not copies: the list is good only while the map lives and is not
  // changed.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Counts UTF-8 sequences, not bytes, so a two-byte letter adds one. The lower bound of 1 on the
// step keeps the loop moving if the helper gives a length of 0, and such a byte counts as one
// character.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += std::max<std::size_t>(1, utf8_sequence_length(text, i))) ++count;
  return count;
}

bool is_dns_compatible(std::string_view name) {
  // The empty test has to come first, since front() and back() below are undefined on an empty
  // view.
  if (name.empty() || name.size() > kMaxModuleNameLength) return false;
  // A leading digit or hyphen fails here although the character test below would accept it: "a1-b"
  // passes, "1a" and "a-" do not. Hyphens in a row inside the name are allowed.
  if (name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Both ends are inclusive and 0 is refused, so a zero timeout cannot stand for "no limit". The
// messages of the callers spell the range out as text and do not follow a change of kMaxTimeoutMs.
bool valid_timeout(std::uint32_t ms) { return ms >= 1 && ms <= kMaxTimeoutMs; }

void read_type_descriptions(const toml::Value& root, TarnManifest& manifest) {
  // The root must be a table, as the root of a parsed TOML document is; as_table() is dereferenced
  // without a test.
  const toml::Value* types = root.as_table()->find("types");
  if (types == nullptr || !types->is_table()) return;
  for (const auto& entry : *types->as_table()) {
    const auto* table = entry.value.as_table();
    // This pass only collects: an entry of another shape, or a `_description` that is not a
    // string, is passed over without an error.
    if (table == nullptr) continue;
    const toml::Value* description = table->find("_description");
    if (description == nullptr || !description->is_string()) continue;
    manifest.type_descriptions.insert_or_assign(entry.key, *description->as_string());
  }
}

Check check_module(const ModuleInfo& module) {
  if (!is_dns_compatible(module.name)) {
    return invalid(fmt::format(
        "Module name '{}' is not DNS-compatible. Names must start with a letter, contain only lowercase letters, "
        "numbers, and hyphens, and not end with a hyphen.",
        module.name));
  }
  // The parsed version is used only for this test; the manifest keeps the text as written.
  if (auto version = semver::Version::parse(module.version); !version) {
    return invalid(fmt::format("Invalid version '{}': {}", module.version, version.error().to_string()));
  }
  return {};
}

Check check_provides(const TarnManifest& m) {
  // The check runs one way: every provided name needs a definition, but a service or event that is
  // defined and not listed in provides is accepted.
  for (const auto& name : m.provides.services) {
    if (!m.services.contains(name)) {
      return invalid(fmt::format("Service '{}' declared in provides but not defined in [services] section", name));
    }
  }
  for (const auto& name : m.provides.events) {
    if (!m.events.contains(name)) {
      return invalid(fmt::format("Event '{}' declared in provides but not defined in [events] section", name));
    }
  }
  return {};
}

// A service comes in two shapes, with a `methods` table or with its own input and output. The
// timeout and permission rules are common to both and come first; the type names are then looked
// up for the shape in use.
Check check_service(const std::string& name, const ServiceDefinition& service, const TypeDefinitions& types) {
  if (!valid_timeout(service.timeout_ms)) {
    return invalid(fmt::format("Service '{}' timeout must be between 1-300000ms", name));
  }
  for (const auto& permission : service.permissions) {
    if (permission.find(':') == std::string::npos) {
      return invalid(fmt::format(
          "Service '{}' has invalid permission '{}'. Permissions must be in 'resource:action' format", name,
          permission));
    }
  }
  if (!service.methods.empty()) {
    for (const auto* entry : by_key(service.methods)) {
      const auto& [method_name, method] = *entry;
      // The name is looked up as written: the brackets and optional marks that undecorated_unknown
      // strips from field types are not removed here.
      if (!is_known_type_name(method.input, types)) {
        return invalid(fmt::format("Service '{}' method '{}' references undefined input type '{}'", name,
                                   method_name, method.input));
      }
      if (!is_known_type_name(method.output, types)) {
        return invalid(fmt::format("Service '{}' method '{}' references undefined output type '{}'", name,
                                   method_name, method.output));
      }
      // A method's timeout is optional. When absent nothing is tested here, and the service's own
      // timeout was already checked above.
      if (method.timeout_ms && !valid_timeout(*method.timeout_ms)) {
        return invalid(
            fmt::format("Service '{}' method '{}' timeout must be between 1-300000ms", name, method_name));
      }
    }
    // A service with methods is settled at this point; its own input and output are not looked at.
    return {};
  }
  // Fails only when both are empty. With just one of them empty, the empty name goes on to the
  // lookups below.
  if (service.input.empty() && service.output.empty()) {
    return invalid(fmt::format("Service '{}' must define either 'methods' or both 'input' and 'output'", name));
  }
  if (!is_known_type_name(service.input, types)) {
    return invalid(fmt::format("Service '{}' references undefined input type '{}'", name, service.input));
  }
  if (!is_known_type_name(service.output, types)) {
    return invalid(fmt::format("Service '{}' references undefined output type '{}'", name, service.output));
  }
  return {};
}

// A field type of a struct or union: a qualified name (with ':') is taken as it
// stands; otherwise list brackets and optional marks come off before the lookup.
std::string_view undecorated_unknown(std::string_view type, const TypeDefinitions& types, bool& known) {
  // Stays true for a qualified name, which is returned without a lookup. The colon is searched in
  // the whole text, so "[ns:Item]" is also returned as it stands, brackets included.
  known = true;
  if (type.find(':') != std::string_view::npos) return type;
  // Peels one layer per turn, in whatever order the marks are nested: "[?Item]" becomes "?Item",
  // then "Item". An unpaired bracket is not removed, so "[Item" is looked up with its bracket.
  for (;;) {
    // The size test also keeps front() and back() off an empty view. "[]" is peeled to an empty
    // name, and the empty() test in the next branch then lets the loop end.
    if (type.size() > 1 && type.front() == '[' && type.back() == ']') {
      type = type.substr(1, type.size() - 2);
    } else if (!type.empty() && type.front() == '?') {
      type.remove_prefix(1);
    } else {
      break;
    }
  }
  // The result is a view into the caller's string and holds the bare name, so the error for
  // "[?Item]" names "Item".
  known = is_known_type_name(type, types);
  return type;
}

// Only structs and unions are walked for field references; a definition of another kind passes
// through without a test.
Check check_types(const TypeDefinitions& types) {
  for (const auto* entry : by_key(types)) {
    const auto& [type_name, definition] = *entry;
    bool known = true;
    if (const auto* s = definition.as_struct()) {
      for (const auto& [field_name, field] : s->fields) {
        // Each call sets `known` afresh, so one flag can serve all the fields. `rest` points into
        // field.type and is used before that string could go away.
        const auto rest = undecorated_unknown(field.type, types, known);
        if (!known) {
          return invalid(
              fmt::format("Type '{}' field '{}' references undefined type '{}'", type_name, field_name, rest));
        }
      }
    } else if (const auto* u = definition.as_union()) {
      // A union's fields sit one level deeper than a struct's, so the message also carries the
      // variant name.
      for (const auto& variant : u->variants) {
        for (const auto& [field_name, field] : variant.fields) {
          const auto rest = undecorated_unknown(field.type, types, known);
          if (!known) {
            return invalid(fmt::format("Type '{}' variant '{}' field '{}' references undefined type '{}'",
                                       type_name, variant.name, field_name, rest));
          }
        }
      }
    }
  }
  return {};
}

// Upper and lower case digits are both accepted and may be mixed; the text is not normalized, so a
// later comparison of digests has to allow for case.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Check check_assets(const TarnManifest& m) {
  // The section is optional, and its absence is no fault. The dereference in the loop below relies
  // on this return.
  if (!m.assets) return {};
  for (const auto* entry : by_key(*m.assets)) {
    const auto& [name, asset] = *entry;
    if (auto ok = validate_archive_path(asset.path); !ok) {
      return invalid(fmt::format("Asset '{}' path validation failed: {}", name, ok.error().to_string()));
    }
    // Tested apart from the slash rule, which an empty text would also fail, so that the message
    // can say the type is empty.
    if (asset.mime.empty()) return invalid(fmt::format("Asset '{}' has empty MIME type", name));
    if (asset.mime.find('/') == std::string::npos) {
      return invalid(
          fmt::format("Asset '{}' has invalid MIME type '{}' (must be in 'type/subtype' format)", name, asset.mime));
    }
    // The comparison is exact, so "Public" is refused. An absent level passes, and no default is
    // filled in here.
    if (asset.access_level && *asset.access_level != "public" && *asset.access_level != "module_private" &&
        *asset.access_level != "authenticated") {
      return invalid(fmt::format(
          "Asset '{}' has invalid access_level '{}'. Must be one of: public, module_private, authenticated", name,
          *asset.access_level));
    }
    // The hash is tested for its form only; the asset's content is not read here.
    if (asset.sha256 && !is_hex64(*asset.sha256)) {
      return invalid(
          fmt::format("Asset '{}' has invalid SHA256 hash (must be 64 hex characters): {}", name, *asset.sha256));
    }
    // A pattern may be left out, but one that is given must not be empty.
    if (asset.pattern && asset.pattern->empty()) return invalid(fmt::format("Asset '{}' has empty pattern", name));
  }
  return {};
}

// Artifact paths are joined onto the bundle's bin/ directory: they obey the same
// entry-path rules as asset paths, or a manifest could name a file outside the
// bundle's checked content.
Check check_artifacts(const TarnManifest& m) {
  for (const auto* entry : by_key(m.artifacts)) {
    const auto& [name, spec] = *entry;
    if (auto ok = validate_archive_path(spec.path); !ok) {
      return invalid(fmt::format("Artifact '{}' path validation failed: {}", name, ok.error().to_string()));
    }
    // Each platform names a file of its own, held to the same path rules as spec.path. The inner
    // walk is sorted too, so the reported platform is stable as well.
    for (const auto* platform : by_key(spec.platforms)) {
      if (auto ok = validate_archive_path(platform->second.file); !ok) {
        return invalid(fmt::format("Artifact '{}' platform '{}' file validation failed: {}", name, platform->first,
                                   ok.error().to_string()));
      }
    }
  }
  return {};
}

bool is_absolute_path(std::string_view path) {
  // Unix and Windows forms are both accepted whatever the host system: a leading slash, a leading
  // double backslash, or "C:\". Relative texts such as "data/x" fail.
  return path.starts_with('/') || path.starts_with("\\\\") || (path.size() >= 3 && path.starts_with("C:\\"));
}

// The path's components after its root, separators of either kind, empty and "."
// components dropped.
std::vector<std::string_view> root_relative_components(std::string_view path) {
  // Without this, "C:" would count as a component and the root test in check_sandbox_paths would
  // let "C:\" through.
  if (path.starts_with("C:\\")) path.remove_prefix(3);
  return core::path_components(path, "/\\");
}

Check check_sandbox_paths(const std::vector<std::string>& paths, std::string_view list) {
  for (const auto& path : paths) {
    if (!is_absolute_path(path)) return invalid(fmt::format("sandbox.{} path must be absolute: '{}'", list, path));
    // A grant of ".." or of the whole file system defeats the sandbox.
    const auto parts = root_relative_components(path);
    // Whole components are compared, not substrings: "/srv/../etc" splits into "srv", "..", "etc"
    // and is refused, while "/srv/..cache" is accepted.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      return invalid(fmt::format("sandbox.{} path must not contain '..' components: '{}'", list, path));
    }
    // No components left means the path was only a root, however it is spelled: "/", "//" and
    // "/./" all end here.
    if (parts.empty()) {
      return invalid(fmt::format("sandbox.{} path must not be the filesystem root: '{}'", list, path));
    }
  }
  return {};
}

}  // namespace

bool is_known_type_name(std::string_view name, const TypeDefinitions& types) {
  // The view is copied into a std::string for the map lookup, which is reached only when the name
  // is not a primitive.
  return is_primitive_type_name(name) || types.contains(std::string(name));
}

ResultOf<void, TarnError> validate_json_depths(const TarnManifest& m) {
  // Extension values, config defaults and allowed values are all free-form JSON taken from the
  // manifest, so each is measured on its own.
  for (const auto* entry : by_key(m.ext)) {
    if (auto ok = validation::check_json_depth(entry->second); !ok) {
      return invalid(fmt::format("Extension field '{}' has invalid JSON depth: {}", entry->first,
                                 ok.error().to_string()));
    }
  }
  for (const auto* entry : by_key(m.config)) {
    const auto& [name, field] = *entry;
    if (field.default_value) {
      if (auto ok = validation::check_json_depth(*field.default_value); !ok) {
        return invalid(
            fmt::format("Config '{}' default value has invalid JSON depth: {}", name, ok.error().to_string()));
      }
    }
    if (field.allowed_values) {
      // An index loop, because the message gives the position, counted from zero: a fault in the
      // third value is reported as "[2]".
      for (std::size_t i = 0; i < field.allowed_values->size(); ++i) {
        if (auto ok = validation::check_json_depth((*field.allowed_values)[i]); !ok) {
          return invalid(fmt::format("Config '{}' allowed value [{}] has invalid JSON depth: {}", name, i,
                                     ok.error().to_string()));
        }
      }
    }
  }
  return {};
}

ResultOf<void, TarnError> validate_sandbox_section(const TarnManifest& m) {
  // A manifest without a sandbox section passes; the rules below limit only what a present section
  // asks for.
  if (!m.sandbox) return {};
  if (auto ok = check_sandbox_paths(m.sandbox->fs_read, "fs_read"); !ok) return ok;
  if (auto ok = check_sandbox_paths(m.sandbox->fs_write, "fs_write"); !ok) return ok;
  for (const auto& name : m.sandbox->env_passthrough) {
    if (name.starts_with("KYR_")) {
      return invalid(fmt::format(
          "sandbox.env_passthrough cannot include '{}' \u2014 KYR_ prefix is reserved for host internals", name));
    }
  }
  return {};
}

// A reserved capability is the operator's to give: a manifest that gives it to its own
// module is refused rather than loaded without it, so that its author learns why.
ResultOf<void, TarnError> validate_reserved_capabilities(const TarnManifest& m) {
  for (const auto* entry : by_key(m.capabilities)) {
    const auto& [ns, operations] = *entry;
    for (const auto* operation : by_key(operations)) {
      // An operation set to false gives nothing, so naming a reserved capability that way is
      // accepted.
      if (!operation->second) continue;
      // The lookup uses the normalized namespace, and the message repeats that form, so it can
      // differ from the spelling in the manifest. The walk itself is sorted by the spelling as
      // written.
      const auto name = fmt::format("{}.{}", normalize_capability_namespace(ns), operation->first);
      if (!is_reserved_capability(name)) continue;
      return invalid(fmt::format(
          "Capability '{}' is reserved for operators and cannot be declared in a manifest; an operator grants it "
          "with: kyr caps grant {} {}",
          name, m.module.name, name));
    }
  }
  return {};
}

ResultOf<void, TarnError> validate_requires_section(const TarnManifest& m) {
  const auto& services = m.requires_section.services;
  // The names and constraints of all requirements are tested before duplicates are looked for, so
  // a bad constraint is reported ahead of a repeated name.
  for (const auto& requirement : services) {
    if (requirement.service.empty()) return invalid("Service name cannot be empty");
    if (requirement.version) {
      if (auto req = semver::VersionReq::parse(*requirement.version); !req) {
        return invalid(fmt::format("Invalid version constraint '{}' for service '{}': {}", *requirement.version,
                                   requirement.service, req.error().to_string()));
      }
    }
  }
  // Holds views into the manifest's own strings, which outlive the set and are not changed here.
  std::unordered_set<std::string_view> seen;
  for (const auto& requirement : services) {
    // The service name alone is the key: two entries for "db" with different version constraints
    // are still duplicates.
    if (!seen.insert(requirement.service).second) {
      return invalid(fmt::format("Duplicate service requirement: '{}'", requirement.service));
    }
  }
  // Services and events are separate name spaces; without the clear, an event named like a
  // required service would count as a duplicate.
  seen.clear();
  for (const auto& event : m.requires_section.events) {
    if (!seen.insert(event).second) return invalid(fmt::format("Duplicate event requirement: '{}'", event));
  }
  return {};
}

ResultOf<void, TarnError> validate_description_lengths(const TarnManifest& m) {
  // An absent description passes, and a text of exactly kMaxDescriptionChars characters is still
  // accepted.
  auto too_long = [](const std::optional<std::string>& text) {
    return text && char_count(*text) > kMaxDescriptionChars;
  };
  // Works only after read_type_descriptions has run: the section readers leave this map empty, and
  // the loop would then find nothing to measure.
  for (const auto* entry : by_key(m.type_descriptions)) {
    const std::size_t length = char_count(entry->second);
    if (length > kMaxDescriptionChars) {
      return invalid(fmt::format("Type '{}' _description exceeds {} characters ({})", entry->first,
                                 kMaxDescriptionChars, length));
    }
  }
  for (const auto* entry : by_key(m.types)) {
    const auto& [type_name, definition] = *entry;
    // Each kind of definition keeps its descriptions in other places: structs on fields, enums on
    // values, unions on both the variants and their fields.
    if (const auto* s = definition.as_struct()) {
      for (const auto& [field_name, field] : s->fields) {
        if (too_long(field.description)) {
          return invalid(fmt::format("Type '{}' field '{}' description exceeds {} characters", type_name,
                                     field_name, kMaxDescriptionChars));
        }
      }
    } else if (const auto* e = definition.as_enum()) {
      for (const auto& value : e->values) {
        if (too_long(value.description)) {
          return invalid(fmt::format("Type '{}' variant '{}' description exceeds {} characters", type_name,
                                     value.name, kMaxDescriptionChars));
        }
      }
    } else if (const auto* u = definition.as_union()) {
      for (const auto& variant : u->variants) {
        if (too_long(variant.description)) {
          return invalid(fmt::format("Type '{}' union variant '{}' description exceeds {} characters", type_name,
                                     variant.name, kMaxDescriptionChars));
        }
        for (const auto& [field_name, field] : variant.fields) {
          if (too_long(field.description)) {
            return invalid(fmt::format("Type '{}' variant '{}' field '{}' description exceeds {} characters",
                                       type_name, variant.name, field_name, kMaxDescriptionChars));
          }
        }
      }
    }
  }
  for (const auto* entry : by_key(m.config)) {
    if (too_long(entry->second.description)) {
      return invalid(fmt::format("Config field '{}' description exceeds {} characters", entry->first,
                                 kMaxDescriptionChars));
    }
  }
  return {};
}

ResultOf<TarnManifest, TarnError> validate_tarn_manifest(std::string_view text) {
  // The document is kept beside the record because it is needed twice, by the section readers and
  // then for the type descriptions.
  auto document = parse_manifest_document(text);
  if (!document) return fail(TarnError::parse_error(fmt::format("Invalid TOML: {}", document.error().to_string())));
  auto read = read_tarn_manifest_document(*document, text);
  if (!read) return fail(TarnError::parse_error(fmt::format("Invalid TOML: {}", read.error().to_string())));
  // Moved into a local that is not const, since the descriptions are still to be added.
  TarnManifest manifest = std::move(*read);
  // The type-language reader drops `_description`; it survives only here.
  read_type_descriptions(*document, manifest);

  // From here the first failure ends the run. Its error is moved out and wrapped again because the
  // checks return a result without a value, a different type from this function's.
  if (auto ok = check_module(manifest.module); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_provides(manifest); !ok) return fail(std::move(ok.error()));
  for (const auto* entry : by_key(manifest.services)) {
    if (auto ok = check_service(entry->first, entry->second, manifest.types); !ok) return fail(std::move(ok.error()));
  }
  for (const auto* entry : by_key(manifest.events)) {
    // An event's schema follows the lookup used for service types: a primitive or a defined type,
    // with no marks stripped.
    if (!is_known_type_name(entry->second.schema, manifest.types)) {
      return fail(TarnError::validation_error(
          fmt::format("Event '{}' references undefined schema type '{}'", entry->first, entry->second.schema)));
    }
  }
  // Runs after services and events, so a missing type that both a service and a struct field refer
  // to is reported against the service.
  if (auto ok = check_types(manifest.types); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_assets(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_artifacts(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_json_depths(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_sandbox_section(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_reserved_capabilities(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_requires_section(manifest); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_description_lengths(manifest); !ok) return fail(std::move(ok.error()));
  // Reached only when no check failed; the description map is filled by now, which reading the
  // document alone does not do.
  return manifest;
}

}  // namespace kyr::core::tarn
