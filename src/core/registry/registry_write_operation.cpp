#include "core/registry/registry_write_operation.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"

namespace kyr::core::registry {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRegister = "Register";
constexpr std::string_view kUnregister = "Unregister";
constexpr std::string_view kUpdateHealth = "UpdateHealth";

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

Json strings_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// dump() throws on text that is not UTF-8; nothing else here can fail.
ResultOf<std::string, std::string> dumped(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Json module_id_json(const ModuleId& id) {
  Json out = Json::object();
  out["name"] = id.name;
  out["version"] = id.version;
  out["instance"] = id.instance;
  return out;
}

std::string_view delivery_name(DeliveryGuarantee d) {
  switch (d) {
    case DeliveryGuarantee::AtLeastOnce: return "AtLeastOnce";
    case DeliveryGuarantee::ExactlyOnce: return "ExactlyOnce";
    case DeliveryGuarantee::AtMostOnce: break;
  }
  return "AtMostOnce";
}

// The deepest nesting of arrays and objects in `text`, strings skipped; stops
// counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

ResultOf<nlohmann::json, std::string> parse_bounded(std::string_view text) {
  if (nesting_depth(text, kWriteJsonDepthLimit) > kWriteJsonDepthLimit) {
    return fail(fmt::format("nesting deeper than {}", kWriteJsonDepthLimit));
  }
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return fail(std::string("not valid JSON"));
  return parsed;
}

using Obj = nlohmann::json;

const Obj* member(const Obj& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

ResultOf<std::string, std::string> string_member(const Obj& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return fail(fmt::format("field `{}` is not a string", key));
  return v->get<std::string>();
}

ResultOf<std::vector<std::string>, std::string> strings_member(const Obj& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!v->is_array()) return fail(fmt::format("field `{}` is not an array", key));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(fmt::format("field `{}` holds a value that is not a string", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An unsigned integer up to `max`, or null.
ResultOf<std::optional<std::uint64_t>, std::string> optional_unsigned(const Obj& object, std::string_view key,
                                                                       std::uint64_t max) {
  const auto* v = member(object, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (v->is_null()) return std::optional<std::uint64_t>{};
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
    return fail(fmt::format("field `{}` is not an unsigned integer up to {}", key, max));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

ResultOf<ModuleId, std::string> module_id_of(const Obj& value) {
  if (!value.is_object()) return fail(std::string("module_id is not an object"));
  ModuleId id;
  for (auto [key, out] : {std::pair{"name", &id.name}, {"version", &id.version}, {"instance", &id.instance}}) {
    auto text = string_member(value, key);
    if (!text) return fail(std::move(text.error()));
    *out = std::move(*text);
  }
  return id;
}

#define KYR_TAKE(var, expr)                               \
  auto var##_read = (expr);                               \
  if (!var##_read) return fail(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

}  // namespace

WriteOperation WriteOperation::register_module(ModuleId id, std::string capabilities, std::string metadata) {
  WriteOperation op;
  op.kind = Kind::Register;
  op.module_id = std::move(id);
  op.capabilities_json = std::move(capabilities);
  op.metadata_json = std::move(metadata);
  return op;
}

WriteOperation WriteOperation::unregister_module(ModuleId id) {
  WriteOperation op;
  op.kind = Kind::Unregister;
  op.module_id = std::move(id);
  return op;
}

WriteOperation WriteOperation::update_health(ModuleId id, const HealthStatus& status) {
  WriteOperation op;
  op.kind = Kind::UpdateHealth;
  op.module_id = std::move(id);
  op.status = status.to_string();
  return op;
}

ResultOf<std::string, std::string> capabilities_json(const ModuleCapabilities& c) {
  Json qos = Json::object();
  if (c.qos.max_latency) {
    auto latency = serialize_duration(*c.qos.max_latency);
    if (!latency) return fail(latency.error().to_string());
    qos["max_latency"] = std::move(*latency);
  } else {
    qos["max_latency"] = nullptr;
  }
  qos["delivery"] = delivery_name(c.qos.delivery);
  Json resources = Json::object();
  resources["max_memory"] = optional_json(c.resources.max_memory);
  resources["max_cpu"] = optional_json(c.resources.max_cpu);
  resources["max_throughput"] = optional_json(c.resources.max_throughput);
  Json out = Json::object();
  out["provides"] = strings_json(c.provides);
  out["requires"] = strings_json(c.requires_);
  out["permissions"] = strings_json(c.permissions);
  out["qos"] = std::move(qos);
  out["resources"] = std::move(resources);
  return dumped(out);
}

ResultOf<std::string, std::string> registry_metadata_json(const ModuleMetadata& metadata) {
  auto value = serialize_storage_module_metadata(storage_metadata(metadata));
  if (!value) return fail(value.error().to_string());
  return dumped(*value);
}

ResultOf<std::string, std::string> write_operation_json(const WriteOperation& op) {
  Json fields = Json::object();
  fields["module_id"] = module_id_json(op.module_id);
  std::string_view name = kUnregister;
  switch (op.kind) {
    case WriteOperation::Kind::Register:
      name = kRegister;
      fields["capabilities_json"] = op.capabilities_json;
      fields["metadata_json"] = op.metadata_json;
      break;
    case WriteOperation::Kind::UpdateHealth:
      name = kUpdateHealth;
      fields["status"] = op.status;
      break;
    case WriteOperation::Kind::Unregister: break;
  }
  Json out = Json::object();
  out[std::string(name)] = std::move(fields);
  return dumped(out);
}

ResultOf<WriteOperation, std::string> read_write_operation(std::string_view text) {
  KYR_TAKE(root, parse_bounded(text));
  if (!root.is_object() || root.size() != 1) return fail(std::string("expected an object with one write operation"));
  const auto first = root.begin();
  const std::string name = first.key();
  const auto& fields = first.value();
  if (!fields.is_object()) return fail(fmt::format("operation `{}` is not an object", name));
  const auto* id_value = member(fields, "module_id");
  if (id_value == nullptr) return fail(std::string("missing field `module_id`"));
  KYR_TAKE(id, module_id_of(*id_value));
  if (name == kUnregister) return WriteOperation::unregister_module(std::move(id));
  if (name == kUpdateHealth) {
    KYR_TAKE(status, string_member(fields, "status"));
    auto parsed = parse_health_status(status);
    if (!parsed) return fail(fmt::format("unknown health status `{}`", status));
    return WriteOperation::update_health(std::move(id), *parsed);
  }
  if (name == kRegister) {
    KYR_TAKE(caps, string_member(fields, "capabilities_json"));
    KYR_TAKE(meta, string_member(fields, "metadata_json"));
    return WriteOperation::register_module(std::move(id), std::move(caps), std::move(meta));
  }
  return fail(fmt::format("unknown write operation `{}`", name));
}

ResultOf<ModuleCapabilities, std::string> read_capabilities_json(std::string_view text) {
  KYR_TAKE(root, parse_bounded(text));
  if (!root.is_object()) return fail(std::string("capabilities are not an object"));
  ModuleCapabilities out;
  KYR_TAKE(provides, strings_member(root, "provides"));
  KYR_TAKE(needs, strings_member(root, "requires"));
  KYR_TAKE(permissions, strings_member(root, "permissions"));
  out.provides = std::move(provides);
  out.requires_ = std::move(needs);
  out.permissions = std::move(permissions);
  const auto* qos = member(root, "qos");
  if (qos == nullptr || !qos->is_object()) return fail(std::string("missing object `qos`"));
  const auto* latency = member(*qos, "max_latency");
  if (latency == nullptr) return fail(std::string("missing field `max_latency`"));
  if (!latency->is_null()) {
    const auto* secs = latency->is_object() ? member(*latency, "secs") : nullptr;
    const auto* nanos = latency->is_object() ? member(*latency, "nanos") : nullptr;
    if (secs == nullptr || nanos == nullptr || !secs->is_number_unsigned() || !nanos->is_number_unsigned() ||
        nanos->get<std::uint64_t>() > 999'999'999) {
      return fail(std::string("field `max_latency` is not a duration"));
    }
    out.qos.max_latency = Duration{secs->get<std::uint64_t>(), static_cast<std::uint32_t>(nanos->get<std::uint64_t>())};
  }
  KYR_TAKE(delivery, string_member(*qos, "delivery"));
  if (delivery == "AtMostOnce") {
    out.qos.delivery = DeliveryGuarantee::AtMostOnce;
  } else if (delivery == "AtLeastOnce") {
    out.qos.delivery = DeliveryGuarantee::AtLeastOnce;
  } else if (delivery == "ExactlyOnce") {
    out.qos.delivery = DeliveryGuarantee::ExactlyOnce;
  } else {
    return fail(fmt::format("unknown delivery `{}`", delivery));
  }
  const auto* resources = member(root, "resources");
  if (resources == nullptr || !resources->is_object()) return fail(std::string("missing object `resources`"));
  KYR_TAKE(memory, optional_unsigned(*resources, "max_memory", std::numeric_limits<std::uint64_t>::max()));
  KYR_TAKE(cpu, optional_unsigned(*resources, "max_cpu", std::numeric_limits<std::uint8_t>::max()));
  KYR_TAKE(throughput, optional_unsigned(*resources, "max_throughput", std::numeric_limits<std::uint32_t>::max()));
  out.resources.max_memory = memory;
  if (cpu) out.resources.max_cpu = static_cast<std::uint8_t>(*cpu);
  if (throughput) out.resources.max_throughput = static_cast<std::uint32_t>(*throughput);
  return out;
}

ResultOf<ModuleMetadata, std::string> read_registry_metadata_json(std::string_view text) {
  auto read = deserialize_storage_module_metadata(text);
  if (!read) return fail(read.error().to_string());
  ModuleMetadata out;
  out.name = std::move(read->name);
  out.version = std::move(read->version);
  out.description = std::move(read->description);
  out.author = std::move(read->author);
  out.runtime = read->runtime;
  out.health_check = std::move(read->health_check);
  out.tags = std::move(read->tags);
  out.ext = std::move(read->ext);
  out.bundle_checksum = std::move(read->bundle_checksum);
  out.bundle_size = read->bundle_size;
  out.signing_key_fingerprint = std::move(read->signing_key_fingerprint);
  out.platforms = std::move(read->platforms);
  out.replication_factor = read->replication_factor;
  return out;
}

std::optional<HealthStatus> parse_health_status(std::string_view text) {
  if (text == "healthy") return HealthStatus::healthy();
  if (text == "unknown") return HealthStatus::unknown();
  if (text.starts_with("degraded:")) return HealthStatus::degraded(std::string(text.substr(9)));
  if (text.starts_with("unhealthy:")) return HealthStatus::unhealthy(std::string(text.substr(10)));
  return std::nullopt;
}

}  // namespace kyr::core::registry
