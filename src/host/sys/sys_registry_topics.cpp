// The self, health and registry topics.
#include <fmt/format.h>

#include <map>

#include "core/types/parse_module_id.hpp"
#include "host/sys/sys_module.hpp"
#include "host/sys/sys_wire.hpp"
#include "schema/system_request.capnp.h"

namespace kyr::host::sys {

namespace asio = boost::asio;

namespace {

// Holds what a details reply needs once the registry has been asked. The callbacks given to
// build_reply are plain lambdas and cannot co_await, so module_details does the waiting first and
// fill_details then only copies from here.
struct Details {
  core::ModuleId id;
  core::registry::ModuleMetadata record;
  std::vector<std::string> provides;
  // The trailing underscore is needed because `requires` is a C++20 keyword.
  std::vector<std::string> requires_;
  HealthState health = HealthState::Healthy;
};

// Errors: "Failed to get health: {}".
asio::awaitable<std::expected<Details, std::string>> module_details(const SysModule& module, core::ModuleId id,
                                                                    core::registry::ModuleMetadata record) {
  Details d;
  auto caps = co_await module.registry->get_capabilities(id);
  // A failed capability lookup and a missing record are treated alike: both lists stay empty and
  // the details are still returned. Only the health lookup below can make this function fail.
  if (caps && *caps) {
    d.provides = (*caps)->provides;
    d.requires_ = (*caps)->requires_;
  }
  auto health = co_await module.registry->get_health(id);
  if (!health) co_return std::unexpected(fmt::format("Failed to get health: {}", health.error().to_string()));
  d.health = health_state(*health);
  // The id is moved only now because both registry lookups above take it; moving it earlier would
  // have them ask with a moved-from id.
  d.id = std::move(id);
  d.record = std::move(record);
  co_return d;
}

// Fills one details record for both sys.self.info and the registry get topic, so a field changed
// here changes in both replies.
void fill_details(schema::ModuleDetails::Builder out, const SysModule& module, const Details& d) {
  const auto id_text = d.id.to_string();
  out.setId(text_of(id_text));
  out.setName(text_of(d.id.name));
  out.setVersion(text_of(d.id.version));
  out.setDescription(text_of(d.record.description));
  out.setAuthor(text_of(d.record.author));
  // State and health are two encodings of the same value: a Degraded module is sent as state 3
  // through state_code and as health 1 through the cast.
  out.setState(state_code(d.health));
  // The cast passes the number through unchecked, so the host's HealthState and the schema's enum
  // must keep the same numbering.
  out.setHealth(static_cast<schema::HealthState>(d.health));
  out.setRuntime(static_cast<std::uint16_t>(d.record.runtime));
  out.setNodeId(text_of(module.node_id));
  // One clock reading serves both timestamps, so they are always equal and give the time of the
  // reply, not a time taken from the module's record.
  const auto now = unix_now_secs(module);
  out.setCreatedAt(now);
  out.setUpdatedAt(now);
  fill_texts(out.initProvides(static_cast<unsigned>(d.provides.size())), d.provides);
  fill_texts(out.initRequires(static_cast<unsigned>(d.requires_.size())), d.requires_);
  fill_texts(out.initTags(static_cast<unsigned>(d.record.tags.size())), d.record.tags);
}

// The list must already have been initialised with summaries.size() elements, since a Cap'n Proto
// list cannot grow afterwards and the loop indexes it by position.
void fill_summaries(capnp::List<schema::ModuleSummary>::Builder list, const std::vector<ModuleSummary>& summaries) {
  for (unsigned i = 0; i < summaries.size(); ++i) {
    const auto& s = summaries[i];
    auto out = list[i];
    out.setId(text_of(s.id));
    out.setName(text_of(s.name));
    out.setVersion(text_of(s.version));
    out.setState(s.state);
    out.setRuntime(s.runtime);
    out.setNodeId(text_of(s.node_id));
    fill_texts(out.initProvides(static_cast<unsigned>(s.provides.size())), s.provides);
    fill_texts(out.initTags(static_cast<unsigned>(s.tags.size())), s.tags);
  }
}

// The id is taken as text so that each caller chooses its form: the get topic echoes the
// requester's own text, while the list topic passes the registry id's to_string(). checked_at is
// likewise the caller's reply time, not a time stored with the health status.
void fill_health(schema::HealthInfo::Builder out, const std::string& id_text, HealthState state,
                 std::uint64_t checked_at) {
  out.setModuleId(text_of(id_text));
  out.setStatus(static_cast<schema::HealthState>(state));
  out.setCheckedAt(checked_at);
  out.setMessage("");
}

// The one text of a request, with the request's own wrapper text around failures.
template <class S, class Get>
std::expected<std::string, std::string> request_text(const SysRequest& request, std::string_view struct_name,
                                                     std::string_view field, Get get) {
  // Only a failed read is wrapped, giving for example "Invalid HealthGetRequest: " followed by the
  // reader's reason. An empty text counts as a success here, so each caller tests for it and
  // answers with its own "Missing ..." error.
  auto text = read_request_text<S>(request.payload, struct_name, field, get);
  if (!text) return std::unexpected(fmt::format("Invalid {}: {}", struct_name, text.error()));
  return text;
}

}  // namespace

asio::awaitable<SysResult> handle_self_topic(const SysModule& module, const SysRequest& request,
                                             const SysRequestContext& context) {
  const std::string_view topic = request.topic;
  if (topic == "sys.self.info") {
    // The module looked up is the requester from the context, and the payload is not read, so a
    // module can ask only about itself here. A failed lookup and an absent record are both errors,
    // with different texts.
    auto record = co_await module.registry->get_module(context.identity);
    if (!record) co_return std::unexpected(fmt::format("Failed to get module: {}", record.error().to_string()));
    if (!*record) co_return std::unexpected(fmt::format("Module not found: {}", context.identity.to_string()));
    // The record is moved out of the lookup result, which must not be used after this call; the
    // identity is copied because the context is const.
    auto details = co_await module_details(module, context.identity, std::move(**record));
    if (!details) co_return std::unexpected(details.error());
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      fill_details(root.initSelfInfo(), module, *details);
    });
  }
  if (topic == "sys.self.node") {
    // Leadership is awaited before the reply is built, as the lambda cannot wait. Without a mesh
    // the node reports itself as a follower.
    const bool leader = module.mesh ? co_await module.mesh->is_leader() : false;
    const auto address = module.config->listen_addr.to_string();
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto node = root.initSelfNode();
      node.setNodeId(text_of(module.node_id));
      node.setAddress(text_of(address));
      node.setRole(leader ? schema::NodeRole::LEADER : schema::NodeRole::FOLLOWER);
      node.setNodeName(text_of(module.node_id));
    });
  }
  if (topic == "sys.self.capabilities") {
    auto caps = co_await module.registry->get_capabilities(context.identity);
    // Stays default-constructed when the lookup fails or finds nothing, so the reply then has
    // empty provides and requires lists instead of an error. The granted list comes from the
    // request context and does not depend on this lookup.
    core::registry::ModuleCapabilities record;
    if (caps && *caps) record = std::move(**caps);
    co_return build_reply(topic, [&](schema::SystemReply::Builder root) {
      auto out = root.initSelfCapabilities();
      fill_texts(out.initProvides(static_cast<unsigned>(record.provides.size())), record.provides);
      fill_texts(out.initRequires(static_cast<unsigned>(record.requires_.size())), record.requires_);
      fill_texts(out.initGranted(static_cast<unsigned>(context.permissions.size())), context.permissions);
      out.initReserved(0);
    });
  }
  co_return std::unexpected(fmt::format("Unknown self topic: {}", topic));
}

