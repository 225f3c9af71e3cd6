// Three mesh nodes with the distributed registry take random registry commands from a
// seeded generator while leaders are stopped and restarted and nodes are cut off. Every
// link from one node to another has its own proxy, so a cut-off node is isolated both
// ways and stays so across commands: what it is asked meanwhile fails or stays open until
// the links heal, what the majority is asked succeeds. At the end the three views are
// equal, each equals a view rebuilt from that node's database, and every acknowledged
// registration is there exactly once.
//
// KYR_REGISTRY_PROPERTY_SEED repeats a run (the seed is printed); KYR_REGISTRY_PROPERTY_STEPS
// makes it longer (default 16 commands).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../mesh/cluster/mesh_node_fixture.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/mesh_registry_factory.hpp"
#include "support/register_module.hpp"

namespace kyr::core::mesh::node_test {
namespace {

using core::registry::DistributedRegistry;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// What the test knows of a module id after the commands it acknowledged.
enum class Known { Present, Absent, Unknown };

std::size_t module_lines(const std::string& view, const ModuleId& id) {
  std::istringstream in(view);
  std::string line;
  std::size_t n = 0;
  const std::string prefix = "module " + id.name + "@" + id.version + "/" + id.instance + " ";
  while (std::getline(in, line)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// Commands are built outside coroutine frames (g++ 12 and aggregates holding strings).
KyrCommand state_command(const ModuleId& id, std::string state) {
  return KyrCommand{KyrCommand::UpdateModuleState{id, std::move(state)}};
}
KyrCommand placement_command(const ModuleId& id, std::string from, std::string to, std::vector<std::string> nodes) {
  return KyrCommand{KyrCommand::ReplaceModulePlacement{id, std::move(from), std::move(to), std::move(nodes)}};
}

// One registry command of the run: 0 and 1 register, 2 removes, 3 submits `command` (a
// state change or a placement move). True when acknowledged.
boost::asio::awaitable<bool> perform(std::shared_ptr<DistributedRegistry> registry, std::size_t op, ModuleId id,
                                     std::vector<std::string> provides, std::optional<KyrCommand> command) {
  switch (op) {
    case 0:
    case 1: co_return (co_await test::register_module(*registry, std::move(id), std::move(provides), {})).has_value();
    case 2: co_return (co_await registry->unregister_module(std::move(id))).has_value();
    default: co_return (co_await registry->submit_command(std::move(*command))).has_value();
  }
}

class RegistryPropertyTest : public MeshNodeFixture {
 protected:
  void SetUp() override {
    MeshNodeFixture::SetUp();
    // The real factory; the test keeps each node's view to compare.
    registry_factory_ = [this, inner = core::registry::distributed_registry_factory()](std::shared_ptr<MeshNode> node)
        -> boost::asio::awaitable<ResultOf<MeshNodeRegistry, std::string>> {
      auto made = co_await inner(node);
      if (made) {
        std::lock_guard lock(views_mutex_);
        views_[node->id()] = made->view;
      }
      co_return made;
    };
  }

  std::shared_ptr<registry::RegistryState> view_of(const std::string& id) {
    std::lock_guard lock(views_mutex_);
    return views_[id];
  }
  std::string describe(const std::string& id) {
    auto view = view_of(id);
    return view ? run(registry::describe_registry_state(*view)) : std::string("(no view)");
  }
  std::shared_ptr<DistributedRegistry> registry_of(const std::string& id) {
    return std::dynamic_pointer_cast<DistributedRegistry>(members_[id].node->registry());
  }
  std::optional<std::string> agreed_leader(const std::vector<std::string>& among) {
    std::optional<std::string> first;
    for (const auto& id : among) {
      auto seen = leader_seen_by(id);
      if (!seen || std::find(among.begin(), among.end(), *seen) == among.end()) return std::nullopt;
      if (first && *first != *seen) return std::nullopt;
      first = seen;
    }
    return first;
  }

  // Each node dials each other through the proxy of that link; a forward waits 1 s.
  std::shared_ptr<MeshNode> make_linked_node(const std::string& id) {
    auto config = config_for(id);
    config.registry_forward_timeout_ms = 1000;
    // A join announces the joiner's own listener, which its peers would then dial past
    // the proxies; the bootstrap node adds the others without one.
    config.timings.first_join_after = std::chrono::hours(1);
    config.timings.join_every = std::chrono::hours(1);
    return make_node(id, std::move(config));
  }
  std::map<std::string, tcp::endpoint> links_from(const std::string& id) {
    std::map<std::string, tcp::endpoint> at;
    for (const auto& other : ids_) {
      if (other != id) at[other] = proxies_.link(id, other).endpoint();
    }
    return at;
  }
  std::vector<std::string> others_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& other : ids_) {
      if (other != id) out.push_back(other);
    }
    return out;
  }
  void start_linked_cluster() {
    for (const auto& from : ids_) {
      for (const auto& to : ids_) {
        if (from != to) proxies_.add_link(from, to, member(to).listen);
      }
    }
    std::vector<std::future<MeshResult<void>>> starts;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      starts.push_back(start_async(make_linked_node(ids_[i]), others_of(ids_[i]), links_from(ids_[i]), i == 0));
    }
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      auto started = starts[i].get();
      ASSERT_TRUE(started) << ids_[i] << ": " << started.error().to_string();
    }
  }
  bool restart(const std::string& id) {
    auto started = start_async(make_linked_node(id), others_of(id), links_from(id), false).get();
    EXPECT_TRUE(started) << id << ": " << started.error().to_string();
    return started.has_value();
  }
  // Whether every node still reaches every other through that link's proxy.
  bool all_links_proxied() {
    for (const auto& id : ids_) {
      auto transport = members_[id].node->capnp_transport();
      for (const auto& [other, at] : links_from(id)) {
        auto known = transport ? transport->lookup_peer_address(other) : TransportResult<Endpoint>(Endpoint{});
        if (!known || *known != at) {
          ADD_FAILURE() << id << " reaches " << other << " past its proxy";
          return false;
        }
      }
    }
    return true;
  }
  // A cut-off node refuses at once once it has known no leader for this long.
  bool refuses_writes(const std::string& id) {
    auto raft = members_[id].node->raft();
    return raft && raft->leaderless_for() >= 2 * raft->max_election_timeout();
  }

