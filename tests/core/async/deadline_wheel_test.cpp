#include "core/async/deadline_wheel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async_test_support.hpp"
#include "support/eventually.hpp"

namespace kyr::core {
namespace {

using namespace testing;

class DeadlineWheelTest : public RuntimeFixture {
 protected:
  // Records the order in which deadlines fire.
  struct Fired {
    std::mutex mutex;
    std::vector<int> order;
  };
  struct Target {
    Fired* fired;
    int id;
  };
  static void record(void* target) {
    auto* t = static_cast<Target*>(target);
    std::lock_guard lock(t->fired->mutex);
    t->fired->order.push_back(t->id);
  }
  std::vector<int> fired_order() {
    std::lock_guard lock(fired_.mutex);
    return fired_.order;
  }

  Fired fired_;
};

TEST_F(DeadlineWheelTest, DeadlinesFireInTheOrderOfTheirTimeNotOfTheirAdding) {
  auto wheel = DeadlineWheel::start(runtime_.executor());
  const auto now = DeadlineWheel::Clock::now();
  // Added late first, early last, in the middle from either end, and twice at one time
  // (those fire in the order added): each must find its place.
  const int offsets_ms[] = {200, 20, 40, 10, 190, 15, 40, 30, 195, 10};
  constexpr int kCount = std::size(offsets_ms);
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<std::unique_ptr<Deadline>> deadlines;
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) {
    targets.push_back(std::make_unique<Target>(Target{&fired_, offsets_ms[i] * 100 + i}));
    deadlines.push_back(std::make_unique<Deadline>());
    expected.push_back(offsets_ms[i] * 100 + i);
    ASSERT_TRUE(wheel->add(*deadlines.back(), now + std::chrono::milliseconds(offsets_ms[i]), &record,
                           targets.back().get()));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(wheel->pending(), static_cast<std::size_t>(kCount));
  ASSERT_TRUE(kyr::test::eventually([&] { return fired_order().size() == kCount; }));
  EXPECT_EQ(fired_order(), expected);
  EXPECT_EQ(wheel->pending(), 0U);
  // Fired deadlines cannot be taken back.
  for (auto& d : deadlines) EXPECT_FALSE(wheel->cancel(*d));
}

TEST_F(DeadlineWheelTest, ADeadlineTakenBackOrDestroyedNeverFires) {
  auto wheel = DeadlineWheel::start(runtime_.executor());
  const auto soon = DeadlineWheel::Clock::now() + std::chrono::milliseconds(20);
  Target kept{&fired_, 1};
  Target cancelled{&fired_, 2};
  Target dropped{&fired_, 3};
  Deadline keep;
  Deadline cancel;
  ASSERT_TRUE(wheel->add(keep, soon + std::chrono::milliseconds(10), &record, &kept));
  ASSERT_TRUE(wheel->add(cancel, soon, &record, &cancelled));
  {
    Deadline gone;
    ASSERT_TRUE(wheel->add(gone, soon, &record, &dropped));
  }
  EXPECT_TRUE(wheel->cancel(cancel));
  EXPECT_FALSE(wheel->cancel(cancel));
  EXPECT_EQ(wheel->pending(), 1U);
  ASSERT_TRUE(kyr::test::eventually([&] { return !fired_order().empty(); }));
  EXPECT_EQ(fired_order(), std::vector<int>{1});
}

}  // namespace
}  // namespace kyr::core
