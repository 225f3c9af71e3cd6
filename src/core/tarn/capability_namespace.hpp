#pragma once
// A module's capability names ("storage.read", "eventbus.publish", ...) derived from
// its manifest: namespace aliases folded onto the eight canonical namespaces, some
// operations rewritten into the host operations they stand for, then each
// service's permissions as written. The runtimes test membership in this list when
// they wire host services.
#include <string>
#include <string_view>
#include <vector>

#include "core/tarn/manifest.hpp"

namespace kyr::core::tarn {

// The canonical namespace of an alias (kv -> storage, events -> eventbus, ...);
// any other text is returned as it is. Matching is exact and case-sensitive.
[[nodiscard]] std::string_view normalize_capability_namespace(std::string_view ns);

// Whether a capability is one that only an operator grants (`kyr caps grant`): the
// `rbac` namespace, which opens the host's own topics and other modules' ones.
[[nodiscard]] bool is_reserved_capability(std::string_view name);

// Every enabled operation of `capabilities` as "namespace.operation" after
// normalisation and rewriting, then the services' permissions; each name once, at
// its first place. Logs an INFO event per aliased namespace entry and a WARN event
// per namespace outside the canonical set.
[[nodiscard]] std::vector<std::string> collect_required_capabilities(const TarnManifest& manifest);

}  // namespace kyr::core::tarn
