// The schema topics: the types and services deployed modules declared. Lists come out
// sorted by name (the stores are hash maps), registration order kept within a service.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "host/sys/sys_module.hpp"
#include "host/sys/sys_wire.hpp"
#include "schema/system_request.capnp.h"

namespace kyr::host::sys {

namespace {

using Texts2 = std::pair<std::string, std::string>;

// Owned copies of the three request texts. The decoded message lives only inside decode_request,
// so nothing that borrows from it may leave the body lambda.
struct TypeGetFields {
  std::string module_name;
  std::string version;
  std::string type_name;
};

// Puts the request's name in front of the inner text from decode_request, which gives, for
// example, "Invalid SchemaTypeGetRequest: Failed to read version: ...".
std::string invalid(std::string_view struct_name, const std::string& inner) {
  return fmt::format("Invalid {}: {}", struct_name, inner);
}

// Two texts at pointers 0 and 1 of request `S`.
template <class S, class Get0, class Get1>
std::expected<Texts2, std::string> two_texts(const SysRequest& request, std::string_view struct_name,
                                             std::string_view field0, Get0 get0, std::string_view field1, Get1 get1) {
  // Wrapped errors come back as one string, and field0 is read first, so when both fields are bad
  // only the first is reported.
  auto read = decode_request<S>(request.payload, struct_name,
                                [&](typename S::Reader root) -> std::expected<Texts2, std::string> {
                                  // The getter runs inside text_field, not before it, because a
                                  // Cap'n Proto accessor can throw; text_field catches that and
                                  // names the field in the error.
                                  auto a = text_field(field0, [&] { return get0(root); });
                                  if (!a) return std::unexpected(a.error());
                                  auto b = text_field(field1, [&] { return get1(root); });
                                  if (!b) return std::unexpected(b.error());
                                  return Texts2{std::move(*a), std::move(*b)};
                                });
  if (!read) return std::unexpected(invalid(struct_name, read.error()));
  return read;
}

// The caller must have initialised the list with exactly types.size() elements. A Cap'n Proto list
// has a fixed length once initialised, and this loop only fills slots by index.
void fill_type_summaries(capnp::List<schema::TypeSummary>::Builder list,
                         const std::vector<std::shared_ptr<const TypeSchema>>& types) {
  for (unsigned i = 0; i < types.size(); ++i) {
    list[i].setTypeName(text_of(types[i]->type_name));
    list[i].setModuleName(text_of(types[i]->module_name));
    list[i].setVersion(text_of(types[i]->module_version));
  }
}

void fill_service_summaries(capnp::List<schema::ServiceSummary>::Builder list,
                            const std::vector<ServiceSchema>& services) {
  for (unsigned i = 0; i < services.size(); ++i) {
    // text_of only borrows the characters, so the formatted version needs a named local that lives
    // until setVersion has copied it into the message.
    const auto version = services[i].version.to_string();
    list[i].setServiceName(text_of(services[i].service_name));
    list[i].setModuleName(text_of(services[i].module_name));
    list[i].setVersion(text_of(version));
    list[i].setDescription(text_of(services[i].description));
  }
}

// Every service record, services by name, versions in registration order.
template <class Keep>
std::vector<ServiceSchema> copy_services(const SchemaRegistry& registry, Keep keep) {
  // Pointers to the map entries are sorted instead of the entries themselves, so no record is
  // copied until it has passed the filter.
  std::vector<const std::pair<const std::string, std::vector<ServiceSchema>>*> entries;
  std::vector<ServiceSchema> out;
  // The entry pointers are valid only while the map cannot change, so this one shared lock covers
  // collecting, sorting and copying. The returned records are full copies and may be used after it
  // is released.
  std::shared_lock lock(registry.services_mutex);
  for (const auto& entry : registry.services) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    for (const auto& record : entry->second) {
      // The filter runs with services_mutex held, so it must not lock that mutex itself.
      if (keep(record)) out.push_back(record);
    }
  }
  return out;
}

const std::string kNotConfigured = "Schema registry not configured";

}  // namespace

// Finds the types of one module version by scanning all keys, since the map is keyed by the full
// "module:version:type" text. An unknown module or version gives an empty vector, not an error.
std::vector<std::shared_ptr<const TypeSchema>> list_type_schemas(const SchemaRegistry& registry,
                                                                 std::string_view module_name,
                                                                 std::string_view version) {
  // The closing colon makes the version match whole. Version "1.2" of module "billing" gives
  // "billing:1.2:", which does not match the key "billing:1.2.0:Invoice".
  const auto prefix = fmt::format("{}:{}:", module_name, version);
  std::vector<std::shared_ptr<const TypeSchema>> out;
  {
    std::shared_lock lock(registry.types_mutex);
    for (const auto& [key, record] : registry.types) {
      // Copying the shared_ptr keeps the record alive after the lock is gone, even if the registry
      // later drops or replaces its entry.
      if (key.starts_with(prefix)) out.push_back(record);
    }
  }
  // Sorting needs no lock, as it works on the local vector and on const records that the vector
  // co-owns.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->type_name < b->type_name; });
  return out;
}

