// The manifest's JSON writer: the inverse of parse_tarn_manifest_json.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/tarn/manifest_json.hpp"
#include "core/tarn/services_map_json.hpp"

namespace kyr::core::tarn {

namespace {

using Json = nlohmann::ordered_json;

// A name the reader would not give back as a name.
struct Unwritable {
  std::string what;
};

// Map entries in ascending key order, so one manifest always gives one text.
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::ranges::sort(out, {}, [](const auto* e) -> const std::string& { return e->first; });
  return out;
}

template <class Map, class Fn>
Json object_of(const Map& map, Fn&& value) {
  Json out = Json::object();
  for (const auto* entry : by_key(map)) out[entry->first] = value(entry->second);
  return out;
}

Json strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json field_json(const FieldDefinition& field) {
  Json out = Json::object();
  out["type"] = field.type;
  out["ordinal"] = field.ordinal;
  if (field.description) out["description"] = *field.description;
  return out;
}

Json type_json(const std::string& type_name, const TypeDefinition& definition) {
  Json out = Json::object();
  if (const auto* s = definition.as_struct()) {
    for (const auto& [name, field] : s->fields) {
      if (name == "_type" || name == "_description") {
        throw Unwritable{fmt::format("struct {} has a field named {}", type_name, name)};
      }
      out[name] = field_json(field);
    }
    return out;
  }
  if (const auto* e = definition.as_enum()) {
    Json values = Json::array();
    for (const auto& value : e->values) {
      Json v = Json::object();
      v["name"] = value.name;
      v["ordinal"] = value.ordinal;
      if (value.description) v["description"] = *value.description;
      values.push_back(std::move(v));
    }
    out["_type"] = "enum";
    out["values"] = std::move(values);
    return out;
  }
  Json variants = Json::object();
  for (const auto& variant : definition.as_union()->variants) {
    Json body = Json::object();
    body["ordinal"] = variant.ordinal;
    if (variant.description) body["description"] = *variant.description;
    for (const auto& [name, field] : variant.fields) {
      if (name == "ordinal" || name == "description") {
        throw Unwritable{fmt::format("union {} variant {} has a field named {}", type_name, variant.name, name)};
      }
      body[name] = field_json(field);
    }
    if (variants.contains(variant.name)) {
      throw Unwritable{fmt::format("union {} has two variants named {}", type_name, variant.name)};
    }
    variants[variant.name] = std::move(body);
  }
  out["_type"] = "union";
  out["variants"] = std::move(variants);
  return out;
}

Json module_json(const ModuleInfo& m) {
  Json out = Json::object();
  out["name"] = m.name;
  out["version"] = m.version;
  out["description"] = m.description;
  out["author"] = m.author;
  out["license"] = m.license;
  Json targets = Json::array();
  for (const auto target : m.runtime_targets) targets.push_back(std::string(runtime_target_name(target)));
  out["runtime_targets"] = std::move(targets);
  return out;
}

Json requires_json(const RequiresSection& r) {
  Json services = Json::array();
  for (const auto& s : r.services) {
    Json entry = Json::object();
    entry["service"] = s.service;
    if (s.version) entry["version"] = *s.version;
    entry["optional"] = s.optional;
    if (s.fallback) entry["fallback"] = *s.fallback;
    services.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["services"] = std::move(services);
  out["events"] = strings(r.events);
  return out;
}

Json event_json(const EventDefinition& e) {
  Json out = Json::object();
  out["description"] = e.description;
  if (e.data_classification) out["data_classification"] = std::string(data_classification_name(*e.data_classification));
  if (e.retention_hours) out["retention_hours"] = *e.retention_hours;
  if (e.immediate_alert) out["immediate_alert"] = *e.immediate_alert;
  out["schema"] = e.schema;
  if (e.max_retry_attempts) out["max_retry_attempts"] = *e.max_retry_attempts;
  return out;
}

Json dependency_json(const DependencySpec& d) {
  Json out = Json::object();
  out["version"] = d.version;
  if (d.critical) out["critical"] = *d.critical;
  return out;
}

Json config_field_json(const ConfigField& f) {
  Json out = Json::object();
  out["type"] = f.type;
  if (f.secret) out["secret"] = *f.secret;
  if (f.default_value) out["default"] = *f.default_value;
  if (f.min) out["min"] = *f.min;
  if (f.max) out["max"] = *f.max;
  if (f.min_length) out["min_length"] = *f.min_length;
  if (f.max_length) out["max_length"] = *f.max_length;
  if (f.allowed_values) {
    Json values = Json::array();
    for (const auto& v : *f.allowed_values) values.push_back(v);
    out["enum"] = std::move(values);
  }
  if (f.description) out["description"] = *f.description;
  return out;
}

Json health_json(const HealthConfig& h) {
  Json out = Json::object();
  out["check_service"] = h.check_service;
  out["check_interval_seconds"] = h.check_interval_seconds;
  out["check_timeout_seconds"] = h.check_timeout_seconds;
  out["failure_threshold"] = h.failure_threshold;
  return out;
}

Json artifact_json(const ArtifactSpec& a) {
  Json out = Json::object();
  out["path"] = a.path;
  out["sha256"] = a.sha256;
  out["size_bytes"] = a.size_bytes;
  out["platforms"] = object_of(a.platforms, [](const PlatformArtifact& p) {
    Json entry = Json::object();
    entry["file"] = p.file;
    entry["sha256"] = p.sha256;
    entry["size"] = p.size;
    return entry;
  });
  return out;
}

Json asset_json(const AssetSpec& a) {
  Json out = Json::object();
  out["path"] = a.path;
  out["mime"] = a.mime;
  if (a.sha256) out["sha256"] = *a.sha256;
  if (a.access_level) out["access_level"] = *a.access_level;
  if (a.pattern) out["pattern"] = *a.pattern;
  return out;
}

Json metadata_json(const ManifestMetadata& m) {
  Json out = Json::object();
  out["tags"] = strings(m.tags);
  out["category"] = m.category;
  out["stability"] = m.stability;
  out["support_level"] = m.support_level;
  if (m.homepage) out["homepage"] = *m.homepage;
  if (m.repository) out["repository"] = *m.repository;
  return out;
}

Json placement_json(const PlacementSpec& p) {
  Json out = Json::object();
  if (p.replicas) out["replicas"] = *p.replicas;
  for (const auto* entry : by_key(p.constraints)) {
    if (entry->first == "replicas") throw Unwritable{"placement has a constraint named replicas"};
    out[entry->first] = entry->second;
  }
  return out;
}

Json sandbox_json(const SandboxConfig& s) {
  Json out = Json::object();
  out["fs_read"] = strings(s.fs_read);
  out["fs_write"] = strings(s.fs_write);
  out["env_passthrough"] = strings(s.env_passthrough);
  return out;
}

Json manifest_json(const TarnManifest& m) {
  Json out = Json::object();
  out["schema_version"] = m.schema_version;
  out["module"] = module_json(m.module);
  Json provides = Json::object();
  provides["services"] = strings(m.provides.services);
  provides["events"] = strings(m.provides.events);
  out["provides"] = std::move(provides);
  out["requires"] = requires_json(m.requires_section);
  Json types = Json::object();
  for (const auto* entry : by_key(m.types)) types[entry->first] = type_json(entry->first, entry->second);
  out["types"] = std::move(types);
  // The services map is written as module registration writes its copy of it.
  Json services = services_json_value(m.services);
  Json sorted_services = Json::object();
  for (const auto* entry : by_key(m.services)) sorted_services[entry->first] = std::move(services[entry->first]);
  out["services"] = std::move(sorted_services);
  out["events"] = object_of(m.events, event_json);
  out["dependencies"] = object_of(m.dependencies, dependency_json);
  out["config"] = object_of(m.config, config_field_json);
  out["health"] = health_json(m.health);
  out["artifacts"] = object_of(m.artifacts, artifact_json);
  if (m.assets) out["assets"] = object_of(*m.assets, asset_json);
  if (m.metadata) out["metadata"] = metadata_json(*m.metadata);
  out["capabilities"] = object_of(m.capabilities, [](const std::unordered_map<std::string, bool>& operations) {
    return object_of(operations, [](bool asked) { return Json(asked); });
  });
  out["watch_grants"] = Json::object({{"allowed", strings(m.watch_grants.allowed)}});
  out["placement"] = placement_json(m.placement);
  if (m.sandbox) out["sandbox"] = sandbox_json(*m.sandbox);
  out["ext"] = object_of(m.ext, [](const JsonValue& value) { return value; });
  return out;
}

}  // namespace

ResultOf<std::string, std::string> serialize_tarn_manifest_json(const TarnManifest& manifest) {
  try {
    return manifest_json(manifest).dump();
  } catch (const Unwritable& e) {
    return fail(fmt::format("manifest cannot be written as JSON: {}", e.what));
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("manifest cannot be written as JSON: {}", e.what()));
  }
}

}  // namespace kyr::core::tarn
