#include "core/tarn/capability_namespace.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::tarn {

namespace {

constexpr std::string_view kLogTarget = "kyr_core::tarn";

constexpr std::array<std::string_view, 8> kCanonical = {
    "assets", "storage", "eventbus", "messaging", "discovery", "blob_store", "local_store", "observability",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases = {{
    {"kv", "storage"},
    {"kvstore", "storage"},
    {"kv_store", "storage"},
    {"events", "eventbus"},
    {"event_bus", "eventbus"},
    {"messagebus", "messaging"},
    {"message_bus", "messaging"},
    {"registry", "discovery"},
    {"asset_resolver", "assets"},
}};

struct Rewrite {
  std::string_view ns;
  std::string_view operation;
  std::array<std::string_view, 2> names;  // the second may be empty
};

constexpr std::array<Rewrite, 7> kRewrites = {{
    {"assets", "serve", {"assets.read", ""}},
    {"storage", "blob", {"blob_store.read", "blob_store.write"}},
    {"storage", "local", {"local_store.read", "local_store.write"}},
    {"storage", "persistent", {"storage.read", "storage.write"}},
    {"discovery", "discover", {"discovery.query", ""}},
    {"observability", "record", {"observability.metrics.record", ""}},
    {"observability", "health", {"observability.health.register", ""}},
}};

// The list is short and callers only test membership: a linear scan is enough.
void add_unique(std::vector<std::string>& out, std::string_view name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

}  // namespace

std::string_view normalize_capability_namespace(std::string_view ns) {
  for (const auto& [alias, canonical] : kAliases) {
    if (ns == alias) return canonical;
  }
  return ns;
}

bool is_reserved_capability(std::string_view name) {
  constexpr std::string_view kReserved = "rbac";
  return name.starts_with(kReserved) && (name.size() == kReserved.size() || name[kReserved.size()] == '.');
}

std::vector<std::string> collect_required_capabilities(const TarnManifest& manifest) {
  std::vector<std::string> out;
  for (const auto& [ns, operations] : manifest.capabilities) {
    const std::string_view canonical = normalize_capability_namespace(ns);
    if (canonical != ns) {
      KYR_LOG_INFO(kLogTarget, "Capability namespace alias normalized",
                   {{"alias", ns}, {"canonical", canonical}});
    } else if (std::find(kCanonical.begin(), kCanonical.end(), canonical) == kCanonical.end()) {
      KYR_LOG_WARN(kLogTarget, "Unknown capability namespace (not a canonical namespace)", {{"namespace", ns}});
    }
    for (const auto& [operation, enabled] : operations) {
      if (!enabled) continue;
      const auto rewrite = std::find_if(kRewrites.begin(), kRewrites.end(), [&](const Rewrite& r) {
        return r.ns == canonical && r.operation == operation;
      });
      if (rewrite == kRewrites.end()) {
        add_unique(out, fmt::format("{}.{}", canonical, operation));
        continue;
      }
      for (const std::string_view name : rewrite->names) {
        if (!name.empty()) add_unique(out, name);
      }
    }
  }
  for (const auto& [name, service] : manifest.services) {
    for (const auto& permission : service.permissions) add_unique(out, permission);
  }
  return out;
}

}  // namespace kyr::core::tarn
