// Registrations, lookups and unregistrations from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "registry_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

class ConcurrencyTest : public RegistryFixture {};

TEST_F(ConcurrencyTest, NoProviderIsLostOrDuplicated) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<int> lookup_failures{0};
  std::atomic<int> duplicate_answers{0};

  auto worker = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      const ModuleId id = mid("m" + std::to_string(t) + "_" + std::to_string(i));
      if (!block_on(runtime_, registry_->register_module(id, provides({"svc", "svc." + id.name}), meta_for(id)))) {
        lookup_failures.fetch_add(1);
      }
      // The module just registered must be visible to its own thread at once.
      auto own = block_on(runtime_, registry_->find_providers("svc." + id.name));
      if (!own || *own != std::vector<ModuleId>{id}) lookup_failures.fetch_add(1);
      auto all = block_on(runtime_, registry_->find_providers("svc"));
      if (!all) {
        lookup_failures.fetch_add(1);
      } else {
        std::set<ModuleId> unique(all->begin(), all->end());
        if (unique.size() != all->size()) duplicate_answers.fetch_add(1);
      }
      auto picked = block_on(runtime_, registry_->select_instance(MessageTarget::service("svc")));
      if (!picked || picked->size() != 1) lookup_failures.fetch_add(1);
      // Every other module goes again.
      if (i % 2 == 1 && !block_on(runtime_, registry_->unregister_module(id))) lookup_failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  EXPECT_EQ(lookup_failures.load(), 0);
  EXPECT_EQ(duplicate_answers.load(), 0);

  std::set<ModuleId> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; i += 2) expected.insert(mid("m" + std::to_string(t) + "_" + std::to_string(i)));
  }
  auto providers = run(registry_->find_providers("svc"));
  ASSERT_TRUE(providers.has_value());
  EXPECT_EQ(providers->size(), expected.size());
  EXPECT_EQ(std::set<ModuleId>(providers->begin(), providers->end()), expected);
  auto modules = run(registry_->list_modules());
  EXPECT_EQ(std::set<ModuleId>(modules->begin(), modules->end()), expected);
  auto health = run(registry_->list_health());
  EXPECT_EQ(health->size(), expected.size());
}

TEST_F(ConcurrencyTest, OnlyOneOfConcurrentDuplicateRegistrationsWins) {
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ModuleId id = mid("same", "1.0.0", "i" + std::to_string(t));
      if (block_on(runtime_, registry_->register_module(id, provides({"svc"}), meta_for(id)))) wins.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(run(registry_->find_providers("svc"))->size(), 1U);
  EXPECT_EQ(run(registry_->list_health())->size(), 1U);
}


TEST_F(ConcurrencyTest, HealthUpdatesRacingUnregistrationLeaveNoGhost) {
  // Each round: one thread updates health while another unregisters. Whatever the
  // interleaving, a module that is gone has no health entry.
  constexpr int kRounds = 300;
  int ghosts = 0;
  for (int r = 0; r < kRounds; ++r) {
    const ModuleId id = mid("racer" + std::to_string(r));
    ASSERT_TRUE(run(registry_->register_module(id, provides({"svc"}), meta_for(id))).has_value());
    std::thread updater([&] {
      for (int i = 0; i < 4; ++i) (void)block_on(runtime_, registry_->update_health(id, HealthStatus::healthy()));
    });
    std::thread remover([&] { (void)block_on(runtime_, registry_->unregister_module(id)); });
    updater.join();
    remover.join();
    if (run(registry_->list_health())->contains(id) || run(registry_->get_health(id)).has_value()) ++ghosts;
  }
  EXPECT_EQ(ghosts, 0);
}

TEST_F(ConcurrencyTest, OnlyOneOfConcurrentUnregistrationsSucceeds) {
  const ModuleId id = mid("once");
  ASSERT_TRUE(run(registry_->register_module(id, provides({"svc"}), meta_for(id))).has_value());
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (block_on(runtime_, registry_->unregister_module(id))) wins.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace kyr::core::registry::testing
