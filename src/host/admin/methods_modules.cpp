// getModuleInfo, unregisterModule, registerDeployment and registerModule.
#include <fmt/format.h>

#include <array>


#include "core/log/log.hpp"
#include "core/types/deployment_config_json.hpp"
#include "core/types/module_version_text.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/admin/module_registration.hpp"
#include "host/deploy/module_reload.hpp"

namespace kyr::host::admin {

namespace {

// Unloads `id` from `provider` when the provider holds it; the failure text otherwise.
boost::asio::awaitable<std::optional<std::string>> unload_if_loaded(core::runtime::RuntimeProvider* provider,
                                                                    const core::ModuleId& id) {
  // A null provider counts as not holding the module, so callers can pass a runtime this node does
  // not have.
  if (provider == nullptr || !provider->has_module(id)) co_return std::nullopt;
  auto unloaded = co_await provider->unload_module(id);
  // Another task (the reconciler's sweep of modules no longer placed here) may have let
  // go of it meanwhile: gone is what was asked.
  if (!unloaded && provider->has_module(id)) co_return unloaded.error().to_string();
  // Reached after a successful unload and also after a failed one when the provider no longer has
  // the module.
  co_return std::nullopt;
}

// The registered module `text` names, with one of `separators` between name and version;
// none unless exactly one module matches.
boost::asio::awaitable<std::optional<core::ModuleId>> listed_module_named(core::registry::ModuleRegistry& registry,
                                                                          std::string_view text,
                                                                          std::string_view separators) {
  // A registry failure looks the same as no match, so both callers go on to their own split of the
  // text.
  auto listed = co_await registry.list_modules();
  if (!listed) co_return std::nullopt;
  std::optional<core::ModuleId> found;
  for (auto& id : *listed) {
    if (!core::names_module_version(text, id.name, id.version, separators)) continue;
    // Text with "-" can fit two modules: "a-1-2" is both name "a" with version "1-2" and name
    // "a-1" with version "2". Guessing could pick the wrong module, so the answer is none. Entries
    // repeating the same name and version are not ambiguous.
    if (found && (found->name != id.name || found->version != id.version)) co_return std::nullopt;
    // The comparison above must come before this move, which empties the list's entry. Among
    // repeated entries the last one is returned.
    found = std::move(id);
  }
  co_return found;
}

}  // namespace

// Resolves the text to a registered id, then joins the record, the services and the runtime state
// into one object. Failures keep the same three keys as a success, with "found" false and
// "metadata" null.
Reply get_module_info(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  auto failed = [](std::string text) { return Json{{"error", std::move(text)}, {"found", false}, {"metadata", nullptr}}; };
  const auto text = string_param(request, "module_id");
  if (!text) co_return failed("Missing 'module_id' parameter");
  KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Getting module info: {}", *text));
  const auto dash = text->rfind('-');
  // A text without a dash is refused before the registry is asked, since the fallback split below
  // needs one.
  if (dash == std::string::npos) {
    co_return failed(fmt::format("Invalid module_id format: {}. Expected format: name-version", *text));
  }
  if (!context->registry) co_return failed(fmt::format("Module not found: {}", *text));
  auto& registry = *context->registry;
  // The registry's own list is asked first because splitting at the last dash misreads a version
  // with a dash: "auth-1.0.0-beta" would become name "auth-1.0.0" and version "beta". The split
  // serves only when the list gives no single match.
  auto listed = co_await listed_module_named(registry, *text, "-");
  if (!listed) listed = co_await registered_module_id(registry, text->substr(0, dash), text->substr(dash + 1));
  const core::ModuleId id = std::move(*listed);
  auto metadata = co_await registry.get_module(id);
  // A registry error and an absent record get the same answer here; the error's text is not
  // reported.
  if (!metadata || !*metadata) co_return failed(fmt::format("Module not found: {}", *text));
  auto services = co_await module_services(registry, id);
  // "id" repeats the caller's text, while "name" and "version" come from the record. provides and
  // requires_ are moved out, but health is left in place because the state computed next still
  // reads it.
  Json info{{"id", *text},
            {"name", (*metadata)->name},
            {"provides", std::move(services.provides)},
            {"requires", std::move(services.requires_)},
            {"runtime", runtime_word((*metadata)->runtime)},
            {"version", (*metadata)->version}};
  put_module_state(info, module_state(*context, id, (*metadata)->runtime, services.health));
  // Added only when the record carries the path, so callers must expect the key to be absent. The
  // stored bytes are copied into a string as they are.
  if (auto path = (*metadata)->ext.find(std::string(kBundlePathExt)); path != (*metadata)->ext.end()) {
    info["bundle_path"] = std::string(path->second.begin(), path->second.end());
  }
  co_return Json{{"error", nullptr}, {"found", true}, {"metadata", std::move(info)}};
}

// The order matters: resolve the id, read its runtime, remove the record, forget its failures,
// unload it, then announce it. A failed removal stops before the unload, and a failed unload stops
// before the announcement.
Reply unregister_module(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  const auto text = string_param(request, "module_id");
  if (!text) co_return error_reply("Missing 'module_id' parameter");
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Unregistering module: {}", *text));
  std::string name;
  std::string version;
  if (const auto at = text->find('@'); at != std::string::npos) {
    name = text->substr(0, at);
    version = text->substr(at + 1);
  } else if (const auto dash = text->rfind('-'); dash != std::string::npos) {
    name = text->substr(0, dash);
    version = text->substr(dash + 1);
  } else {
    // With no separator the whole text serves as both name and version, so it passes the check
    // below and is left to the registry lookup.
    name = version = *text;
  }
  // Catches texts such as "@1.0", "app@" and the empty string, where one half would be empty.
  if (name.empty() || version.empty()) {
    co_return error_reply(
        fmt::format("Invalid module_id format: {}. Expected format: name@version or name-version", *text));
  }
  if (!context->registry) co_return error_reply("Failed to unregister module: registry unavailable");
  auto& registry = *context->registry;
  // Both separators are accepted, and a single match in the list replaces the split above. The
  // split halves are used only when the list gives none.
  auto listed = co_await listed_module_named(registry, *text, "-@");
  if (!listed) listed = co_await registered_module_id(registry, std::move(name), std::move(version));
  const core::ModuleId id = std::move(*listed);
  // Read before the removal, which deletes the record.
  std::optional<core::RuntimeType> runtime;
  // A failed read or an absent record leaves runtime empty, which later makes the unload try all
  // three providers.
  if (auto metadata = co_await registry.get_module(id); metadata && *metadata) runtime = (*metadata)->runtime;
  if (auto removed = co_await registry.unregister_module(id); !removed) {
    const auto error = removed.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to unregister module {}: {}", *text, error));
    co_return error_reply(fmt::format("Failed to unregister module: {}", error));
  }
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Module unregistered from registry: {}", *text));
  // Done only after the removal succeeded, so a module that stays registered keeps its recorded
  // failures.
  if (context->module_failures) context->module_failures->forget(id);

  // A module the runtime does not hold is no failure; any other unload failure is
  // reported, since the module may still be running.
  std::optional<std::string> unload_error;
  if (runtime) {
    // May still be null after the switch when this node lacks that runtime; unload_if_loaded
    // accepts that and reports no failure.
    core::runtime::RuntimeProvider* provider = nullptr;
    std::string_view warning;
    switch (*runtime) {
      case core::RuntimeType::Native:
        provider = context->native_runtime.get();
        warning = "Failed to unload native module from runtime: {}";
        break;
      case core::RuntimeType::Process:
        provider = context->process_provider.get();
        warning = "Failed to unload process module from runtime: {}";
        break;
      case core::RuntimeType::Wasm:
        provider = context->wasm_provider.get();
        warning = "Failed to unload WASM module from runtime: {}";
        break;
    }
    unload_error = co_await unload_if_loaded(provider, id);
    // The format string is chosen at run time, so it needs fmt::runtime to get past fmt's
    // compile-time check. Each of the three texts must keep exactly one placeholder.
    if (unload_error) KYR_LOG_WARN(kAdminServiceTarget, fmt::format(fmt::runtime(warning), *unload_error));
  } else {
    KYR_LOG_WARN(kAdminServiceTarget,
                 fmt::format("Runtime type unknown for {}; attempting unload from all runtimes", *text));
    const std::array<core::runtime::RuntimeProvider*, 3> providers{
        context->native_runtime.get(), context->process_provider.get(), context->wasm_provider.get()};
    // Every provider is tried even after one fails, because any of them may hold the module. Only
    // the first failure is kept for the reply.
    for (auto* provider : providers) {
      auto failed = co_await unload_if_loaded(provider, id);
      if (failed && !unload_error) unload_error = std::move(failed);
    }
  }
  // The record is already gone at this point and is not restored. The text tells the caller that
  // half of the work is done, and no unload event is published.
  if (unload_error) co_return error_reply(fmt::format("Module unregistered but not unloaded: {}", *unload_error));
  // Announced as a development reload's shutdown announces it: the module is gone.
  publish_module_unloaded_event(context->event_bus, id, kUnloadReasonShutdownModule, context->node_id,
                                co_await boost::asio::this_coro::executor);
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Module unregistered successfully: {}", *text));
  co_return success_reply();
}

// Converts the nested configuration to the type the registry takes. Parse and deserialization
// failures share one prefix for the caller; the registry's own failures get another.
Reply register_deployment(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  // The object check comes first, and the presence check is what lets at() below be called without
  // throwing for an absent key.
  if (!request.is_object() || !request.contains("deployment_config")) {
    co_return error_reply("Missing 'deployment_config' parameter");
  }
  // The shared reader takes the insertion-ordered form; the text of a parsed request
  // always reads back.
  nlohmann::ordered_json value;
  try {
    // Going through text converts between the two JSON types. Invalid UTF-8 is replaced during the
    // dump, so it does not throw there.
    value = nlohmann::ordered_json::parse(
        request.at("deployment_config").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    co_return error_reply(fmt::format("Invalid deployment configuration: {}", e.what()));
  }
  auto config = core::deserialize_deployment_config(value);
  if (!config) {
    const auto error = config.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to deserialize deployment config: {}", error));
    co_return error_reply(fmt::format("Invalid deployment configuration: {}", error));
  }
  // Logged before the registry call because config is moved into that call and its names can't be
  // read afterwards.
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Registering deployment configuration: {}@{}", config->module_name,
                                                config->module_version));
  if (!context->registry) co_return error_reply("Failed to register deployment: registry unavailable");
  if (auto registered = co_await context->registry->register_deployment(std::move(*config)); !registered) {
    const auto error = registered.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to register deployment configuration: {}", error));
    co_return error_reply(fmt::format("Failed to register deployment: {}", error));
  }
  KYR_LOG_INFO(kAdminServiceTarget, "Deployment configuration registered successfully");
  co_return success_reply();
}

// Awaiting the shared implementation keeps this coroutine suspended until it finishes, so the
// reference to the request is used only while the caller still waits.
Reply register_module(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  co_return co_await register_module_from_bundle(request, std::move(context));
}

}  // namespace kyr::host::admin
