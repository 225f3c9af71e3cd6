/*
 * Reads records of many shapes through the record layer and turns each result back into JSON, so
 * that a test can compare it as text. find_schema maps a name to a function that makes a fresh
 * value, hands it to the schema's read function and returns the JSON or the error. Schemas with a
 * struct of their own pass through `run`, `finish` and a to_json overload; the enumerations and
 * untagged values build their JSON while reading and pass through run_json. No state is shared
 * between reads. Read functions nest by being given to read_with or called from the callbacks of
 * lists and maps.
 */
#include "record_test_schemas.hpp"

#include <array>
#include <limits>

#include "core/formats/record/content.hpp"
#include "core/formats/record/standard_readers.hpp"

namespace kyr::test::schemas {

namespace {

using core::record::EnumShape;
using core::record::Error;
using core::record::field;
using core::record::read;
using core::record::read_enum;
using core::record::read_map;
using core::record::read_seq;
using core::record::read_struct;
using core::record::read_struct_variant;
using core::record::read_unit_enum;
using core::record::read_untagged;
using core::record::StructOptions;

using Result = std::expected<Json, Error>;

// The to_json overloads are declared further down, yet the call finds them, because the lookup by
// argument type happens when the template is instantiated. A new struct therefore needs its
// overload in the same namespace as the struct.
template <class T>
Result finish(Status st, const T& value) {
  if (!st) return std::unexpected(std::move(st.error()));
  return to_json(value);
}

// --- ModuleId: three required texts ---------------------------------------

struct ModuleId {
  std::string name, version, instance;
};
Json to_json(const ModuleId& v) { return Json{{"name", v.name}, {"version", v.version}, {"instance", v.instance}}; }

Status read_module_id(Deserializer& d, ModuleId& out) {
  // This order fixes the positional form too, so swapping two fields would silently swap their
  // texts when the record is given as an array.
  return read_struct(d, {.name = "ModuleId"}, field("name", out.name), field("version", out.version),
                     field("instance", out.instance));
}

// --- Duration and SystemTime: the layer's standard readers ------------------

struct Duration : core::record::SecondsNanos {};
// Serves both the duration and the system time schema, which differ in their read functions but
// not in their output.
Json to_json(const Duration& v) { return Json{{"secs", v.secs}, {"nanos", v.nanos}}; }
// The qualified name matters: a bare read_duration would pick this very function, as the exact
// match for a Duration, and recurse without end.
Status read_duration(Deserializer& d, Duration& out) { return core::record::read_duration(d, out); }
Status read_system_time(Deserializer& d, Duration& out) { return core::record::read_system_time(d, out); }

// --- PlacementConstraint: externally tagged, every variant carries a value --

constexpr std::array<std::string_view, 6> kConstraintNames = {"MinMemory",   "MinCPU",       "MaxLatency",
                                                              "NodeLabels", "AntiAffinity", "PreferredNodes"};

Status read_constraint(Deserializer& d, Json& out) {
  // The tag selects `index`, a position in kConstraintNames, and the callback reads the value
  // under it. For example, `{"MinCPU":4}` gives index 1, is read as a 32-bit integer and comes
  // back as the same object.
  return read_enum(d, EnumShape{"PlacementConstraint", kConstraintNames}, [&](std::size_t index, EnumAccess& access) {
    const std::string name(kConstraintNames[index]);
    return access.newtype_variant([&](Deserializer& value) -> Status {
      Status st;
      Json content;
      // The case numbers are positions in kConstraintNames, so reordering that list changes which
      // type each name is read as. NodeLabels (3) and PreferredNodes (5) have no case of their own
      // and use the default, a list of texts.
      switch (index) {
        case 0: {
          std::uint64_t v = 0;
          st = read(value, v);
          content = v;
          break;
        }
        case 1: {
          std::uint32_t v = 0;
          st = read(value, v);
          content = v;
          break;
        }
        case 2: {
          Duration v;
          st = read_duration(value, v);
          content = to_json(v);
          break;
        }
        case 4: {
          std::vector<ModuleId> ids;
          st = read_seq(value, [&](Deserializer& element) -> Status {
            ModuleId id;
            auto s = read_module_id(element, id);
            if (s) ids.push_back(id);
            return s;
          });
          // Made an array before the loop, so that an empty list gives `[]` and not null.
          content = Json::array();
          for (const auto& id : ids) content.push_back(to_json(id));
          break;
        }
        default: {
          std::vector<std::string> v;
          st = read(value, v);
          content = v;
          break;
        }
      }
      // After a failed read `content` holds a default or partial value, so it is stored only on
      // success. The single pair in the braces makes an object with the variant's name as its key.
      if (st) out = Json{{name, content}};
      return st;
    });
  });
}

Status read_constraints(Deserializer& d, Json& out) {
  // Set before reading, so an empty list comes back as `[]`; it also drops whatever `out` held.
  out = Json::array();
  return read_seq(d, [&](Deserializer& element) -> Status {
    Json c;
    auto st = read_constraint(element, c);
    if (st) out.push_back(c);
    return st;
  });
}

// --- ConfigValue: untagged, recursive ---------------------------------------

Status read_config_value(Deserializer& d, Json& out) {
  // The order of the attempts decides the result, because some inputs fit more than one. 7 fits
  // both integer types and becomes U16; 70000 is over 65535, fails there and becomes U32. With U32
  // first, U16 would never be chosen.
  return read_untagged(
      d, "ConfigValue",
      {[&](Deserializer& a) -> Status {
         std::uint16_t v = 0;
         auto st = read(a, v);
         // Each attempt writes `out` only when it succeeds, so a failed one leaves no trace for
         // the next.
         if (st) out = Json{{"U16", v}};
         return st;
       },
       [&](Deserializer& a) -> Status {
         std::uint32_t v = 0;
         auto st = read(a, v);
         if (st) out = Json{{"U32", v}};
         return st;
       },
       [&](Deserializer& a) -> Status {
         std::string v;
         auto st = read(a, v);
         if (st) out = Json{{"String", v}};
         return st;
       },
       [&](Deserializer& a) -> Status {
         bool v = false;
         auto st = read(a, v);
         if (st) out = Json{{"Bool", v}};
         return st;
       },
       [&](Deserializer& a) -> Status {
         // Starts as an object so that an empty map gives `{"Map":{}}` and not null.
         Json map = Json::object();
         auto st = read_map(a, [&](std::string_view key, Deserializer& value) -> Status {
           Json inner;
           // Values inside a map go through the same attempts and carry their own tag:
           // `{"a":70000}` becomes `{"Map":{"a":{"U32":70000}}}`.
           auto s = read_config_value(value, inner);
           if (s) map[std::string(key)] = inner;
           return s;
         });
         if (st) out = Json{{"Map", map}};
         return st;
       }});
}

// --- Commands: struct variants, bodies with nested records and bytes -------

constexpr std::array<std::string_view, 3> kCommandNames = {"RemoveModule", "KvDelete", "KvPut"};

Status read_command(Deserializer& d, Json& out) {
  return read_enum(d, EnumShape{"KyrCommand", kCommandNames}, [&](std::size_t index, EnumAccess& access) -> Status {
    // As with the constraints, the case numbers follow the order of kCommandNames.
    switch (index) {
      case 0: {
        ModuleId id;
        // The variant's body is an ordinary record with named fields. The `expecting` text also
        // names the enumeration, which `name` alone would not give.
        auto st = read_struct_variant(access, {.name = "RemoveModule", .expecting = "struct variant KyrCommand::RemoveModule"},
                                      field("module_id", id).read_with(read_module_id));
        if (st) out = Json{{"RemoveModule", {{"module_id", to_json(id)}}}};
        return st;
      }
      case 1: {
        std::string module_id, key;
        auto st = read_struct_variant(access, {.name = "KvDelete", .expecting = "struct variant KyrCommand::KvDelete"},
                                      field("module_id", module_id), field("key", key));
        if (st) out = Json{{"KvDelete", {{"module_id", module_id}, {"key", key}}}};
        return st;
      }
      // Stands for index 2, KvPut. A name added to the end of kCommandNames without a case of its
      // own would be read as a KvPut body.
      default: {
        std::string module_id, key;
        // The bytes are read as a list of integers from 0 to 255 and written back as numbers, not
        // as text.
        std::vector<std::uint8_t> value;
        std::int64_t timestamp = 0;
        auto st = read_struct_variant(access, {.name = "KvPut", .expecting = "struct variant KyrCommand::KvPut"},
                                      field("module_id", module_id), field("key", key), field("value", value),
                                      field("timestamp", timestamp));
        if (st) out = Json{{"KvPut", {{"module_id", module_id}, {"key", key}, {"value", value}, {"timestamp", timestamp}}}};
        return st;
      }
    }
  });
}

// --- ModuleMetadata (a subset): enumeration word, nested record, defaults ---

constexpr std::array<std::string_view, 3> kRuntimeNames = {"Native", "Wasm", "Process"};

// Both maps are sorted by key, so the output does not depend on the order of the keys in the
// input.
struct ModuleConfig {
  std::map<std::string, std::string> settings;
  std::map<std::string, std::map<std::string, std::string>> sections;
};

// Both fields may be left out, so `{}` is a complete config. In read_metadata the `config` key
// itself has no default and must still be present.
Status read_module_config(Deserializer& d, ModuleConfig& out) {
  return read_struct(d, {.name = "ModuleConfig"}, field("settings", out.settings).or_default(),
                     field("sections", out.sections).or_default());
}

struct Metadata {
  std::string name, version;
  std::string runtime_type;
  ModuleConfig config;
  std::vector<std::string> provides_services;
  std::uint32_t replication_factor = 0;
  std::optional<std::string> wasm_path;  // read as a path
  std::optional<std::uint64_t> bundle_size;
  std::map<std::string, std::vector<std::uint8_t>> ext;
};

Json to_json(const Metadata& v) {
  // Both optionals go in as null first and are overwritten below when set, so an absent
  // `bundle_size` shows up as null in the expected text instead of as a missing key.
  Json out{{"name", v.name},
           {"version", v.version},
           {"runtime_type", v.runtime_type},
           {"config", {{"settings", v.config.settings}, {"sections", v.config.sections}}},
           {"provides_services", v.provides_services},
           {"replication_factor", v.replication_factor},
           {"wasm_path", nullptr},
           {"bundle_size", nullptr},
           {"ext", v.ext}};
  if (v.wasm_path) out["wasm_path"] = *v.wasm_path;
  if (v.bundle_size) out["bundle_size"] = *v.bundle_size;
  return out;
}

Status read_runtime_type(Deserializer& d, std::string& out) {
  auto index = read_unit_enum(d, EnumShape{"RuntimeType", kRuntimeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  // The index comes from matching against kRuntimeNames, so it is used on that same array;
  // indexing another list would give a wrong word.
  out = std::string(kRuntimeNames[*index]);
  return {};
}

// The first callback handles a value that is not there and clears what `out` held. The second
// reads through read_path rather than the plain string reader, which is why this field needs a
// function of its own.
Status read_optional_path(Deserializer& d, std::optional<std::string>& out) {
  return core::record::read_option(
      d,
      [&]() -> Status {
        out.reset();
        return {};
      },
      [&](Deserializer& present) -> Status {
        std::string path;
        auto st = core::record::read_path(present, path);
        if (st) out = path;
        return st;
      });
}

Status read_metadata(Deserializer& d, Metadata& out) {
  // Only name, version, runtime_type and config are required; every field with or_default may be
  // missing and then takes the empty or zero value of its type.
  return read_struct(d, {.name = "ModuleMetadata"}, field("name", out.name), field("version", out.version),
                     field("runtime_type", out.runtime_type).read_with(read_runtime_type),
                     field("config", out.config).read_with(read_module_config),
                     field("provides_services", out.provides_services).or_default(),
                     field("replication_factor", out.replication_factor).or_default(),
                     field("wasm_path", out.wasm_path).read_with(read_optional_path).or_default(), field("bundle_size", out.bundle_size).or_default(),
                     field("ext", out.ext).or_default());
}

// --- Manifest sections (TOML) ----------------------------------------------

constexpr std::array<std::string_view, 3> kTargetNames = {"native", "wasm", "process"};

struct ModuleInfo {
  std::string name, version, description;
  std::vector<std::string> authors;
  std::string license;
  std::vector<std::string> runtime_targets;
};
// The keys repeat those of read_module_info, so a complete record in keyed form comes back with
// the same keys it was read from.
Json to_json(const ModuleInfo& v) {
  return Json{{"name", v.name},       {"version", v.version}, {"description", v.description},
              {"authors", v.authors}, {"license", v.license}, {"runtime_targets", v.runtime_targets}};
}

Status read_targets(Deserializer& d, std::vector<std::string>& out) {
  // The elements are appended, so without this a vector that already held targets would keep them
  // in front.
  out.clear();
  return read_seq(d, [&](Deserializer& element) -> Status {
    auto index = read_unit_enum(element, EnumShape{"RuntimeTarget", kTargetNames});
    if (!index) return std::unexpected(std::move(index.error()));
    // Order and duplicates are kept: `["wasm","native","wasm"]` gives three entries.
    out.emplace_back(kTargetNames[*index]);
    return {};
  });
}

Status read_module_info(Deserializer& d, ModuleInfo& out) {
  // No field has a default here, so leaving out any key is an error, even for the lists; an empty
  // list must be written as `[]`.
  return read_struct(d, {.name = "ModuleInfo"}, field("name", out.name), field("version", out.version),
                     field("description", out.description), field("authors", out.authors),
                     field("license", out.license), field("runtime_targets", out.runtime_targets).read_with(read_targets));
}

struct Health {
  std::string check_service;
  // These numbers appear again in read_health. The initializers serve when the whole table is
  // missing, the or_value calls when the table is there but lacks a key, so both places must
  // change together.
  std::uint32_t interval = 30, timeout = 10, threshold = 3;
};
Json to_json(const Health& v) {
  // The output uses the keys of the input, not the shorter member names: `threshold` is written as
  // `failure_threshold`.
  return Json{{"check_service", v.check_service},
              {"check_interval_seconds", v.interval},
              {"check_timeout_seconds", v.timeout},
              {"failure_threshold", v.threshold}};
}

Status read_health(Deserializer& d, Health& out) {
  return read_struct(d, {.name = "HealthConfig"}, field("check_service", out.check_service).or_default(),
                     field("check_interval_seconds", out.interval).or_value(30),
                     field("check_timeout_seconds", out.timeout).or_value(10),
                     field("failure_threshold", out.threshold).or_value(3));
}

// A dependency: a version text, or a table with `version` and `critical`.
Status read_dependency(Deserializer& d, Json& out) {
  // A plain text is tried first, then the table. `"1.2"` gives
  // `{"version":"1.2","critical":null}`, the same shape as a table without `critical`.
  return read_untagged(d, "DependencySpecHelper",
                       {[&](Deserializer& a) -> Status {
                          std::string version;
                          auto st = read(a, version);
                          if (st) out = Json{{"version", version}, {"critical", nullptr}};
                          return st;
                        },
                        [&](Deserializer& a) -> Status {
                          std::string version;
                          // Optional so that a missing `critical` stays null in the output and can
                          // be told from an explicit false.
                          std::optional<bool> critical;
                          auto st = read_struct(a, {.name = "Object", .expecting = "struct variant DependencySpecHelper::Object"},
                                                field("version", version), field("critical", critical));
                          if (!st) return st;
                          out = Json{{"version", version}, {"critical", nullptr}};
                          if (critical) out["critical"] = *critical;
                          return st;
                        }});
}

struct Manifest {
  std::string schema_version;
  ModuleInfo module;
  Health health;
  // The entries are stored in their final JSON form as they are read, so to_json can put the map
  // into the output unchanged.
  std::map<std::string, Json> dependencies;
  std::map<std::string, Json> ext;
};
Json to_json(const Manifest& v) {
  return Json{{"schema_version", v.schema_version},
              {"module", to_json(v.module)},
              {"health", to_json(v.health)},
              {"dependencies", v.dependencies},
              {"ext", v.ext}};
}

Status read_manifest(Deserializer& d, Manifest& out) {
  // The map cannot use the layer's own reading of free JSON, as `ext` does, because each entry
  // must pass through read_dependency to be checked and brought to one shape.
  auto dependencies = [&](Deserializer& value, std::map<std::string, Json>& deps) -> Status {
    deps.clear();
    return read_map(value, [&](std::string_view key, Deserializer& entry) -> Status {
      Json dep;
      auto st = read_dependency(entry, dep);
      // A failed entry is not stored, and its error is returned to read_map.
      if (st) deps[std::string(key)] = dep;
      return st;
    });
  };
  // Only schema_version and module are required. A missing `health` gives the defaults of the
  // struct, and the two maps become empty.
  return read_struct(d, {.name = "TarnManifest"}, field("schema_version", out.schema_version),
                     field("module", out.module).read_with(read_module_info),
                     field("health", out.health).read_with(read_health).or_default(),
                     field("dependencies", out.dependencies).read_with(dependencies).or_default(),
                     field("ext", out.ext).or_default());
}

// ---------------------------------------------------------------------------

template <class T, Status (*Fn)(Deserializer&, T&)>
Result run(Deserializer& d) {
  // A fresh value for each call, so nothing read from one case can reach the next; the braces also
  // set members without an initializer to zero or empty.
  T value{};
  // `value` is passed by reference, so `finish` sees what Fn has filled in, whichever argument is
  // evaluated first.
  return finish(Fn(d, value), value);
}

// For read functions that produce JSON themselves: there is no conversion step, and on failure the
// partly built value is dropped and only the error returned.
Result run_json(Status (*fn)(Deserializer&, Json&), Deserializer& d) {
  Json value;
  auto st = fn(d, value);
  if (!st) return std::unexpected(std::move(st.error()));
  return value;
}

}  // namespace

// Gives a null function for an unknown name, so the caller must check the result before calling
// it.
SchemaFn find_schema(std::string_view name) {
  if (name == "module_id") return &run<ModuleId, read_module_id>;
  if (name == "duration") return &run<Duration, read_duration>;
  // Shares its type with the schema above; the read function in the template arguments is all that
  // sets the two apart.
  if (name == "system_time") return &run<Duration, read_system_time>;
  if (name == "metadata") return &run<Metadata, read_metadata>;
  if (name == "module_info") return &run<ModuleInfo, read_module_info>;
  if (name == "health") return &run<Health, read_health>;
  if (name == "manifest") return &run<Manifest, read_manifest>;
  // run_json takes the read function as an argument, so a lambda binds it. It names the function
  // directly and captures nothing, which keeps it convertible to a plain function pointer.
  if (name == "constraints") return [](Deserializer& d) { return run_json(read_constraints, d); };
  if (name == "config_value") return [](Deserializer& d) { return run_json(read_config_value, d); };
  if (name == "command") return [](Deserializer& d) { return run_json(read_command, d); };
  if (name == "dependency") return [](Deserializer& d) { return run_json(read_dependency, d); };
  return nullptr;
}

}  // namespace kyr::test::schemas