// Writes an enum as values and a struct as fields; the two lists are never both filled. The name
// comes in separately because the callers take it from the schema record, not from the definition.
void write_type_definition(schema::TypeDefinitionInfo::Builder out, std::string_view name,
                           const core::tarn::TypeDefinition& definition) {
  out.setName(capnp::Text::Reader(name.data(), name.size()));
  if (const auto* e = definition.as_enum()) {
    auto values = out.initValues(static_cast<unsigned>(e->values.size()));
    for (unsigned i = 0; i < e->values.size(); ++i) {
      const auto& v = e->values[i];
      // A missing description is sent as empty text. The local copy must outlive the
      // setDescription call below, which reads through a borrowed view.
      const std::string description = v.description.value_or("");
      values[i].setName(text_of(v.name));
      values[i].setDescription(text_of(description));
      values[i].setOrdinal(v.ordinal);
    }
    return;
  }
  const auto* s = definition.as_struct();
  // A union reports no fields.
  auto fields = out.initFields(s ? static_cast<unsigned>(s->fields.size()) : 0U);
  if (!s) return;
  unsigned i = 0;
  // List positions follow the iteration order of the definition's fields, while the declared
  // ordinal travels as its own value. Readers that need the declared order must use the ordinal,
  // not the position.
  for (const auto& [field_name, field] : s->fields) {
    const std::string description = field.description.value_or("");
    fields[i].setName(text_of(field_name));
    fields[i].setType(text_of(field.type));
    fields[i].setDescription(text_of(description));
    fields[i].setOrdinal(field.ordinal);
    ++i;
  }
}

// Separates failure from absence: no registry, an undecodable payload or an empty field is an
// error, while a well-formed request for an unknown type gets a normal reply with found set to
// false.
SysResult handle_schema_type_get(const SysModule& module, const SysRequest& request) {
  if (!module.schema_registry) return std::unexpected(kNotConfigured);
  auto fields = decode_request<schema::SchemaTypeGetRequest>(
      request.payload, "SchemaTypeGetRequest",
      [](schema::SchemaTypeGetRequest::Reader root) -> std::expected<TypeGetFields, std::string> {
        auto module_name = text_field("module_name", [&] { return root.getModuleName(); });
        if (!module_name) return std::unexpected(module_name.error());
        auto version = text_field("version", [&] { return root.getVersion(); });
        if (!version) return std::unexpected(version.error());
        auto type_name = text_field("type_name", [&] { return root.getTypeName(); });
        if (!type_name) return std::unexpected(type_name.error());
        return TypeGetFields{std::move(*module_name), std::move(*version), std::move(*type_name)};
      });
  if (!fields) return std::unexpected(invalid("SchemaTypeGetRequest", fields.error()));
  // A null text decodes as empty, so this check catches fields the sender never set as well as
  // those set to "".
  if (fields->module_name.empty() || fields->version.empty() || fields->type_name.empty()) {
    return std::unexpected(std::string("Missing module_name, version, or type_name in request"));
  }
  // The layout must agree with the prefix built in list_type_schemas, because both address the
  // same map.
  const auto key = fmt::format("{}:{}:{}", fields->module_name, fields->version, fields->type_name);
  std::shared_ptr<const TypeSchema> record;
  {
    // The lock covers just the lookup. The shared_ptr taken here keeps the record valid while the
    // reply is built without blocking registrations.
    std::shared_lock lock(module.schema_registry->types_mutex);
    auto it = module.schema_registry->types.find(key);
    if (it != module.schema_registry->types.end()) record = it->second;
  }
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initSchemaTypeGet();
    out.setFound(record != nullptr);
    // The not-found reply carries empty texts and leaves the definition uninitialised, so clients
    // should test found first.
    if (!record) {
      out.setTypeName("");
      out.setModuleName("");
      out.setVersion("");
      out.setCapnpSchema("");
      return;
    }
    out.setTypeName(text_of(record->type_name));
    out.setModuleName(text_of(record->module_name));
    out.setVersion(text_of(record->module_version));
    write_type_definition(out.initDefinition(), record->type_name, record->definition);
    out.setCapnpSchema(text_of(record->schema));
  });
}

SysResult handle_schema_type_list(const SysModule& module, const SysRequest& request) {
  if (!module.schema_registry) return std::unexpected(kNotConfigured);
  auto fields = two_texts<schema::SchemaTypeListRequest>(
      request, "SchemaTypeListRequest", "module_name", [](auto r) { return r.getModuleName(); }, "version",
      [](auto r) { return r.getVersion(); });
  if (!fields) return std::unexpected(fields.error());
  if (fields->first.empty() || fields->second.empty()) {
    return std::unexpected(std::string("Missing module_name or version in request"));
  }
  // No match gives a reply with an empty list; this topic has no found flag to tell an unknown
  // module from one without types.
  const auto types = list_type_schemas(*module.schema_registry, fields->first, fields->second);
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    fill_type_summaries(root.initSchemaTypeList().initTypes(static_cast<unsigned>(types.size())), types);
  });
}

