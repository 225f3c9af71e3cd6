/*
 * Checks WebAssembly function bodies in one forward pass and picks out what later passes need.
 * Small helpers read immediates, test them against a CodeContext and throw a Failure on a bad one;
 * the public entry points turn that into a CodeError result. A CodeDecoder keeps the byte
 * position, the open blocks and the local count between calls, so read_locals has to run once
 * before instructions are decoded. After that, skip_plain passes over runs of simple instructions
 * and step decodes the next one in full. The pass ends at the `end` that closes the function,
 * which must be the body's last byte.
 */
#include "core/runtime/wasm/wasm_code.hpp"

#include <fmt/format.h>

#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

namespace {

constexpr std::string_view kReferenceTypes = "reference types support is disabled";
constexpr std::string_view kMultiMemory = "multi-memory support is disabled";

// Control entries of CodeDecoder::control_.
constexpr std::uint8_t kFrameBlock = 0;
constexpr std::uint8_t kFrameIf = 1;
// Kept apart from kFrameIf so that a second `else` in the same `if` is rejected.
constexpr std::uint8_t kFrameElse = 2;

// Internal exception. step catches neither this nor WasmReadError, so whatever calls it needs
// handlers for both, as rest_control_flow and check_function_body have.
struct Failure {
  CodeError error;
};

[[noreturn]] void malformed(std::string reason) { throw Failure{CodeError(CodeError::Kind::Malformed, std::move(reason))}; }
// Being [[noreturn]] lets a switch case end in this call without a `break` and still not run into
// the next label.
[[noreturn]] void refused(std::string_view reason) {
  throw Failure{CodeError(CodeError::Kind::Refused, std::string(reason))};
}
[[noreturn]] void invalid(std::string_view reason) {
  throw Failure{CodeError(CodeError::Kind::Invalid, std::string(reason))};
}

// Compares before narrowing, so an oversized index is refused rather than cut down to one that
// fits. A bound of 0 refuses every index.
std::uint32_t index_below(WasmReader& c, std::uint64_t bound, std::string_view what) {
  const auto index = c.uleb();
  if (index >= bound) invalid(what);
  return static_cast<std::uint32_t>(index);
}

void need_memory(const CodeContext& m) {
  if (m.memories == 0) invalid("memory index out of range");
}

void memarg(WasmReader& c, const CodeContext& m) {
  const auto align = c.uleb();
  // Bit 6 of the alignment announces a memory index.
  if (align & 0x40) refused(kMultiMemory);
  (void)c.uleb();
  // With no memory index in the encoding, the access means memory 0, which has to exist.
  need_memory(m);
}

void memory_index_byte(WasmReader& c, const CodeContext& m) {
  if (c.byte() != 0x00) refused(kMultiMemory);
  need_memory(m);
}

// A nonzero index is a refused feature even if the module has no table; only index 0 can then be
// invalid for lack of one.
void table_zero(WasmReader& c, const CodeContext& m) {
  if (c.uleb() != 0) refused(kReferenceTypes);
  if (m.tables == 0) invalid("table index out of range");
}

void data_index(WasmReader& c, const CodeContext& m) {
  // An absent count differs from a count of 0: the code section comes before the data section, so
  // without the count these indices could not be checked in one pass.
  if (!m.data_count) invalid("data count section required");
  (void)index_below(c, *m.data_count, "data segment index out of range");
}

void lane(WasmReader& c, std::uint8_t lanes) {
  if (c.byte() >= lanes) invalid("lane index out of range");
}

// SIMD sub-opcodes that are reserved (no instruction), within 0x00..0xFF.
bool simd_reserved(std::uint32_t sub) {
  switch (sub) {
    case 0x9A:
    case 0xA2:
    case 0xA5:
    case 0xA6:
    case 0xAF:
    case 0xB0:
    case 0xB2:
    case 0xB3:
    case 0xB4:
    case 0xBB:
    case 0xC2:
    case 0xC5:
    case 0xC6:
    case 0xCF:
    case 0xD0:
    case 0xD2:
    case 0xD3:
    case 0xD4:
    case 0xE2:
    case 0xEE:
      return true;
    default:
      return sub > 0xFF;
  }
}

// Lanes of the shape of extract_lane/replace_lane 0x15..0x22 and of the lane loads and
// stores 0x54..0x5B.
std::uint8_t lanes_of(std::uint32_t sub) {
  static constexpr std::uint8_t kLanes[] = {16, 16, 16, 8, 8, 8, 4, 4, 2, 2, 4, 4, 2, 2};
  if (sub >= 0x15 && sub <= 0x22) return kLanes[sub - 0x15];
  // The widths 8, 16, 32 and 64 bits repeat for loads, then stores. For 0x5A: (0x5A - 0x54) % 4 =
  // 2, and 16 >> 2 gives 4 lanes.
  return static_cast<std::uint8_t>(16 >> ((sub - 0x54) % 4));
}

void simd_immediates(WasmReader& c, std::uint32_t sub, const CodeContext& m) {
  // Comes first because the chain below treats a sub-opcode it doesn't list as having no
  // immediates; a reserved one would otherwise pass as a plain operator.
  if (simd_reserved(sub)) malformed(fmt::format("unknown SIMD opcode {}", sub));
  if (sub <= 0x0B || sub == 0x5C || sub == 0x5D) {
    memarg(c, m);
  } else if (sub == 0x0C) {
    c.skip(16);
  } else if (sub == 0x0D) {
    // A shuffle picks from two 16-byte vectors side by side, hence indices up to 31.
    for (int i = 0; i < 16; ++i) lane(c, 32);
  } else if (sub >= 0x15 && sub <= 0x22) {
    lane(c, lanes_of(sub));
  } else if (sub >= 0x54 && sub <= 0x5B) {
    memarg(c, m);
    lane(c, lanes_of(sub));
  }
}

void misc_immediates(WasmReader& c, std::uint32_t sub, const CodeContext& m) {
  switch (sub) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return;
    case 8:  // memory.init
      data_index(c, m);
      memory_index_byte(c, m);
      return;
    case 9:  // data.drop
      data_index(c, m);
      return;
    case 13:  // elem.drop
      (void)index_below(c, m.elem_segments, "element segment index out of range");
      return;
    case 10:  // memory.copy
      memory_index_byte(c, m);
      memory_index_byte(c, m);
      return;
    case 11:  // memory.fill
      memory_index_byte(c, m);
      return;
    case 12:  // table.init
      (void)index_below(c, m.elem_segments, "element segment index out of range");
      table_zero(c, m);
      return;
    case 14:  // table.copy
      table_zero(c, m);
      table_zero(c, m);
      return;
    case 15:
    case 16:
    case 17:
      refused(kReferenceTypes);
    default:
      malformed(fmt::format("unknown opcode 0xfc {}", sub));
  }
}

}  // namespace

