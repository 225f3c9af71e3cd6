// libFuzzer target for what a follower sends the leader and what comes back: the
// forwarded proposal (binary and its registry-write text form) and both answers. No
// crash, no sanitizer report, and whatever reads writes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/mesh/raft/forwarded_proposal.hpp"
#include "core/mesh/registry/forwarded_submission.hpp"

namespace m = kyr::core::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto body = std::span(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (data[0] % 5) {
    case 0: {
      auto p = m::decode_forwarded_proposal(body);
      if (!p) return 0;
      auto again = m::encode_forwarded_proposal(*p);
      if (!again || !(m::decode_forwarded_proposal(*again).value() == *p)) std::abort();
      break;
    }
    case 1: {
      auto p = m::registry::decode_forwarded_submission(text);
      if (!p) return 0;
      auto again = m::registry::encode_forwarded_submission(*p);
      if (!again || !(m::registry::decode_forwarded_submission(*again).value() == *p)) std::abort();
      break;
    }
    case 2: {
      auto o = m::decode_forwarded_outcome(body);
      if (!o) return 0;
      if (!(m::decode_forwarded_outcome(m::encode_forwarded_outcome(*o)).value() == *o)) std::abort();
      break;
    }
    default: {
      auto r = m::registry::decode_submission_reply(data[0] % 5 == 3, text);
      if (!r) return 0;
      auto again = m::registry::encode_submission_reply(*r);
      auto back = m::registry::decode_submission_reply(again.success, again.error.value_or(""));
      if (!back || !(*back == *r)) std::abort();
      break;
    }
  }
  return 0;
}