asio::awaitable<SysResult> handle_health_get(const SysModule& module, const SysRequest& request) {
  auto module_id = request_text<schema::HealthGetRequest>(request, "HealthGetRequest", "module_id",
                                                          [](auto r) { return r.getModuleId(); });
  if (!module_id) co_return std::unexpected(module_id.error());
  // Rejected before parsing, so the registry is never asked about an id made from an empty text.
  if (module_id->empty()) co_return std::unexpected(std::string("Missing module_id in request"));
  const auto id = core::parse_module_id(*module_id);
  auto record = co_await module.registry->get_module(id);
  // A failed lookup is answered like an unknown module, with found = false. The registry get topic
  // differs: there a failed lookup is an error and only an absent record gives found = false.
  if (!record || !*record) {
    co_return build_reply(request.topic, [](schema::SystemReply::Builder root) { root.initHealthGet().setFound(false); });
  }
  // Reads the registry directly instead of the shared health map, so this answer can be newer than
  // the one the list topic gives for the same module.
  auto health = co_await module.registry->get_health(id);
  if (!health) co_return std::unexpected(fmt::format("Failed to get health: {}", health.error().to_string()));
  const auto state = health_state(*health);
  const auto now = unix_now_secs(module);
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initHealthGet();
    out.setFound(true);
    fill_health(out.initHealth(), *module_id, state, now);
  });
}

asio::awaitable<SysResult> handle_health_list(const SysModule& module, const SysRequest& request) {
  auto listed = co_await module.registry->list_modules();
  if (!listed) co_return std::unexpected(fmt::format("Failed to list modules: {}", listed.error().to_string()));
  // The module list above is read fresh while this map may come from the cache. A module
  // registered since the last refresh can therefore be listed without an entry, and health_in then
  // reports it as healthy.
  auto health = co_await get_health_map(module);
  if (!health) co_return std::unexpected(health.error());
  const auto now = unix_now_secs(module);
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto list = root.initHealthList().initModules(static_cast<unsigned>(listed->size()));
    for (unsigned i = 0; i < listed->size(); ++i) {
      // The health map is keyed by id text, so the same to_string() form serves as both the lookup
      // key and the id in the reply.
      const auto text = (*listed)[i].to_string();
      fill_health(list[i], text, health_in(*health, text), now);
    }
  });
}

