/*
 * Builds the context handed to a module at start-up, in two steps. First the manifest is copied
 * into plain info and limits structures; then a filled ModuleContext is turned either into parts
 * for the SDK codec or into a C record of raw pointers. The C record's owner keeps its own copy of
 * every text and pointer array, so the record does not depend on the ModuleContext after the
 * build.
 */
#include "core/runtime/native/module_context.hpp"

#include "core/runtime/native/c_message.hpp"

namespace kyr::core::runtime::native {

namespace {

// Fills `out` in place: GCC 12 at -O3 warns of an uninitialised temporary when the
// optional is returned by value.
void keep_without_nul(std::string text, std::optional<std::string>& out) {
  if (text.find('\0') == std::string::npos) out.emplace(std::move(text));
}

}  // namespace

ModuleContextInfo context_info_from_manifest(const tarn::TarnManifest& manifest) {
  ModuleContextInfo info;
  info.name = manifest.module.name;
  info.version = manifest.module.version;
  info.description = manifest.module.description;
  info.author = manifest.module.author;
  if (manifest.metadata) info.tags = manifest.metadata->tags;
  info.check_service = manifest.health.check_service;
  // Only fields with a default get an entry, and the value is JSON text: a default string abc is
  // stored with its quotes, the number 5 as 5.
  for (const auto& [key, field] : manifest.config) {
    if (field.default_value) info.config_values.emplace(key, field.default_value->dump());
  }
  return info;
}

ModuleResourceLimits resource_limits_for(const tarn::TarnManifest& manifest, std::vector<std::string> capabilities) {
  // Memory, concurrency, CPU and timeout figures keep the defaults of the structure; the manifest
  // supplies only the service lists.
  ModuleResourceLimits limits;
  limits.provided_services = manifest.provides.services;
  for (const auto& r : manifest.requires_section.services) limits.required_services.push_back(r.service);
  limits.capabilities = std::move(capabilities);
  return limits;
}

// Name and version come from info here, while the C record takes them from module_id, so whoever
// fills a ModuleContext must keep the two in step.
SdkModuleContextParts sdk_context_parts(const ModuleContext& context) {
  SdkModuleContextParts parts;
  parts.module_id = context.module_id;
  parts.name = context.info.name;
  parts.version = context.info.version;
  parts.description = context.info.description;
  parts.author = context.info.author;
  parts.module_kind = context.info.module_kind;
  parts.check_service = context.info.check_service;
  parts.tags = context.info.tags;
  parts.provided_services = context.limits.provided_services;
  parts.required_services = context.limits.required_services;
  return parts;
}

// Each text has its own heap allocation because texts_ grows with later calls. If the strings lay
// directly in the vector, a reallocation could move short ones and invalidate pointers already
// stored in the record.
const char* OwnedCModuleContext::keep(std::string text) {
  auto kept = std::make_unique<std::optional<std::string>>();
  keep_without_nul(std::move(text), *kept);
  texts_.push_back(std::move(kept));
  return c_text_or_null(*texts_.back());
}

void OwnedCModuleContext::fill(TextList& list, const std::vector<std::string>& texts, const char* const*& out,
                               std::uint64_t& count) {
  list.texts.reserve(texts.size());
  for (const auto& t : texts) keep_without_nul(t, list.texts.emplace_back());
  // Pointers are taken in a second pass, once texts has its final size, and the array's address is
  // published only after the last push_back.
  for (const auto& t : list.texts) list.pointers.push_back(c_text_or_null(t));
  out = list.pointers.empty() ? nullptr : list.pointers.data();
  // A text with a NUL keeps its place as a null pointer and is counted, so a list of two with one
  // such text has count 2 and one null entry.
  count = list.pointers.size();
}

ResultOf<std::unique_ptr<OwnedCModuleContext>, std::string> OwnedCModuleContext::build(const ModuleContext& context) {
  std::string config;
  // dump throws on strings that are not valid UTF-8; the exception becomes an error result here,
  // before any record is built.
  try {
    config = context.config.dump();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<OwnedCModuleContext> out(new OwnedCModuleContext());
  auto& r = out->record_;
  r.size = sizeof(KyrModuleContext);
  r.module_id = out->keep(context.module_id.to_string());
  r.module_name = out->keep(context.module_id.name);
  r.module_version = out->keep(context.module_id.version);
  r.module_instance = out->keep(context.module_id.instance);
  r.description = out->keep(context.info.description);
  r.author = out->keep(context.info.author);
  r.check_service = out->keep(context.info.check_service);
  r.config_json = out->keep(std::move(config));
  out->fill(out->tags_, context.info.tags, r.tags, r.tag_count);
  out->fill(out->provided_, context.limits.provided_services, r.provided_services, r.provided_service_count);
  out->fill(out->required_, context.limits.required_services, r.required_services, r.required_service_count);
  out->fill(out->capabilities_, context.limits.capabilities, r.capabilities, r.capability_count);
  // An absent limit crosses as 0, since the C record has no optional fields.
  r.max_memory_bytes = context.limits.max_memory_bytes.value_or(0);
  r.max_concurrent_requests = context.limits.max_concurrent_requests.value_or(0);
  r.max_cpu_percent = context.limits.max_cpu_percent.value_or(0);
  r.limits_enforced = context.limits.enforced ? 1 : 0;
  r.request_timeout_ns = static_cast<std::uint64_t>(context.limits.request_timeout.count());
  // Returning moves only the unique_ptr; the object stays at its heap address, so the pointers in
  // the record remain valid.
  return out;
}

}  // namespace kyr::core::runtime::native