std::string CodeError::to_string() const {
  switch (kind_) {
    case Kind::Malformed:
      return fmt::format("malformed function body: {}", reason_);
    case Kind::Invalid:
      return fmt::format("invalid function body: {}", reason_);
    case Kind::Refused:
      return reason_;
  }
  return reason_;
}

ResultOf<LocalDecls, CodeError> CodeDecoder::read_locals() {
  try {
    WasmReader c(body_, pos_, body_.size());
    LocalDecls out;
    const auto groups = c.uleb();
    out.first_group = c.pos();
    for (auto i = groups; i > 0; --i) {
      out.count += c.uleb();
      // Tested after each group, parameters included: with 2 parameters, 49998 declared locals
      // pass and one more fails. Groups only add to a sum, so a large count costs no memory.
      if (params_ + out.count > kMaxFunctionLocals) malformed("too many locals");
      switch (value_type_byte(c.byte())) {
        case ValueTypeByte::Plain:
          break;
        case ValueTypeByte::Reference:
          refused(kReferenceTypes);
        case ValueTypeByte::Other:
          malformed("invalid local type");
      }
    }
    out.groups = static_cast<std::uint32_t>(groups);
    out.end = pos_ = c.pos();
    locals_ = params_ + out.count;
    // The function body is itself a branch target, so it takes the bottom entry. step relies on
    // it: an empty control_ means there is nothing left to decode.
    control_.push_back(kFrameBlock);
    return out;
  } catch (const Failure& f) {
    return fail(f.error);
  } catch (const WasmReadError& e) {
    return fail(CodeError(CodeError::Kind::Malformed, e.reason));
  }
}

ResultOf<void, CodeError> CodeDecoder::rest_control_flow(std::vector<Instruction>& out) {
  try {
    // Most instructions are straight-line: listing only the others keeps the list, and the
    // passes over it, a fraction of the body's length.
    Instruction in;
    std::uint64_t weight = 0;
    while (!finished_) {
      // For `local.get 0`, `i32.const 1`, `i32.add`, `br_if 0` the branch gets weight 4, whether
      // skip_plain or step handled the first three. The closing `end` is always listed, so no
      // weight is left over. After a failure `out` keeps what was already appended.
      weight += skip_plain();
      step(in);
      ++weight;
      if (!is_control_flow(in.opcode)) continue;
      in.weight = weight;
      weight = 0;
      out.push_back(in);
    }
    return {};
  } catch (const Failure& f) {
    return fail(f.error);
  } catch (const WasmReadError& e) {
    return fail(CodeError(CodeError::Kind::Malformed, e.reason));
  }
}

