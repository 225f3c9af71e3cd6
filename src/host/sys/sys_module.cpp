/*
 * Runs the built-in sys module: it is recorded in the module registry, gets a handler on the
 * message bus, and serves requests from a single loop. follow_leadership starts and stops that
 * loop as this node gains or loses the cluster lead. Each request passes from the inbox through
 * handle_sys_request, which checks the sender's permissions and picks the topic handler, and the
 * outcome goes back through the envelope's reply channel. The optional parts must be attached
 * before the loop starts, because from then on the module is shared as const.
 */
#include "host/sys/sys_module.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "host/sys/sys_wire.hpp"
#include "host/version.hpp"

namespace kyr::host::sys {

namespace asio = boost::asio;

SysModule::SysModule(std::string node_id_, std::shared_ptr<core::registry::ModuleRegistry> registry_,
                     std::shared_ptr<core::mesh::RuntimeMesh> mesh_, std::shared_ptr<const HostConfig> config_)
    : node_id(std::move(node_id_)), registry(std::move(registry_)), mesh(std::move(mesh_)), config(std::move(config_)) {}

// The store and the secret are set in one call, so one is not configured without the other. Like
// the other with_ functions it returns the module for chaining.
SysModule& SysModule::with_trust_store(std::shared_ptr<core::rbac::TrustStore> store,
                                       std::array<std::uint8_t, 32> secret) {
  trust_store = std::move(store);
  session_secret = secret;
  return *this;
}
SysModule& SysModule::with_endpoint_registry(std::shared_ptr<core::endpoints::InMemoryEndpointRegistry> r) {
  endpoint_registry = std::move(r);
  return *this;
}
SysModule& SysModule::with_schema_registry(std::shared_ptr<SchemaRegistry> r) {
  schema_registry = std::move(r);
  return *this;
}
SysModule& SysModule::with_docs_store(std::shared_ptr<ModuleDocsStore> store) {
  docs_store = std::move(store);
  return *this;
}

// Built from constants and the host version, so nodes running the same version use the same id.
// That is what lets record_sys_module find a registration left by an earlier leader.
core::ModuleId sys_module_id() { return core::ModuleId{"sys", version_text(), std::string(kBuiltinModuleInstance)}; }

core::registry::ModuleCapabilities sys_module_capabilities() {
  core::registry::ModuleCapabilities caps;
  // Names such as "sys.registry" are the permissions that required_capability asks for, while
  // longer ones such as "sys.registry.list" are topics. A new topic needs its entry here, a rule
  // in required_capability and a branch in handle_sys_request.
  caps.provides = {"sys.registry",
                   "sys.registry.list",
                   "sys.registry.get",
                   "sys.registry.find",
                   "sys.registry.providers",
                   "sys.health",
                   "sys.health.list",
                   "sys.health.get",
                   "sys.cluster",
                   "sys.cluster.nodes",
                   "sys.cluster.leader",
                   "sys.cluster.status",
                   "sys.config",
                   "sys.config.get",
                   "sys.config.list",
                   "sys.self",
                   "sys.self.info",
                   "sys.self.capabilities",
                   "sys.self.node",
                   "sys.endpoints.register",
                   "sys.endpoints.unregister",
                   "sys.endpoints.list",
                   "sys.schema",
                   "sys.schema.service.get",
                   "sys.schema.service.list",
                   "sys.schema.type.get",
                   "sys.schema.type.list",
                   "sys.schema.module.get",
                   "sys.schema.module.docs",
                   "truststore",
                   "truststore.validate_session"};
  caps.qos.max_latency = core::Duration{0, 5'000'000};
  caps.qos.delivery = core::DeliveryGuarantee::AtLeastOnce;
  return caps;
}

core::registry::ModuleMetadata sys_module_metadata() {
  core::registry::ModuleMetadata meta;
  meta.name = "sys";
  meta.version = version_text();
  meta.description = "System introspection and lifecycle events";
  meta.author = "KYR Framework";
  meta.tags = {"builtin", "system"};
  meta.runtime = core::RuntimeType::Native;
  meta.replication_factor = 1;
  return meta;
}

asio::awaitable<core::Result<void>> record_sys_module(std::shared_ptr<core::registry::ModuleRegistry> registry) {
  KYR_LOG_INFO(kSysLogTarget, "Registering sys module");
  const auto id = sys_module_id();
  // A stale registration is removed first; a fresh cluster has none, and the lookup in
  // this node's view spares a replicated write (registering replaces a record the view
  // has not caught up with).
  const auto stale = co_await registry->get_module(id);
  // Removal is skipped only when the lookup succeeded and found nothing. A failed lookup proves
  // nothing, so it takes the removal path as well.
  if (stale && !*stale) {
    KYR_LOG_DEBUG(kSysLogTarget, "No stale sys module");
  } else if (auto removed = co_await registry->unregister_module(id); !removed) {
    // Only a debug line: a failed removal does not stop the registration below, whose own result
    // decides.
    KYR_LOG_DEBUG(kSysLogTarget, fmt::format("No stale sys module: {}", removed.error().to_string()));
  }
  auto registered = co_await registry->register_module(id, sys_module_capabilities(), sys_module_metadata());
  if (!registered) {
    co_return core::fail(
        core::CoreError::runtime(fmt::format("Failed to register sys module: {}", registered.error().to_string())));
  }
  KYR_LOG_INFO(kSysLogTarget, fmt::format("Registered sys module: {}", id.to_string()));
  co_return core::Result<void>{};
}

// Attaches the module to the bus and spawns its loop, without touching the module registry's
// record. The returned handle and the given token are what the caller stops the loop with.
asio::awaitable<core::Result<core::TaskHandle>> serve_sys_module(
    std::shared_ptr<core::registry::ModuleRegistry> registry, std::shared_ptr<core::message_bus::MessageBus> bus,
    SysModuleParts parts, core::CancellationToken token) {
  const auto id = sys_module_id();
  // The sender half goes to the bus and the receiver half to the loop. Messages that arrive before
  // the loop runs wait in this channel, up to its capacity.
  auto [sender, receiver] = core::bounded_channel<core::message_bus::HandlerEnvelope>(
      core::message_bus::kHandlerChannelCapacity);
  // Done before anything is spawned, so a refused handler leaves no task behind to clean up.
  if (auto handled = co_await bus->register_handler(id, std::move(sender)); !handled) {
    co_return core::fail(std::move(handled.error()));
  }

  auto module = std::make_shared<SysModule>(parts.node_id, registry, parts.mesh, parts.config);
  // Both are required; with only one of them the module runs without session validation.
  if (parts.trust_store && parts.session_secret) {
    module->with_trust_store(parts.trust_store, *parts.session_secret);
    KYR_LOG_INFO(kSysLogTarget, "Sys module configured with TrustStore for session validation");
  }
  if (parts.endpoint_registry) {
    module->with_endpoint_registry(parts.endpoint_registry);
    KYR_LOG_INFO(kSysLogTarget, "Sys module configured with dynamic endpoint registry");
  }
  if (parts.schema_registry) {
    module->with_schema_registry(parts.schema_registry);
    KYR_LOG_INFO(kSysLogTarget, "Sys module configured with schema registry for introspection");
  }
  if (parts.docs_store) {
    module->with_docs_store(parts.docs_store);
    KYR_LOG_INFO(kSysLogTarget, "Sys module configured with module documentation store");
  }
  module->blocking_pool = parts.blocking_pool;
  // Runs last so that it can override anything set above, and before the module is handed out as
  // const below.
  if (parts.customize) parts.customize(*module);

  // The closure owns the registry, the receiver and the module, because the task goes on after
  // this function has returned. run_sys_module takes them by value, which keeps them alive in its
  // own frame.
  auto body = [registry, receiver = std::move(receiver),
               module = std::shared_ptr<const SysModule>(module)](core::CancellationToken t) {
    return run_sys_module(registry, receiver, module, std::move(t));
  };
  auto handle = core::spawn_task(co_await asio::this_coro::executor, "sys_module", token, std::move(body));
  KYR_LOG_INFO(kSysLogTarget, "Sys module async handler started");
  co_return std::move(handle);
}

asio::awaitable<core::Result<core::TaskHandle>> register_sys_module(
    std::shared_ptr<core::registry::ModuleRegistry> registry, std::shared_ptr<core::message_bus::MessageBus> bus,
    SysModuleParts parts, core::CancellationToken token) {
  // The record comes first, and a failure there returns before the bus is touched. The registry is
  // copied for this call because the next one moves it.
  if (auto recorded = co_await record_sys_module(registry); !recorded) co_return core::fail(std::move(recorded.error()));
  co_return co_await serve_sys_module(std::move(registry), std::move(bus), std::move(parts), std::move(token));
}

namespace {

// Asks the loop to end and allows it 400 ms, then aborts it. A request still being handled can
// thus be cut off if it takes longer.
asio::awaitable<void> stop_run(SysModuleRun run) {
  run.token.cancel();
  if (auto ended = co_await run.task.wait_for(std::chrono::milliseconds(400)); !ended) {
    KYR_LOG_WARN(kSysLogTarget, fmt::format("Sys module handler did not stop: {}", ended.error().to_string()));
    run.task.abort();
  }
}

}  // namespace

// Keeps the module running exactly while this node leads, by asking the mesh once per period. A
// change of leader is therefore noticed up to one period late. A run that is already going can be
// handed in, and this function then owns it and stops it at the end.
asio::awaitable<void> follow_leadership(std::shared_ptr<core::registry::ModuleRegistry> registry,
                                        std::shared_ptr<core::message_bus::MessageBus> bus, SysModuleParts parts,
                                        std::optional<SysModuleRun> running, core::CancellationToken token,
                                        std::chrono::milliseconds period) {
  if (!parts.mesh) {
    // Without a mesh there is no leadership to follow: a given run is kept until the token is
    // cancelled, and with no run the function returns at once.
    if (running) co_await token.cancelled();
    if (running) co_await stop_run(std::move(*running));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto woke = co_await core::race(token.cancelled(), timer.async_wait(asio::use_awaitable));
    // Index 0 is the token, the first argument of the race, so cancellation does not wait for the
    // period to end.
    if (woke.index() == 0) break;
    // A loop that ended by itself (its inbox closed) is started again while this node leads.
    if (running && running->task.is_finished()) {
      running->task.detach();
      // With the slot empty, the leadership check below can start a new run in this same pass.
      running.reset();
    }
    const bool leads = co_await parts.mesh->is_leader();
    if (leads && !running) {
      // Each run gets a token of its own, so losing the lead can stop the run without ending this
      // loop. It is not linked to the outer token, which is why stop_run is also needed after the
      // loop.
      core::CancellationToken run_token;
      auto started = co_await register_sys_module(registry, bus, parts, run_token);
      if (!started) {
        KYR_LOG_WARN(kSysLogTarget, fmt::format("Sys module not started on the new leader: {}",
                                                started.error().to_string()));
        // The slot stays empty, so the start is tried again after the next period if this node
        // still leads.
        continue;
      }
      // The run's token is stored with its task, as stop_run needs both.
      running = SysModuleRun{std::move(*started), std::move(run_token)};
    } else if (!leads && running) {
      KYR_LOG_INFO(kSysLogTarget, "Sys module stopped on this node: it no longer leads the cluster");
      co_await stop_run(std::move(*running));
      running.reset();
    }
  }
  if (running) co_await stop_run(std::move(*running));
}

namespace {

// What a sender may ask for is the requires list of its registered capabilities. An unknown sender
// or a failed lookup gives an empty list, which handle_sys_request then denies for each topic that
// needs a capability.
asio::awaitable<std::vector<std::string>> permissions_of(core::registry::ModuleRegistry& registry,
                                                         const core::ModuleId& sender) {
  auto caps = co_await registry.get_capabilities(sender);
  if (!caps || !*caps) co_return std::vector<std::string>{};
  co_return std::move((*caps)->requires_);
}

}  // namespace

// Handles one request at a time: the next is received only after the reply to the last was sent,
// so a slow handler delays the ones behind it. Ends when the token is cancelled or the inbox
// closes.
asio::awaitable<void> run_sys_module(std::shared_ptr<core::registry::ModuleRegistry> registry,
                                     core::message_bus::HandlerReceiver inbox,
                                     std::shared_ptr<const SysModule> module, core::CancellationToken token) {
  for (;;) {
    auto next = inbox.recv();
    auto stopped = token.cancelled();
    auto first = co_await core::race(std::move(next), std::move(stopped));
    // Index 1 is the token. The loop ends here between requests, not in the middle of one.
    if (first.index() == 1) co_return;
    auto received = std::move(std::get<0>(first));
    if (!received) co_return;  // closed and drained
    auto envelope = std::move(*received);

    SysRequest request;
    request.topic = envelope.message.topic;
    // A message without a payload is handled as one with an empty payload.
    if (envelope.message.payload) request.payload = *envelope.message.payload;
    request.sender = envelope.sender;
    SysRequestContext context;
    context.identity = envelope.sender;
    // Looked up anew for each request, so a changed registration takes effect from the sender's
    // next message.
    context.permissions = co_await permissions_of(*registry, envelope.sender);
    context.request_id = core::Uuid::new_v4().to_string();

    SysResult result = std::unexpected(std::string("Internal error"));
    try {
      result = co_await handle_sys_request(*module, request, context);
    } catch (const boost::system::system_error& e) {
      // An abort of the task ends the loop; it is not the request's fault.
      if (e.code() == asio::error::operation_aborted) throw;
      result = std::unexpected(fmt::format("Internal error: {}", e.what()));
    } catch (const std::exception& e) {
      // A handler's fault answers this request only; the loop serves the next.
      result = std::unexpected(fmt::format("Internal error: {}", e.what()));
    } catch (const kj::Exception& e) {
      result = std::unexpected(fmt::format("Internal error: {}", kj_text(e)));
    } catch (...) {
      result = std::unexpected(std::string("Internal error"));
    }
    core::message_bus::Response response;
    // A denied capability arrives here as a normal reply that carries a schema error. Only text
    // from std::unexpected and caught exceptions becomes a bus error.
    if (result) {
      core::message_bus::BusMessage reply;
      reply.topic = std::move(result->topic);
      reply.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(result->payload));
      response.value = core::message_bus::Response::Message{std::move(reply)};
    } else {
      response.value = core::message_bus::Response::Error{std::move(result.error())};
    }
    // try_send does not wait, so a requester that is gone or not reading cannot hold up the loop.
    // The failure is logged and the next request is served.
    if (auto sent = envelope.reply.try_send(std::move(response)); !sent) {
      KYR_LOG_ERROR(kSysLogTarget, "Failed to send sys module response: SendError(..)");
    }
  }
}

