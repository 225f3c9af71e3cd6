#pragma once
// Wing and Gong's search (with Lowe's cache of visited configurations) over the history
// of one key: puts, compare-and-swaps and reads. An operation whose outcome is unknown
// has no return: it may take effect at any point after its call, or never.
//
// Unknown outcomes make the search exponential, so two exact reductions keep it small:
// - an unknown operation is only placed where it changes the value (placed as a no-op it
//   could as well be left out);
// - an unknown write whose value nothing ever reads (no read, no compare-and-swap expects
//   it) leaves the register at a value that matches nothing. Such writes with the same
//   precondition (any value for a put, the expected value for a compare-and-swap) are
//   interchangeable, so only the earliest called one not yet placed is tried.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kyr::test {

struct RegisterOp {
  enum class Kind { Put, Cas, Read };
  Kind kind = Kind::Put;
  // Values are small integers; -1 is "absent".
  int expected = -1;  // Cas
  int value = -1;     // Put, Cas: the new value; Read: the value seen
  bool swapped = false;  // Cas result
  bool known = true;     // false: no reply (outcome unknown)
  std::int64_t call = 0;
  std::int64_t ret = 0;  // ignored when !known
};

struct LinearizabilityResult {
  bool linearizable = false;
  bool gave_up = false;  // the search passed its step budget
  std::uint64_t steps = 0;
};

