#pragma once
// The types and services a module declared, read back from the JSON texts its registry
// record keeps under "tarn_types" and "tarn_services". Both readers are lenient: a
// missing or unreadable text gives an empty map, so a sender falls back to JSON text.
#include <string>
#include <unordered_map>

#include "core/registry/registry_records.hpp"
#include "core/tarn/manifest.hpp"
#include "core/tarn/type_definition.hpp"

namespace kyr::host::admin {

[[nodiscard]] core::tarn::TypeDefinitions read_declared_types(const core::registry::ModuleMetadata& record);
[[nodiscard]] std::unordered_map<std::string, core::tarn::ServiceDefinition> read_declared_services(
    const core::registry::ModuleMetadata& record);
// The service's methods; a service without any is called through "call", with the
// service's own input, output, description and errors.
[[nodiscard]] core::tarn::MethodMap effective_methods(const core::tarn::ServiceDefinition& service);

}  // namespace kyr::host::admin
