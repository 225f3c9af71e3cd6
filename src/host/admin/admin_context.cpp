/*
 * Copies what the admin methods need out of the HostRuntime into one AdminContext. The handles are
 * read from the host once, so a member that the host replaces later does not change in the
 * context.
 */
#include "host/admin/admin_context.hpp"

#include "host/deploy/manifest_bootstrap.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

boost::asio::awaitable<std::shared_ptr<AdminContext>> make_admin_context(std::shared_ptr<HostRuntime> host) {
  auto context = std::make_shared<AdminContext>();
  const HostConfig& config = host->config();
  context->data_dir = config.data_dir;
  context->node_id = config.node_id;
  context->registry = host->registry;
  context->message_bus = host->message_bus;
  context->event_bus = host->event_bus;
  context->native_runtime = host->native_runtime;
  // A copy of its own, so the context's config stays valid even after the host is gone.
  context->config = std::make_shared<const HostConfig>(config);
  context->process_provider = host->process_provider;
  context->wasm_provider = host->wasm_provider;
  context->audit_logger = host->audit_logger;
  context->mesh_cluster = host->mesh_cluster;
  {
    // The inner scope releases the server record as soon as the handle is copied, before the
    // signing-key store is fetched.
    auto server = co_await host->airlock_server->lock();
    context->trust_store = server->trust_store;
  }
  // Without it the admin methods that need it report so; the host still starts.
  if (auto signing = security_trust_store_or_in_memory(*host)) context->signing_key_trust_store = std::move(*signing);
  context->cluster_session_secret = host->cluster_session_secret;
  context->started_at = host->started_at;
  context->blocking_pool = host->blocking_pool;
  context->bundle_cache = host->bundle_cache;
  context->bundle_client = host->bundle_client;
  context->module_failures = host->module_failures;
  context->host = host;
  co_return context;
}

}  // namespace kyr::host