void CodeDecoder::step(Instruction& in) {
  if (finished_ || control_.empty()) malformed("instruction after the end of the function");
  WasmReader c(body_, pos_, body_.size());
  in = Instruction{};
  in.start = pos_;
  const std::uint8_t op = c.byte();
  in.opcode = op;
  switch (op) {
    case 0x00:  // unreachable
    case 0x01:  // nop
    case 0x0F:  // return
    case 0x1A:  // drop
    case 0x1B:  // select
      break;
    case 0x02:
    case 0x03:
    case 0x04: {
      const std::uint8_t first = c.byte();
      // 0x40: no value.
      switch (first == 0x40 ? ValueTypeByte::Plain : value_type_byte(first)) {
        case ValueTypeByte::Plain:
          break;
        case ValueTypeByte::Reference:
          refused(kReferenceTypes);
        case ValueTypeByte::Other: {
          // A type index, as a signed 33-bit integer.
          c.rewind_to(c.pos() - 1);
          // Reads the byte again as part of the number. The sign bit keeps indices clear of the
          // one-byte types: index 64 is written 0xC0 0x00, since 0x40 alone means no value.
          const std::int64_t index = c.sleb(33);
          if (index < 0) malformed("invalid block type");
          if (static_cast<std::uint64_t>(index) >= context_.types) invalid("type index out of range");
          break;
        }
      }
      control_.push_back(op == 0x04 ? kFrameIf : kFrameBlock);
      break;
    }
    case 0x05:
      if (control_.size() < 2 || control_.back() != kFrameIf) malformed("else without if");
      control_.back() = kFrameElse;
      break;
    case 0x0B:
      control_.pop_back();
      // Popping the function's own entry ends the body; any other `end` just closes an inner
      // block.
      if (control_.empty()) {
        finished_ = true;
        in.closes_function = true;
        if (c.pos() != body_.size()) malformed("bytes after the end of the function");
      }
      break;
    case 0x0C:
    case 0x0D:
      // Inside two nested blocks control_ holds 3 entries, so depths 0 to 2 are valid and depth 2
      // leaves the function.
      in.index = index_below(c, control_.size(), "branch depth out of range");
      break;
    case 0x0E: {
      // Targets are read one by one: a huge count ends at the body's end, not in an allocation.
      for (auto n = c.uleb(); n > 0; --n) (void)index_below(c, control_.size(), "branch depth out of range");
      // Only the default is kept; for_each_br_table_target reads the others again from the
      // instruction's byte range.
      in.index = index_below(c, control_.size(), "branch depth out of range");
      break;
    }
    case 0x10:  // call
      in.index = index_below(c, context_.functions, "function index out of range");
      break;
    case 0x11:  // call_indirect
      in.index = index_below(c, context_.types, "type index out of range");
      table_zero(c, context_);
      break;
    case 0x12:
    case 0x13:
      refused("tail calls support is disabled");
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x18:
    case 0x19:
      refused("exception handling support is disabled");
    case 0x14:
    case 0x15:
    case 0x1C:
    case 0x25:
    case 0x26:
    case 0xD0:
    case 0xD1:
    case 0xD2:
      refused(kReferenceTypes);
    case 0x20:
    case 0x21:
    case 0x22:
      in.index = index_below(c, locals_, "local index out of range");
      break;
    case 0x23:
    case 0x24:
      in.index = index_below(c, context_.global_mutable.size(), "global index out of range");
      if (op == 0x24 && context_.global_mutable[in.index] == 0) invalid("global is immutable");
      break;
    case 0x3F:
    case 0x40:
      memory_index_byte(c, context_);
      break;
    case 0x41:
      (void)c.sleb(32);
      break;
    case 0x42:
      (void)c.sleb(64);
      break;
    case 0x43:
      c.skip(4);
      break;
    case 0x44:
      c.skip(8);
      break;
    case 0xFC: {
      const auto sub = static_cast<std::uint32_t>(c.uleb());
      // The prefix keeps sub-opcodes apart from one-byte opcodes: memory.copy becomes 0xFC00000A.
      // Sub-opcodes large enough to reach the prefix bits are rejected by the call below.
      in.opcode = (opcode::kPrefixMisc << 24) | sub;
      misc_immediates(c, sub, context_);
      break;
    }
    case 0xFD: {
      const auto sub = static_cast<std::uint32_t>(c.uleb());
      in.opcode = (opcode::kPrefixSimd << 24) | sub;
      simd_immediates(c, sub, context_);
      break;
    }
    case 0xFE:
      refused("threads support is disabled");
    default:
      if (op >= 0x28 && op <= 0x3E) {
        memarg(c, context_);
      } else if (op < 0x45 || op > 0xC4) {
        malformed(fmt::format("unknown opcode 0x{:02x}", op));
      }
      break;
  }
  in.end = pos_ = c.pos();
  // Only the closing `end` may use up the body, so a body cut off after a complete instruction
  // fails here.
  if (!finished_ && pos_ >= body_.size()) malformed("unexpected end");
}