asio::awaitable<SysResult> handle_registry_get(const SysModule& module, const SysRequest& request) {
  auto module_id = request_text<schema::RegistryGetRequest>(request, "RegistryGetRequest", "module_id",
                                                            [](auto r) { return r.getModuleId(); });
  if (!module_id) co_return std::unexpected(module_id.error());
  if (module_id->empty()) co_return std::unexpected(std::string("Missing module_id in request"));
  auto id = core::parse_module_id(*module_id);
  auto record = co_await module.registry->get_module(id);
  if (!record) co_return std::unexpected(fmt::format("Failed to get module: {}", record.error().to_string()));
  if (!*record) {
    co_return build_reply(request.topic,
                          [](schema::SystemReply::Builder root) { root.initRegistryGet().setFound(false); });
  }
  // Both the id and the record are handed over here; the reply below takes its id from the
  // details, so it shows the parsed id's to_string() form and not the requester's text.
  auto details = co_await module_details(module, std::move(id), std::move(**record));
  if (!details) co_return std::unexpected(details.error());
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto out = root.initRegistryGet();
    out.setFound(true);
    fill_details(out.initModule(), module, *details);
  });
}

asio::awaitable<SysResult> handle_registry_list(const SysModule& module, const SysRequest& request) {
  auto summaries = co_await get_module_summaries(module);
  if (!summaries) co_return std::unexpected(summaries.error());
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    fill_summaries(root.initRegistryList().initModules(static_cast<unsigned>(summaries->size())), *summaries);
  });
}

asio::awaitable<SysResult> handle_registry_find(const SysModule& module, const SysRequest& request) {
  auto tag = request_text<schema::RegistryFindRequest>(request, "RegistryFindRequest", "tag",
                                                       [](auto r) { return r.getTag(); });
  if (!tag) co_return std::unexpected(tag.error());
  if (tag->empty()) co_return std::unexpected(std::string("Missing tag in request"));
  auto summaries = co_await get_module_summaries(module);
  if (!summaries) co_return std::unexpected(summaries.error());
  std::vector<ModuleSummary> kept;
  // The summaries are this call's own copy, returned by value, so moving matches out leaves the
  // cache intact. Tags must match exactly: "web" does not find a module tagged "webhook". The
  // order of the summaries is kept.
  for (auto& s : *summaries) {
    if (std::find(s.tags.begin(), s.tags.end(), *tag) != s.tags.end()) kept.push_back(std::move(s));
  }
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    fill_summaries(root.initRegistryFind().initModules(static_cast<unsigned>(kept.size())), kept);
  });
}

asio::awaitable<SysResult> handle_registry_providers(const SysModule& module, const SysRequest& request) {
  auto service = request_text<schema::RegistryProvidersRequest>(request, "RegistryProvidersRequest", "service",
                                                                [](auto r) { return r.getService(); });
  if (!service) co_return std::unexpected(service.error());
  if (service->empty()) co_return std::unexpected(std::string("Missing service in request"));
  auto providers = co_await module.registry->find_providers(*service);
  if (!providers) {
    co_return std::unexpected(fmt::format("Failed to find providers: {}", providers.error().to_string()));
  }
  // Each provider under the node the registry places it on, so a caller can tell where
  // it runs; one the registry has no placement for is answered as this node's.
  auto nodes = co_await module.registry->find_provider_nodes(*service);
  if (!nodes) co_return std::unexpected(fmt::format("Failed to find providers: {}", nodes.error().to_string()));
  std::map<core::ModuleId, std::string> placed;
  for (auto& p : *nodes) {
    // try_emplace keeps the first placement of a module: if the registry lists it on node a and
    // then on node b, the reply names a. Local placements take this node's own id, whatever
    // node_id the entry carries.
    placed.try_emplace(p.module_id, p.is_local ? module.node_id : std::move(p.node_id));
  }
  auto health = co_await get_health_map(module);
  if (!health) co_return std::unexpected(health.error());
  co_return build_reply(request.topic, [&](schema::SystemReply::Builder root) {
    auto list = root.initRegistryProviders().initProviders(static_cast<unsigned>(providers->size()));
    for (unsigned i = 0; i < providers->size(); ++i) {
      const auto text = (*providers)[i].to_string();
      const auto node = placed.find((*providers)[i]);
      list[i].setModuleId(text_of(text));
      // An empty node id counts as no placement. Both branches are existing strings, so text_of
      // refers to no temporary.
      list[i].setNodeId(text_of(node == placed.end() || node->second.empty() ? module.node_id : node->second));
      list[i].setHealth(static_cast<schema::HealthState>(health_in(*health, text)));
    }
  });
}

}  // namespace kyr::host::sys