  const std::vector<std::string> ids_{"prop-a", "prop-b", "prop-c"};
  std::mutex views_mutex_;
  std::map<std::string, std::shared_ptr<registry::RegistryState>> views_;
};

TEST_F(RegistryPropertyTest, RandomCommandsWithFaultsLeaveEqualViewsAndKeepAcknowledgedWrites) {
  const std::uint64_t seed = env_number("KYR_REGISTRY_PROPERTY_SEED", std::random_device{}());
  const std::uint64_t steps = env_number("KYR_REGISTRY_PROPERTY_STEPS", 16);
  std::cout << "registry property: seed " << seed << " (KYR_REGISTRY_PROPERTY_SEED), " << steps << " steps"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  ASSERT_NO_FATAL_FAILURE(start_linked_cluster());
  ASSERT_TRUE(all_links_proxied());
  std::vector<ModuleId> pool;
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    for (const char* instance : {"i1", "i2"}) pool.push_back(ModuleId{name, "1.0.0", instance});
  }
  std::map<ModuleId, Known> known;
  for (const auto& id : pool) known[id] = Known::Absent;
  const std::vector<std::string> states = {"loading", "active", "failed", "stopping", "stopped", "quarantined"};

  std::set<std::string> down;  // stopped nodes
  int down_for = 0;             // commands since the stop
  std::optional<std::string> cut;  // the node cut off from the others
  int cut_for = 0;                 // commands it stays cut off for
  // At most one command through the cut-off node runs on while the next ones are issued;
  // nothing else touches its module until it has ended.
  struct Open {
    std::size_t op;
    ModuleId id;
    std::future<bool> outcome;
  };
  std::optional<Open> open;
  std::size_t acknowledged = 0;
  std::size_t kills = 0;
  std::size_t partitions = 0;
  std::size_t refused = 0;

  // What an ended command tells of its module.
  auto record = [&](std::size_t op, const ModuleId& id, bool ok) {
    if (op <= 1) {
      if (ok) {
        known[id] = Known::Present;
        ++acknowledged;
      } else if (known[id] != Known::Present) {
        known[id] = Known::Unknown;  // the entry may have committed before the failure
      }
    } else if (op == 2) {
      if (ok) {
        known[id] = Known::Absent;
      } else if (known[id] != Known::Absent) {
        known[id] = Known::Unknown;
      }
    }
  };
  auto heal = [&] {
    proxies_.isolate(*cut, false);
    if (open) {
      const bool ok = open->outcome.get();
      std::cerr << "healed: the command left open through " << *cut << (ok ? " was acknowledged" : " failed")
                << std::endl;
      record(open->op, open->id, ok);
      open.reset();
    }
    cut.reset();
  };

  for (std::uint64_t step = 0; step < steps; ++step) {
    // Faults between commands, one node at a time, so a majority is always up: a node
    // stopped and restarted on its database three commands later, or a node cut off both
    // ways for one to three commands.
    if (!down.empty() && ++down_for >= 3) {
      for (const auto& id : std::vector<std::string>(down.begin(), down.end())) {
        if (!restart(id)) return;
        down.erase(id);
      }
      ASSERT_TRUE(all_links_proxied());
    } else if (cut && --cut_for < 0) {
      heal();
    } else if (down.empty() && !cut && pick(4) == 0) {
      std::optional<std::string> leader;
      ASSERT_TRUE(test::eventually([&] { return (leader = agreed_leader(ids_)).has_value(); }));
      // The leader most often, any node sometimes.
      const std::string victim = pick(3) != 0 ? *leader : ids_[pick(ids_.size())];
      if (pick(2) == 0) {
        ASSERT_TRUE(run(shutdown_mesh_node(members_[victim].node)));
        down.insert(victim);
        down_for = 0;
        ++kills;
      } else {
        proxies_.isolate(victim, true);
        cut = victim;
        cut_for = static_cast<int>(pick(3));
        ++partitions;
      }
    }

    // A command through a node that is up.
    std::vector<std::string> usable;
    for (const auto& id : ids_) {
      if (!down.contains(id)) usable.push_back(id);
    }
    const std::string via = usable[pick(usable.size())];
    auto registry = registry_of(via);
    ASSERT_NE(registry, nullptr) << via;
    const std::size_t op = pick(4);
    std::vector<ModuleId> free;
    for (const auto& m : pool) {
      if (!open || open->id != m) free.push_back(m);
    }
    ModuleId id = free[pick(free.size())];
    if (op >= 2 && pick(4) != 0) {
      // Removals, state changes and moves mostly hit a registered module.
      std::vector<ModuleId> present;
      for (const auto& m : free) {
        if (known[m] == Known::Present) present.push_back(m);
      }
      if (!present.empty()) id = present[pick(present.size())];
    }
    std::optional<KyrCommand> command;
    if (op >= 3) {
      // State changes and placement moves leave presence alone. A move mostly takes
      // the module off a node it is placed on (as this node's view has it).
      std::string from = ids_[pick(3)];
      if (auto placed = view_of(via)->placements.get(id); placed && !placed->empty() && pick(4) != 0) {
        from = (*placed)[pick(placed->size())].node_id;
      }
      command = pick(2) == 0 ? state_command(id, states[pick(states.size())])
                             : placement_command(id, from, ids_[pick(3)], ids_);
    }
    std::vector<std::string> provides{"svc." + id.name};
    const bool isolated = cut && via == *cut;
    // Through the cut-off node: left running until the links heal, or asked once it
    // knows it is cut off, when it must refuse.
    const bool left_open = isolated && !open && pick(2) == 0;
    // One line per step, so that a run that stops shows where.
    std::cerr << "step " << step << " op " << op << " " << id.to_string() << " via " << via << " down "
              << down.size() << (cut ? " cut " + *cut : std::string()) << (left_open ? " (left open)" : "")
              << std::endl;
    if (left_open) {
      open = Open{op, id,
                  boost::asio::co_spawn(runtime_.executor(), perform(registry, op, id, provides, command),
                                        boost::asio::use_future)};
      continue;
    }
    if (isolated) {
      ASSERT_TRUE(test::eventually([&] { return refuses_writes(via); })) << via;
    } else if (cut) {
      // The majority's write is owed once the majority has its leader: until then (a split
      // vote under load) its nodes refuse at once, as a cut-off node does.
      const auto majority = others_of(*cut);
      ASSERT_TRUE(test::eventually([&] { return agreed_leader(majority).has_value(); }));
    }
    const bool ok = run(perform(registry, op, id, provides, command));
    if (isolated) {
      EXPECT_FALSE(ok) << "the cut-off node " << via << " acknowledged a write";
      ++refused;
    } else if (cut && op <= 1) {
      EXPECT_TRUE(ok) << "the majority's registration through " << via << " failed";
    }
    record(op, id, ok);
  }

  // Bring everyone back and let the views settle.
  if (cut) heal();
  for (const auto& id : std::vector<std::string>(down.begin(), down.end())) {
    if (!restart(id)) return;
  }
  std::string settled;
  const bool equal = test::eventually(
      [&] {
        settled = describe(ids_[0]);
        return describe(ids_[1]) == settled && describe(ids_[2]) == settled;
      },
      std::chrono::seconds(30));
  std::map<std::string, std::string> final_views;
  for (const auto& id : ids_) final_views[id] = describe(id);
  ASSERT_TRUE(equal) << ids_[0] << ":\n" << final_views[ids_[0]] << ids_[1] << ":\n" << final_views[ids_[1]]
                     << ids_[2] << ":\n" << final_views[ids_[2]];
  std::cout << "registry property: " << acknowledged << " acknowledged registrations, " << kills << " stops, "
            << partitions << " partitions, " << refused << " writes refused by a cut-off node" << std::endl;

  for (const auto& [module, state] : known) {
    const std::size_t copies = module_lines(settled, module);
    switch (state) {
      case Known::Present: EXPECT_EQ(copies, 1U) << module.to_string() << " was acknowledged"; break;
      case Known::Absent: EXPECT_EQ(copies, 0U) << module.to_string() << " was removed or never written"; break;
      case Known::Unknown: EXPECT_LE(copies, 1U) << module.to_string(); break;
    }
    for (const auto& id : ids_) {
      auto listed = run(members_[id].node->registry()->list_modules());
      ASSERT_TRUE(listed);
      EXPECT_EQ(static_cast<std::size_t>(std::count(listed->begin(), listed->end(), module)), copies)
          << id << " " << module.to_string();
    }
  }

  // Each node's database rebuilds the view that node held.
  for (const auto& id : ids_) ASSERT_TRUE(run(shutdown_mesh_node(members_[id].node)));
  for (const auto& id : ids_) {
    auto storage = run(SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), dir_.path() / ("mesh_" + id + ".db"),
                                                       key_of(7)));
    ASSERT_TRUE(storage) << storage.error().to_string();
    auto fresh = std::make_shared<registry::RegistryState>(id, registry::RegistryWatch::create(),
                                                           registry::ServiceDiscovery::create());
    auto rebuilt = run([](std::shared_ptr<registry::RegistryState> view,
                          std::shared_ptr<SqliteStorage> db) -> boost::asio::awaitable<std::string> {
      auto stats = co_await view->stats.write();
      auto ok = co_await registry::rebuild_registry_state(*view, *db, *stats);
      if (!ok) co_return "rebuild failed: " + ok.error().to_string();
      co_return co_await registry::describe_registry_state(*view);
    }(fresh, *storage));
    EXPECT_EQ(rebuilt, final_views[id]) << id;
  }
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