SysResult handle_schema_module_get(const SysModule& module, const SysRequest& request) {
  if (!module.schema_registry) return std::unexpected(kNotConfigured);
  auto fields = two_texts<schema::SchemaModuleGetRequest>(
      request, "SchemaModuleGetRequest", "module_name", [](auto r) { return r.getModuleName(); }, "version",
      [](auto r) { return r.getVersion(); });
  if (!fields) return std::unexpected(fields.error());
  const auto& [name, requested_version] = *fields;
  if (name.empty()) return std::unexpected(std::string("Missing module_name in request"));
  // Selects by module name alone. The requested version narrows the types further down but not the
  // services, so the reply can list services of several versions.
  const auto services =
      copy_services(*module.schema_registry, [&](const ServiceSchema& s) { return s.module_name == name; });
  std::string version = requested_version;
  // Without a requested version, the first service decides: lowest name, then earliest
  // registration. If "auth" 2.0.0 and "billing" 1.0.0 belong to the module, types are looked up
  // under "2.0.0".
  if (version.empty() && !services.empty()) version = services.front().version.to_string();
  std::vector<std::shared_ptr<const TypeSchema>> types;
  // A module without services and without a requested version has nothing to look types up by, so
  // its type list stays empty.
  if (!version.empty()) types = list_type_schemas(*module.schema_registry, name, version);
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initSchemaModuleGet();
    // Either kind of record is enough for found. The version sent back is the requested one, or
    // the one derived from the services, even if no type matched it.
    out.setFound(!services.empty() || !types.empty());
    out.setModuleName(text_of(name));
    out.setVersion(text_of(version));
    fill_type_summaries(out.initTypes(static_cast<unsigned>(types.size())), types);
    fill_service_summaries(out.initServices(static_cast<unsigned>(services.size())), services);
  });
}

SysResult handle_schema_service_get(const SysModule& module, const SysRequest& request) {
  if (!module.schema_registry) return std::unexpected(kNotConfigured);
  auto fields = two_texts<schema::SchemaServiceGetRequest>(
      request, "SchemaServiceGetRequest", "service_name", [](auto r) { return r.getServiceName(); }, "version",
      [](auto r) { return r.getVersion(); });
  if (!fields) return std::unexpected(fields.error());
  const auto& [service_name, version_text] = *fields;
  if (service_name.empty()) return std::unexpected(std::string("Missing service_name in request"));
  // Holds a copy of the record, because the original sits in a vector that may change once
  // services_mutex is released.
  std::optional<ServiceSchema> chosen;
  {
    std::shared_lock lock(module.schema_registry->services_mutex);
    auto it = module.schema_registry->services.find(service_name);
    if (it != module.schema_registry->services.end() && !it->second.empty()) {
      const auto& records = it->second;
      if (version_text.empty()) {
        // The highest version; of equal ones the last registered.
        const ServiceSchema* best = &records.front();
        // Using >= rather than > lets a later equal version win. Registered as 1.2.0, 2.0.0,
        // 1.9.0, the loop ends on 2.0.0; a second 2.0.0 after these would replace it.
        for (const auto& r : records) {
          if (r.version >= best->version) best = &r;
        }
        chosen = *best;
      } else if (auto wanted = core::semver::Version::parse(version_text)) {
        // An explicit version must compare equal, and here the first registered match wins. Text
        // that does not parse as a version skips this branch and is answered as not found, not as
        // an error.
        auto found = std::find_if(records.begin(), records.end(),
                                  [&](const ServiceSchema& r) { return r.version == *wanted; });
        if (found != records.end()) chosen = *found;
      }
    }
  }
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initSchemaServiceGet();
    out.setFound(chosen.has_value());
    if (!chosen) {
      out.setServiceName("");
      out.setModuleName("");
      out.setVersion("");
      out.setDescription("");
      return;
    }
    const auto version = chosen->version.to_string();
    out.setServiceName(text_of(chosen->service_name));
    out.setModuleName(text_of(chosen->module_name));
    out.setVersion(text_of(version));
    out.setDescription(text_of(chosen->description));
    // Input and output are optional and independent; an absent one is left uninitialised in the
    // reply.
    if (chosen->input) write_type_definition(out.initInput(), chosen->input->type_name, chosen->input->definition);
    if (chosen->output) {
      write_type_definition(out.initOutput(), chosen->output->type_name, chosen->output->definition);
    }
  });
}

SysResult handle_schema_service_list(const SysModule& module, const SysRequest& request) {
  if (!module.schema_registry) return std::unexpected(kNotConfigured);
  // The filter accepts every record, so a service registered in three versions appears three
  // times, in registration order.
  const auto services = copy_services(*module.schema_registry, [](const ServiceSchema&) { return true; });
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    fill_service_summaries(root.initSchemaServiceList().initServices(static_cast<unsigned>(services.size())),
                           services);
  });
}

}  // namespace kyr::host::sys
