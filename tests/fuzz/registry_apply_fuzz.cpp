// libFuzzer target for the registry view's apply: the input is read as a sequence of
// commands in their log form, each applied to two views of different nodes. Besides
// "no crash, no sanitizer report" it checks that both views end equal (the view is a
// function of the log) and that the paired maps agree with each other.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/mesh/registry/registry_state.hpp"
#include "core/types/binary_codec.hpp"
#include "core/types/log_entry_codec.hpp"

namespace {

namespace core = kyr::core;
namespace reg = kyr::core::mesh::registry;

constexpr std::size_t kMaxCommands = 64;

void require(bool condition) {
  if (!condition) std::abort();
}

// Every subscription sits in its pattern's set and nowhere else; every dependents
// entry is backed by the dependent's dependency list.
void check_pairs(reg::RegistryState& view) {
  view.subscriptions.for_each([&](const core::UuidBytes& id, const core::SubscriptionMetadata& m) {
    auto set = view.topic_subscriptions.get(m.topic_pattern);
    require(set && set->contains(id));
  });
  view.topic_subscriptions.for_each([&](const std::string& pattern, const std::set<core::UuidBytes>& ids) {
    require(!ids.empty());
    for (const auto& id : ids) {
      auto m = view.subscriptions.get(id);
      require(m && m->topic_pattern == pattern);
    }
  });
  view.dependents.for_each([&](const core::ModuleId& dep, const std::vector<core::ModuleId>& users) {
    require(!users.empty());
    for (const auto& u : users) {
      auto deps = view.dependencies.get(u);
      require(deps && std::find(deps->begin(), deps->end(), dep) != deps->end());
    }
  });
}

boost::asio::awaitable<void> run_case(std::vector<core::KyrCommand> commands) {
  auto a = std::make_shared<reg::RegistryState>("node-a", reg::RegistryWatch::create(), reg::ServiceDiscovery::create());
  auto b = std::make_shared<reg::RegistryState>("node-b", reg::RegistryWatch::create(), reg::ServiceDiscovery::create());
  std::uint64_t index = 0;
  for (auto& command : commands) {
    kyr::core::mesh::RegistryEvent event;
    event.command = std::move(command);
    event.index = ++index;
    event.proposed_at_ms = static_cast<std::int64_t>(index) * 1000;
    for (auto* view : {a.get(), b.get()}) {
      auto stats = co_await view->stats.write();
      (void)co_await reg::apply_registry_change(*view, event, *stats);
      require(stats->module_count == view->modules.size());
    }
  }
  check_pairs(*a);
  auto left = co_await reg::describe_registry_state(*a);
  auto right = co_await reg::describe_registry_state(*b);
  require(left == right);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::ByteReader in(std::span(data, size));
  std::vector<core::KyrCommand> commands;
  while (in.remaining() > 0 && commands.size() < kMaxCommands) {
    auto command = core::decode_command(in);
    if (!command) break;
    commands.push_back(std::move(*command));
  }
  if (commands.empty()) return 0;
  boost::asio::io_context io;
  bool done = false;
  auto work = [](std::vector<core::KyrCommand> c, bool* flag) -> boost::asio::awaitable<void> {
    co_await run_case(std::move(c));
    *flag = true;
  };
  boost::asio::co_spawn(io, work(std::move(commands), &done), boost::asio::detached);
  io.run();
  require(done);
  return 0;
}