// The permission a topic needs, or nothing for a topic that handle_sys_request should call
// unknown. Most groups share one permission, so "sys.registry.list" needs "sys.registry". The
// endpoint topics each need their own full name, so a module can be allowed to list without being
// allowed to register.
std::optional<std::string_view> required_capability(std::string_view topic) {
  // The final dot is part of the match: the bare "sys.registry" is a permission name and not a
  // topic.
  if (topic.starts_with("sys.registry.")) return "sys.registry";
  if (topic.starts_with("sys.health.")) return "sys.health";
  if (topic.starts_with("sys.cluster.")) return "sys.cluster";
  if (topic.starts_with("sys.config.")) return "sys.config";
  if (topic == "sys.endpoints.list") return "sys.endpoints.list";
  if (topic == "sys.endpoints.unregister") return "sys.endpoints.unregister";
  if (topic == "sys.endpoints.register") return "sys.endpoints.register";
  if (topic.starts_with("sys.schema.")) return "sys.schema";
  if (topic == "sys.metrics") return "sys.metrics";
  return std::nullopt;
}

namespace {

// Sent as a successful reply with the error inside it, so the requester can decode it like other
// replies of the schema.
SysResult capability_denied(std::string_view topic, std::string_view capability) {
  return build_reply(topic, [&](schema::SystemReply::Builder root) {
    auto error = root.initError();
    error.setCode(0);
    const auto message = fmt::format("Missing required capability: {}", capability);
    error.setMessage(text_of(message));
    error.initDetails(0);
  });
}

SysResult unknown_topic(std::string_view topic) { return std::unexpected(fmt::format("Unknown topic: {}", topic)); }

}  // namespace