std::uint64_t CodeDecoder::skip_plain() {
  // Most of a body; one call of step() each costs several times the check itself.
  const std::uint8_t* b = body_.data();
  const std::size_t size = body_.size();
  const std::size_t globals = context_.global_mutable.size();
  // A LEB128 of one or two bytes at `p` (which no check of 32 or 64 bits refuses): its
  // length, 0 for a longer one; and its value.
  auto short_leb = [b](std::size_t p) -> std::size_t { return b[p] < 0x80 ? 1 : (b[p + 1] < 0x80 ? 2 : 0); };
  // The bytes 0x85 0x01 have length 2 and give 5 | (1 << 7) = 133.
  auto value = [b](std::size_t p, std::size_t n) -> std::uint64_t {
    return n == 1 ? b[p] : (b[p] & 0x7Fu) | (std::uint64_t{b[p + 1]} << 7);
  };
  std::size_t pos = pos_;
  std::uint64_t skipped = 0;
  // Five bytes past the instruction's start stay in the body: every read here is inside
  // it, and no instruction here (five bytes at most) is the body's last.
  while (pos + 5 < size) {
    const std::uint8_t op = b[pos];
    std::size_t n = 0;
    if ((op >= 0x45 && op <= 0xC4) || op == 0x01 || op == 0x1A || op == 0x1B) {
      pos += 1;
    } else if (op >= 0x20 && op <= 0x22 && (n = short_leb(pos + 1)) != 0 && value(pos + 1, n) < locals_) {
      pos += 1 + n;
    } else if ((op == 0x23 || op == 0x24) && (n = short_leb(pos + 1)) != 0 && value(pos + 1, n) < globals &&
               (op == 0x23 || context_.global_mutable[value(pos + 1, n)] != 0)) {
      pos += 1 + n;
    } else if ((op == 0x41 || op == 0x42) && (n = short_leb(pos + 1)) != 0) {
      // Any constant is acceptable, so only its length matters.
      pos += 1 + n;
    } else if (op >= 0x28 && op <= 0x3E && b[pos + 1] < 0x40 && (n = short_leb(pos + 2)) != 0 &&
               context_.memories > 0) {
      // One-byte alignment without the memory-index flag.
      pos += 2 + n;
    } else {
      // Leaves `pos` on the opcode itself, so step decodes the instruction from its start and
      // reports any error, such as a write to an immutable global.
      break;
    }
    ++skipped;
  }
  pos_ = pos;
  return skipped;
}

ResultOf<BodySummary, CodeError> check_function_body(std::span<const std::uint8_t> body, const CodeContext& context,
                                                     std::uint32_t params) {
  CodeDecoder decoder(body, context, params);
  if (auto locals = decoder.read_locals(); !locals) return fail(locals.error());
  BodySummary summary;
  Instruction in;
  try {
    // Leaving this loop without an exception means the closing `end` was found exactly at the
    // body's end.
    while (!decoder.finished()) {
      (void)decoder.skip_plain();
      decoder.step(in);
      // skip_plain stops at `memory.grow` and at calls, so step sees each of them and none goes
      // uncounted. A SIMD sub-opcode 0x40 can't be mistaken for it, being 0xFD000040 here.
      if (in.opcode == opcode::kMemoryGrow) ++summary.memory_grow_sites;
      summary.calls = summary.calls || in.opcode == opcode::kCall || in.opcode == opcode::kCallIndirect;
    }
  } catch (const Failure& f) {
    return fail(f.error);
  } catch (const WasmReadError& e) {
    return fail(CodeError(CodeError::Kind::Malformed, e.reason));
  }
  return summary;
}

}  // namespace kyr::core::runtime::wasm
