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
constexpr std::uint8_t kFrameElse = 2;

struct Failure {
  CodeError error;
};

[[noreturn]] void malformed(std::string reason) { throw Failure{CodeError(CodeError::Kind::Malformed, std::move(reason))}; }
[[noreturn]] void refused(std::string_view reason) {
  throw Failure{CodeError(CodeError::Kind::Refused, std::string(reason))};
}


void memarg(WasmReader& c) {
  const auto align = c.uleb();
  // Bit 6 of the alignment announces a memory index.
  if (align & 0x40) refused(kMultiMemory);
  (void)c.uleb();
}

void memory_index_byte(WasmReader& c) {
  if (c.byte() != 0x00) refused(kMultiMemory);
}

void table_zero(WasmReader& c) {
  if (c.uleb() != 0) refused(kReferenceTypes);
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

void simd_immediates(WasmReader& c, std::uint32_t sub) {
  if (simd_reserved(sub)) malformed(fmt::format("unknown SIMD opcode {}", sub));
  if (sub <= 0x0B || sub == 0x5C || sub == 0x5D) {
    memarg(c);
  } else if (sub == 0x0C || sub == 0x0D) {
    c.skip(16);
  } else if (sub >= 0x15 && sub <= 0x22) {
    c.skip(1);
  } else if (sub >= 0x54 && sub <= 0x5B) {
    memarg(c);
    c.skip(1);
  }
}

void misc_immediates(WasmReader& c, std::uint32_t sub) {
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
      (void)c.uleb();
      memory_index_byte(c);
      return;
    case 9:   // data.drop
    case 13:  // elem.drop
      (void)c.uleb();
      return;
    case 10:  // memory.copy
      memory_index_byte(c);
      memory_index_byte(c);
      return;
    case 11:  // memory.fill
      memory_index_byte(c);
      return;
    case 12:  // table.init
      (void)c.uleb();
      table_zero(c);
      return;
    case 14:  // table.copy
      table_zero(c);
      table_zero(c);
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
      if (out.count > kMaxFunctionLocals) malformed("too many locals");
      switch (c.byte()) {
        case 0x7F:
        case 0x7E:
        case 0x7D:
        case 0x7C:
        case 0x7B:
          break;
        case 0x70:
        case 0x6F:
          refused(kReferenceTypes);
        default:
          malformed("invalid local type");
      }
    }
    out.groups = static_cast<std::uint32_t>(groups);
    out.end = pos_ = c.pos();
    control_.push_back(kFrameBlock);
    return out;
  } catch (const Failure& f) {
    return fail(f.error);
  } catch (const WasmReadError& e) {
    return fail(CodeError(CodeError::Kind::Malformed, e.reason));
  }
}

ResultOf<Instruction, CodeError> CodeDecoder::next() {
  try {
    if (finished_ || control_.empty()) malformed("instruction after the end of the function");
    WasmReader c(body_, pos_, body_.size());
    Instruction in;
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
        switch (first) {
          case 0x40:
          case 0x7F:
          case 0x7E:
          case 0x7D:
          case 0x7C:
          case 0x7B:
            break;
          case 0x70:
          case 0x6F:
            refused(kReferenceTypes);
          default: {
            // A type index, as a signed 33-bit integer.
            c.rewind_to(c.pos() - 1);
            const std::int64_t index = c.sleb(33);
            if (index < 0) malformed("invalid block type");
            if (static_cast<std::uint64_t>(index) >= type_count_) malformed("block type index out of range");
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
        if (control_.empty()) {
          finished_ = true;
          in.closes_function = true;
          if (c.pos() != body_.size()) malformed("bytes after the end of the function");
        }
        break;
      case 0x0C:
      case 0x0D:
        if (c.uleb() >= control_.size()) malformed("branch depth out of range");
        break;
      case 0x0E: {
        // Targets are read one by one: a huge count ends at the body's end, not in an allocation.
        for (auto n = c.uleb(); n > 0; --n) (void)c.uleb();
        (void)c.uleb();
        break;
      }
      case 0x10:  // call
        (void)c.uleb();
        break;
      case 0x11:  // call_indirect
        (void)c.uleb();
        table_zero(c);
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
      case 0x23:
      case 0x24:
        (void)c.uleb();
        break;
      case 0x3F:
      case 0x40:
        memory_index_byte(c);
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
        in.opcode = (opcode::kPrefixMisc << 24) | sub;
        misc_immediates(c, sub);
        break;
      }
      case 0xFD: {
        const auto sub = static_cast<std::uint32_t>(c.uleb());
        in.opcode = (opcode::kPrefixSimd << 24) | sub;
        simd_immediates(c, sub);
        break;
      }
      case 0xFE:
        refused("threads support is disabled");
      default:
        if (op >= 0x28 && op <= 0x3E) {
          memarg(c);
        } else if (op < 0x45 || op > 0xC4) {
          malformed(fmt::format("unknown opcode 0x{:02x}", op));
        }
        break;
    }
    in.end = pos_ = c.pos();
    if (!finished_ && pos_ >= body_.size()) malformed("unexpected end");
    return in;
  } catch (const Failure& f) {
    return fail(f.error);
  } catch (const WasmReadError& e) {
    return fail(CodeError(CodeError::Kind::Malformed, e.reason));
  }
}

ResultOf<BodySummary, CodeError> check_function_body(std::span<const std::uint8_t> body, std::uint32_t type_count) {
  CodeDecoder decoder(body, type_count);
  if (auto locals = decoder.read_locals(); !locals) return fail(locals.error());
  BodySummary summary;
  while (!decoder.finished()) {
    auto in = decoder.next();
    if (!in) return fail(in.error());
    if (in->opcode == opcode::kMemoryGrow) ++summary.memory_grow_sites;
  }
  return summary;
}

}  // namespace kyr::core::runtime::wasm
