#include "core/validation/json_depth.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::validation {

namespace {

using Json = nlohmann::ordered_json;

bool non_empty_container(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// The depth of `root` by the rule above, walked with an explicit stack.
std::size_t measure(const Json& root) {
  if (!non_empty_container(root)) return 0;
  struct Frame {
    const Json* node;
    Json::const_iterator next;
    std::size_t level;  // the level of the node's members
    std::size_t best = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({&root, root.cbegin(), 1});
  std::size_t result = 0;
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.best > kMaxJsonDepth || top.next == top.node->cend()) {
      result = top.best;
      stack.pop_back();
      if (!stack.empty()) stack.back().best = std::max(stack.back().best, result);
      continue;
    }
    const Json& member = *top.next;
    ++top.next;
    if (non_empty_container(member)) {
      const auto level = top.level + 1;
      stack.push_back({&member, member.cbegin(), level});
    } else {
      top.best = std::max(top.best, top.level);
    }
  }
  return result;
}

}  // namespace

Result<void> check_json_depth(const Json& value) {
  const auto depth = measure(value);
  if (depth <= kMaxJsonDepth) return {};
  KYR_LOG_WARN("kyr_core::validation", "JSON depth exceeds limit", {{"depth", depth}, {"max_depth", kMaxJsonDepth}});
  return fail(CoreError::input_validation("json", fmt::format("nesting depth {} exceeds limit {}", depth, kMaxJsonDepth)));
}

}  // namespace kyr::core::validation