// Routes one request. The order matters: the self and truststore groups come first and need no
// capability, then an unknown topic is refused, then the permission is checked, and only then does
// a handler run.
asio::awaitable<SysResult> handle_sys_request(const SysModule& module, const SysRequest& request,
                                              const SysRequestContext& context) {
  const std::string_view topic = request.topic;
  if (topic.starts_with("sys.self.")) co_return co_await handle_self_topic(module, request, context);
  if (topic.starts_with("truststore.")) co_return validate_session(module, request);

  const auto required = required_capability(topic);
  // Tested before the permissions, so a topic outside the table is called unknown whatever the
  // sender holds.
  if (!required) co_return unknown_topic(topic);
  const auto& granted = context.permissions;
  // Whole names are compared, with "*" granting everything. A sender holding "sys.registry.list"
  // but not "sys.registry" is denied the list topic.
  const bool passes = std::any_of(granted.begin(), granted.end(),
                                  [&](const std::string& p) { return p == *required || p == "*"; });
  if (!passes) {
    KYR_LOG_WARN(kSysLogTarget, "Capability denied",
                 {{"topic", request.topic}, {"module", context.identity.to_string()}, {"required", std::string(*required)}});
    co_return capability_denied(topic, *required);
  }

  if (topic == "sys.registry.list") co_return co_await handle_registry_list(module, request);
  if (topic == "sys.registry.get") co_return co_await handle_registry_get(module, request);
  if (topic == "sys.registry.find") co_return co_await handle_registry_find(module, request);
  if (topic == "sys.registry.providers") co_return co_await handle_registry_providers(module, request);
  if (topic == "sys.health.list") co_return co_await handle_health_list(module, request);
  if (topic == "sys.health.get") co_return co_await handle_health_get(module, request);
  if (topic == "sys.config.get") co_return handle_config_get(module, request);
  if (topic == "sys.config.list") co_return handle_config_list(module, request);
  if (topic == "sys.metrics") co_return co_await handle_sys_metrics(module);
  if (topic == "sys.cluster.nodes" || topic == "sys.cluster.leader" || topic == "sys.cluster.status") {
    co_return co_await handle_cluster_topic(module, request);
  }
  if (topic.starts_with("sys.endpoints.")) co_return co_await handle_endpoint_topic(module, request);
  if (topic == "sys.schema.type.get") co_return handle_schema_type_get(module, request);
  if (topic == "sys.schema.type.list") co_return handle_schema_type_list(module, request);
  if (topic == "sys.schema.module.get") co_return handle_schema_module_get(module, request);
  if (topic == "sys.schema.service.get") co_return handle_schema_service_get(module, request);
  if (topic == "sys.schema.service.list") co_return handle_schema_service_list(module, request);
  if (topic == kModuleDocsTopic) {
    std::shared_ptr<const ModuleDocsStore> store = module.docs_store;
    std::expected<ModuleDocsReply, std::string> answered;
    // With a pool the request goes through the asynchronous variant. Without one it runs inline
    // and occupies the loop's thread until it is done.
    if (module.blocking_pool) {
      answered = co_await handle_module_docs_request_async(*module.blocking_pool, store, request.payload);
    } else {
      answered = handle_module_docs_request(store, request.payload);
    }
    // The documentation handlers use their own reply type, so error and payload are moved over
    // into the sys types.
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return SysReply{std::move(answered->topic), std::move(answered->payload)};
  }
  // Reached by names that fit a permission group but have no branch above: "sys.registry.foo"
  // passes the check for "sys.registry" and ends here.
  co_return unknown_topic(topic);
}

}  // namespace kyr::host::sys
