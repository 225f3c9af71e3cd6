#pragma once
// The reply to one applied command, and its stored form (kept with the request id
// so that a repeated submission gets the first reply back).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/types/codec_error.hpp"

namespace kyr::core::mesh {

struct CommandResponse {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  struct KvGetResult {
    std::optional<std::vector<std::uint8_t>> value;
    bool operator==(const KvGetResult&) const = default;
  };
  struct KvDeleteResult {
    bool existed = false;
    bool operator==(const KvDeleteResult&) const = default;
  };
  struct KvCompareAndSwapResult {
    bool swapped = false;
    bool operator==(const KvCompareAndSwapResult&) const = default;
  };
  struct KvBatchResult {
    std::uint64_t count = 0;
    bool operator==(const KvBatchResult&) const = default;
  };

  std::variant<Success, Error, KvGetResult, KvDeleteResult, KvCompareAndSwapResult, KvBatchResult> value;

  bool operator==(const CommandResponse&) const = default;
};

// Variant index, then its payload in the compact binary form.
std::vector<std::uint8_t> encode_command_response(const CommandResponse& response);
ResultOf<CommandResponse, CodecError> decode_command_response(std::span<const std::uint8_t> bytes);

}  // namespace kyr::core::mesh