inline LinearizabilityResult check_register(const std::vector<RegisterOp>& ops, int initial = -1,
                                            std::uint64_t step_budget = 50'000'000) {
  struct Entry {
    bool is_call = true;
    std::size_t op = 0;
    std::int64_t time = 0;
    int prev = -1;
    int next = -1;
    int match = -1;  // call: its return entry (-1 when unknown)
  };
  // The value an unread write leaves: equal to no value anyone expects or reads.
  constexpr int kUnread = -2;
  std::vector<Entry> e;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    e.push_back({true, i, ops[i].call});
    if (ops[i].known) e.push_back({false, i, ops[i].ret});
  }
  // Calls before returns at the same instant: overlapping is the permissive reading.
  std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.is_call && !b.is_call;
  });
  std::vector<int> call_of(ops.size(), -1);
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i].is_call) call_of[e[i].op] = static_cast<int>(i);
  }
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (!e[i].is_call) e[static_cast<std::size_t>(call_of[e[i].op])].match = static_cast<int>(i);
  }
  // A doubly linked list with a head at index e.size().
  const int head = static_cast<int>(e.size());
  e.push_back({});
  for (int i = 0; i < head; ++i) {
    e[static_cast<std::size_t>(i)].prev = i == 0 ? head : i - 1;
    e[static_cast<std::size_t>(i)].next = i + 1 < head ? i + 1 : -1;
  }
  e[static_cast<std::size_t>(head)].next = head > 0 ? 0 : -1;

  // Unread unknown writes, grouped by precondition, each group in call order.
  std::vector<int> read_counts;  // by value (values are small)
  auto mark_read = [&](int v) {
    if (v < 0) return;
    if (static_cast<std::size_t>(v) >= read_counts.size()) read_counts.resize(static_cast<std::size_t>(v) + 1, 0);
    ++read_counts[static_cast<std::size_t>(v)];
  };
  for (const auto& op : ops) {
    if (op.kind == RegisterOp::Kind::Read && op.known) mark_read(op.value);
    if (op.kind == RegisterOp::Kind::Cas) mark_read(op.expected);
  }
  auto is_read = [&](int v) {
    return v >= 0 && static_cast<std::size_t>(v) < read_counts.size() && read_counts[static_cast<std::size_t>(v)] > 0;
  };
  std::vector<int> group_of(ops.size(), -1);
  std::vector<std::vector<std::size_t>> groups;  // op indices in call order
  std::vector<std::optional<int>> group_expected;
  {
    std::map<std::optional<int>, int> by_precondition;
    for (int i = 0; i < head; ++i) {
      const auto& entry = e[static_cast<std::size_t>(i)];
      const auto& op = ops[entry.op];
      if (!entry.is_call || op.known || op.kind == RegisterOp::Kind::Read || is_read(op.value)) continue;
      const auto pre = op.kind == RegisterOp::Kind::Cas ? std::optional(op.expected) : std::nullopt;
      auto [it, fresh] = by_precondition.try_emplace(pre, static_cast<int>(groups.size()));
      if (fresh) {
        groups.emplace_back();
        group_expected.push_back(pre);
      }
      group_of[entry.op] = it->second;
      groups[static_cast<std::size_t>(it->second)].push_back(entry.op);
    }
  }
  std::vector<std::size_t> group_next(groups.size(), 0);  // members placed so far

  // Writes of each value not yet placed (by value + 1, so that "absent" has a slot). A
  // compare-and-swap group expecting a value that is not the register's and that nothing
  // left may write can never be placed again: what it used up no longer matters.
  std::vector<int> writers_left;
  auto writer_slot = [&](int v) -> int* {
    if (v < -1) return nullptr;
    const auto i = static_cast<std::size_t>(v + 1);
    if (i >= writers_left.size()) writers_left.resize(i + 1, 0);
    return &writers_left[i];
  };
  auto may_write = [&](std::size_t i) {
    const auto& op = ops[i];
    return group_of[i] < 0 && op.kind != RegisterOp::Kind::Read && (op.kind == RegisterOp::Kind::Put || !op.known || op.swapped);
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (may_write(i)) ++*writer_slot(ops[i].value);
  }
  auto group_dead = [&](std::size_t g, int state) {
    if (!group_expected[g]) return false;
    const int l = *group_expected[g];
    const auto i = static_cast<std::size_t>(l + 1);
    return state != l && (l < -1 || i >= writers_left.size() || writers_left[i] == 0);
  };

  auto at = [&](int i) -> Entry& { return e[static_cast<std::size_t>(i)]; };
  auto unlink = [&](int i) {
    at(at(i).prev).next = at(i).next;
    if (at(i).next >= 0) at(at(i).next).prev = at(i).prev;
  };
  auto relink = [&](int i) {
    at(at(i).prev).next = i;
    if (at(i).next >= 0) at(at(i).next).prev = i;
  };

  std::size_t returns_left = 0;
  for (const auto& op : ops) returns_left += op.known ? 1 : 0;
  std::vector<std::uint64_t> done((ops.size() + 63) / 64, 0);  // ungrouped operations only
  auto place = [&](std::size_t i, bool placed) {
    if (group_of[i] >= 0) {
      auto& n = group_next[static_cast<std::size_t>(group_of[i])];
      n = placed ? n + 1 : n - 1;
      return;
    }
    const auto mask = std::uint64_t{1} << (i % 64);
    done[i / 64] = placed ? done[i / 64] | mask : done[i / 64] & ~mask;
    if (may_write(i)) *writer_slot(ops[i].value) += placed ? -1 : 1;
  };
  auto key_of = [&](int state) {
    std::string k(reinterpret_cast<const char*>(done.data()), done.size() * 8);
    k.append(reinterpret_cast<const char*>(&state), sizeof state);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (group_next[g] == 0 || group_dead(g, state)) continue;
      const std::uint32_t pair[2] = {static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(group_next[g])};
      k.append(reinterpret_cast<const char*>(pair), sizeof pair);
    }
    return k;
  };
  std::unordered_set<std::string> seen;
  struct Frame {
    int call;
    int state_before;
  };
  std::vector<Frame> stack;
  int state = initial;
  LinearizabilityResult result;
  int cur = at(head).next;
  while (returns_left > 0) {
    if (++result.steps > step_budget) {
      result.gave_up = true;
      return result;
    }
    if (cur >= 0 && at(cur).is_call) {
      const auto& op = ops[at(cur).op];
      const int group = group_of[at(cur).op];
      const int written = group >= 0 ? kUnread : op.value;
      bool fits = false;
      int next = state;
      switch (op.kind) {
        case RegisterOp::Kind::Put:
          fits = true;
          next = written;
          break;
        case RegisterOp::Kind::Cas: {
          const bool matches = state == op.expected;
          // An unknown outcome may be either; a known one must agree.
          fits = !op.known || matches == op.swapped;
          if (matches && (op.swapped || !op.known)) next = written;
          break;
        }
        case RegisterOp::Kind::Read:
          fits = op.known && state == op.value;
          break;
      }
      if (!op.known && next == state) fits = false;
      if (group >= 0 && groups[static_cast<std::size_t>(group)][group_next[static_cast<std::size_t>(group)]] != at(cur).op) {
        fits = false;
      }
      if (fits) {
        place(at(cur).op, true);
        if (seen.insert(key_of(next)).second) {
          stack.push_back({cur, state});
          state = next;
          unlink(cur);
          if (at(cur).match >= 0) {
            unlink(at(cur).match);
            --returns_left;
          }
          cur = at(head).next;
          continue;
        }
        place(at(cur).op, false);
      }
      cur = at(cur).next;
      continue;
    }
    // A return reached (or the list's end): undo the latest choice.
    if (stack.empty()) return result;
    const auto f = stack.back();
    stack.pop_back();
    state = f.state_before;
    place(at(f.call).op, false);
    if (at(f.call).match >= 0) {
      relink(at(f.call).match);
      ++returns_left;
    }
    relink(f.call);
    cur = at(f.call).next;
  }
  result.linearizable = true;
  return result;
}

}  // namespace kyr::test
