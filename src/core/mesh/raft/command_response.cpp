/*
 * Stores a command's reply as the number of its variant alternative followed by that alternative's
 * fields, and rebuilds it. The writer takes the number from the order of the alternatives in
 * CommandResponse, while the reader spells out 0 to 5 by hand, so the two must change together.
 * Reordering the alternatives would make replies already stored read as another kind.
 */
#include "core/mesh/raft/command_response.hpp"

#include "core/types/binary_codec.hpp"

namespace kyr::core::mesh {

std::vector<std::uint8_t> encode_command_response(const CommandResponse& response) {
  ByteWriter w;
  w.put_varint(response.value.index());
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Success matches no branch, so its index is its whole form. A batch result with count 3
        // is index 5, then 3.
        if constexpr (std::is_same_v<T, CommandResponse::Error>) {
          const auto& t = r.text;
          w.put_byte_string(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
        } else if constexpr (std::is_same_v<T, CommandResponse::KvGetResult>) {
          // The presence byte keeps a missing value (0) apart from a present but empty one (1,
          // then an empty byte string).
          w.put_u8(r.value ? 1 : 0);
          if (r.value) w.put_byte_string(*r.value);
        } else if constexpr (std::is_same_v<T, CommandResponse::KvDeleteResult>) {
          w.put_bool(r.existed);
        } else if constexpr (std::is_same_v<T, CommandResponse::KvCompareAndSwapResult>) {
          w.put_bool(r.swapped);
        } else if constexpr (std::is_same_v<T, CommandResponse::KvBatchResult>) {
          w.put_varint(r.count);
        }
      },
      response.value);
  return std::move(w).take();
}

ResultOf<CommandResponse, CodecError> decode_command_response(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  auto index = r.get_varint_u32();
  if (!index) return fail(index.error());
  CommandResponse out;
  switch (*index) {
    case 0:
      out.value = CommandResponse::Success{};
      break;
    case 1: {
      auto raw = r.get_byte_string();
      if (!raw) return fail(raw.error());
      out.value = CommandResponse::Error{std::string(raw->begin(), raw->end())};
      break;
    }
    case 2: {
      auto tag = r.get_option_tag();
      if (!tag) return fail(tag.error());
      CommandResponse::KvGetResult get;
      if (*tag) {
        auto raw = r.get_byte_string();
        if (!raw) return fail(raw.error());
        get.value = std::move(*raw);
      }
      out.value = std::move(get);
      break;
    }
    case 3: {
      auto b = r.get_bool();
      if (!b) return fail(b.error());
      out.value = CommandResponse::KvDeleteResult{*b};
      break;
    }
    case 4: {
      auto b = r.get_bool();
      if (!b) return fail(b.error());
      out.value = CommandResponse::KvCompareAndSwapResult{*b};
      break;
    }
    case 5: {
      auto n = r.get_varint_u64();
      if (!n) return fail(n.error());
      out.value = CommandResponse::KvBatchResult{*n};
      break;
    }
    default:
      // 6 is the number of alternatives; it must grow with the variant and the cases above.
      return fail(CodecError::invalid_variant_index(*index, 6));
  }
  return out;
}

}  // namespace kyr::core::mesh
