#include "core/mesh/raft/remembered_requests.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace kyr::core::testing {
namespace {

using mesh::RememberedRequests;
using Row = RememberedRequests::Row;

mesh::RequestId id_of(std::uint8_t n) {
  mesh::RequestId id{};
  id.fill(n);
  return id;
}

// Which of ids 1..max are remembered, and at which index.
std::map<std::uint8_t, std::uint64_t> seen(const RememberedRequests& r, std::uint8_t max) {
  std::map<std::uint8_t, std::uint64_t> out;
  for (int n = 1; n <= max; ++n) {
    const auto id = static_cast<std::uint8_t>(n);
    if (auto at = r.find(id_of(id))) out.emplace(id, *at);
  }
  return out;
}

// The last four entries, and 100 ms after an entry's time. Times need not rise
// with the index (a leader's clock behind): a row older than the bound goes
// wherever it stands.
TEST(RememberedRequests, ForgetsByIndexAndByTimeAtEachEntry) {
  struct Step {
    Row row;
    std::vector<std::uint64_t> forgotten;
  };
  const std::vector<Step> steps = {
      {{id_of(1), 1, 1000}, {}},
      {{id_of(2), 2, 920}, {}},
      {{id_of(3), 3, 1010}, {}},
      {{id_of(4), 4, 1025}, {2}},        // by time only, between rows that stay
      {{id_of(5), 5, 1030}, {1}},        // by index: four back
      {{id_of(6), 7, 1040}, {3}},        // entry 6 had no id
      {{id_of(7), 8, 5000}, {4, 5, 7}},  // 4 by index, the rest by time
  };
  RememberedRequests r(4, 100);
  std::map<std::uint64_t, mesh::RequestId> id_at;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.row.index);
    std::vector<std::uint64_t> forgotten;
    r.remember(s.row, forgotten);
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(forgotten, s.forgotten);
    EXPECT_EQ(r.find(s.row.id), s.row.index);
    id_at[s.row.index] = s.row.id;
    for (auto gone : forgotten) EXPECT_FALSE(r.find(id_at[gone])) << gone;
  }
  EXPECT_EQ(seen(r, 8), (std::map<std::uint8_t, std::uint64_t>{{7, 8}}));
  EXPECT_EQ(r.size(), 1u);
}

// An undo returns exactly to the mark, whatever was added and forgotten since: the
// rows kept behave from then on as if the undone ones had never come. A settled log
// undoes nothing.
TEST(RememberedRequests, UndoReturnsToTheMark) {
  std::mt19937 rng(7);
  RememberedRequests r(5, 50);
  RememberedRequests reference(5, 50);  // given only the rows that stay
  std::uint64_t index = 0;
  std::vector<std::uint64_t> forgotten;
  auto rows = [&](int count) {
    std::vector<Row> out;
    for (int i = 0; i < count; ++i) {
      ++index;
      out.push_back({id_of(static_cast<std::uint8_t>(index % 255 + 1)), index,
                     static_cast<std::int64_t>(index * 10) - static_cast<std::int64_t>(rng() % 40)});
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    const auto kept = rows(static_cast<int>(rng() % 4));
    for (const auto& row : kept) r.remember(row, forgotten);
    const auto mark = r.mark();
    const auto before = index;
    const auto maybe = rows(static_cast<int>(rng() % 8));
    for (const auto& row : maybe) r.remember(row, forgotten);
    const bool undo = rng() % 2 == 0;
    if (undo) {
      r.undo_to(mark);
      index = before;
    }
    r.settle();
    r.undo_to(0);
    for (const auto& row : kept) reference.remember(row, forgotten);
    if (!undo) {
      for (const auto& row : maybe) reference.remember(row, forgotten);
    }
    ASSERT_EQ(seen(r, 255), seen(reference, 255)) << "round " << round;
    ASSERT_EQ(r.size(), reference.size()) << "round " << round;
  }
}

// A second row at a taken index changes nothing and undoes nothing; forgetting by
// time still ends (the maps never disagree about a row's time).
TEST(RememberedRequests, ARowAtATakenIndexIsIgnored) {
  RememberedRequests r(100, 50);
  std::vector<std::uint64_t> forgotten;
  r.remember({id_of(1), 1, 1000}, forgotten);
  r.remember({id_of(2), 1, 10}, forgotten);
  EXPECT_EQ(r.mark(), 1u);
  EXPECT_EQ(seen(r, 3), (std::map<std::uint8_t, std::uint64_t>{{1, 1}}));
  r.remember({id_of(3), 2, 5000}, forgotten);
  EXPECT_EQ(forgotten, std::vector<std::uint64_t>{1});
  EXPECT_EQ(seen(r, 3), (std::map<std::uint8_t, std::uint64_t>{{3, 2}}));
}

TEST(RememberedRequests, ResetRefusesRowsALaterEntryWouldCollideWith) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"any order", {{id_of(2), 5, 1}, {id_of(1), 2, 9}}, true},
      {"an id twice", {{id_of(1), 2, 1}, {id_of(1), 3, 1}}, false},
      {"an index twice", {{id_of(1), 2, 1}, {id_of(2), 2, 1}}, false},
      {"past the last index", {{id_of(1), 11, 1}}, false},
      {"index zero", {{id_of(1), 0, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RememberedRequests r(5, 50);
    std::vector<std::uint64_t> forgotten;
    r.remember({id_of(9), 1, 1}, forgotten);
    auto done = r.reset(c.rows, 10);
    EXPECT_EQ(done.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(seen(r, 9), (std::map<std::uint8_t, std::uint64_t>{{1, 2}, {2, 5}}));
      EXPECT_EQ(r.mark(), 0u);
    } else {
      EXPECT_EQ(seen(r, 9), (std::map<std::uint8_t, std::uint64_t>{{9, 1}}));  // unchanged
    }
  }
}

}  // namespace
}  // namespace kyr::core::testing
