#pragma once
// Wing and Gong's search (with Lowe's cache of visited configurations) over the history
// of one key: puts, compare-and-swaps and reads. An operation whose outcome is unknown
// has no return: it may take effect at any point after its call, or never.
#include <algorithm>
#include <cstdint>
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
  std::vector<std::uint64_t> done((ops.size() + 63) / 64, 0);
  auto key_of = [&](int state) {
    std::string k(reinterpret_cast<const char*>(done.data()), done.size() * 8);
    k.append(reinterpret_cast<const char*>(&state), sizeof state);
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
      bool fits = false;
      int next = state;
      switch (op.kind) {
        case RegisterOp::Kind::Put:
          fits = true;
          next = op.value;
          break;
        case RegisterOp::Kind::Cas: {
          const bool matches = state == op.expected;
          // An unknown outcome may be either; a known one must agree.
          fits = !op.known || matches == op.swapped;
          if (matches && (op.swapped || !op.known)) next = op.value;
          break;
        }
        case RegisterOp::Kind::Read:
          fits = !op.known || state == op.value;
          break;
      }
      if (fits) {
        const std::size_t bit = at(cur).op;
        done[bit / 64] |= std::uint64_t{1} << (bit % 64);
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
        done[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
      }
      cur = at(cur).next;
      continue;
    }
    // A return reached (or the list's end): undo the latest choice.
    if (stack.empty()) return result;
    const auto f = stack.back();
    stack.pop_back();
    state = f.state_before;
    const std::size_t bit = at(f.call).op;
    done[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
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
