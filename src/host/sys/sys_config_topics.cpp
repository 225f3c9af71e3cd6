// The configuration topics: the host's own settings, from the environment or the
// effective configuration.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/formats/utf8.hpp"
#include "host/sys/sys_config.hpp"
#include "host/sys/sys_wire.hpp"
#include "schema/system_request.capnp.h"

namespace kyr::host::sys {

namespace {

// Drives the list topic and has to be kept in step with known_value. A key only in this table is
// listed just when the environment sets it; a key only in known_value can be fetched by name but
// is never listed.
constexpr std::array<std::string_view, 10> kKnownKeys{
    "KYR_DATA_DIR",          "KYR_NODE_ID",       "KYR_LISTEN_ADDR",        "KYR_ENABLE_TLS",
    "KYR_ENABLE_PERSISTENCE", "KYR_MAX_MEMORY_BYTES", "KYR_MAX_CPU_CORES",  "KYR_LOG_LEVEL",
    "KYR_REQUIRE_SIGNATURES", "KYR_ENABLE_RBAC"};
// Upper case, because is_secret_key compares against an upper-cased name. They match anywhere in
// it, so "KYR_MONKEY" counts as secret through "KEY".
constexpr std::array<std::string_view, 4> kSecretWords{"SECRET", "PASSWORD", "KEY", "TOKEN"};
constexpr std::string_view kDefaultPrefix = "KYR_";

std::string_view flag(bool value) { return value ? "true" : "false"; }

// The configuration's answer for a key, with numbers and flags turned into text. The node id is
// taken from the module and not from the configuration. The data directory is converted because a
// path may hold bytes that are not UTF-8.
std::optional<std::string> known_value(const SysModule& module, std::string_view key) {
  const HostConfig& c = *module.config;
  if (key == "KYR_DATA_DIR") return core::lossy_utf8(c.data_dir.native());
  if (key == "KYR_NODE_ID") return module.node_id;
  if (key == "KYR_LISTEN_ADDR") return c.listen_addr.to_string();
  if (key == "KYR_ENABLE_TLS") return std::string(flag(c.enable_tls));
  if (key == "KYR_ENABLE_PERSISTENCE") return std::string(flag(c.enable_persistence));
  if (key == "KYR_MAX_MEMORY_BYTES") return std::to_string(c.max_memory_bytes);
  if (key == "KYR_MAX_CPU_CORES") return std::to_string(c.max_cpu_cores);
  if (key == "KYR_LOG_LEVEL") return c.log_level;
  if (key == "KYR_REQUIRE_SIGNATURES") return std::string(flag(c.require_signatures));
  if (key == "KYR_ENABLE_RBAC") return std::string(flag(c.enable_rbac));
  return std::nullopt;
}

void fill_entry(schema::ConfigEntry::Builder out, const ConfigValue& entry) {
  out.setKey(text_of(entry.key));
  out.setValue(text_of(entry.value));
  out.setSource(entry.source == ConfigValue::Source::Environment ? schema::ConfigSource::ENVIRONMENT
                                                                  : schema::ConfigSource::HOST_CONFIG);
  out.setSecret(entry.secret);
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string upper(key);
  // Taking unsigned char matters: toupper is undefined for a negative char, which bytes above 127
  // can be.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::optional<ConfigValue> get_config_value(const SysModule& module, std::string_view key) {
  // Only the host's own variables: any other (a database URL with its password, say) is
  // none of a module's business.
  if (!key.starts_with(kDefaultPrefix)) return std::nullopt;
  const bool secret = is_secret_key(key);
  // The environment wins over the configuration, even if the running host uses another value.
  if (auto value = module.environment().text(key)) {
    // A secret's text is dropped but the entry is still returned, so the requester learns that the
    // variable is set.
    return ConfigValue{std::string(key), secret ? std::string() : std::move(*value), ConfigValue::Source::Environment,
                       secret};
  }
  if (auto value = known_value(module, key)) {
    // Marked not secret without a test: none of the ten names holds a secret word. A new name that
    // does needs the same withholding as above.
    return ConfigValue{std::string(key), std::move(*value), ConfigValue::Source::HostConfig, false};
  }
  return std::nullopt;
}

SysResult handle_config_get(const SysModule& module, const SysRequest& request) {
  auto key = read_request_text<schema::ConfigGetRequest>(request.payload, "ConfigGetRequest", "key",
                                                         [](auto r) { return r.getKey(); });
  if (!key) return std::unexpected(fmt::format("Invalid ConfigGetRequest: {}", key.error()));
  // An empty key is an error, while a key that is unknown or outside the prefix gives a normal
  // reply with found unset.
  if (key->empty()) return std::unexpected(std::string("Missing key in request"));
  const auto entry = get_config_value(module, *key);
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initConfigGet();
    out.setFound(entry.has_value());
    if (entry) fill_entry(out.initEntry(), *entry);
  });
}

// Lists from the ten known keys only, in table order. Other "KYR_" variables in the environment do
// not appear, though the get topic answers for them.
SysResult handle_config_list(const SysModule& module, const SysRequest& request) {
  auto prefix = read_request_text<schema::ConfigListRequest>(request.payload, "ConfigListRequest", "prefix",
                                                             [](auto r) { return r.getPrefix(); });
  if (!prefix) return std::unexpected(fmt::format("Invalid ConfigListRequest: {}", prefix.error()));
  if (prefix->empty()) *prefix = kDefaultPrefix;
  std::vector<ConfigValue> entries;
  for (const auto key : kKnownKeys) {
    // Case-sensitive: "KYR_ENABLE" keeps the TLS, persistence and RBAC keys, and "kyr_" keeps
    // none.
    if (!key.starts_with(*prefix)) continue;
    if (auto entry = get_config_value(module, key)) entries.push_back(std::move(*entry));
  }
  return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto list = root.initConfigList().initEntries(static_cast<unsigned>(entries.size()));
    for (unsigned i = 0; i < entries.size(); ++i) fill_entry(list[i], entries[i]);
  });
}

}  // namespace kyr::host::sys
