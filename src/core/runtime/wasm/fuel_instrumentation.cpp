#include "core/runtime/wasm/fuel_instrumentation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/wasm/wasm_code.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

namespace {

using Malformed = WasmReadError;

void skip_limits(WasmReader& r) {
  const std::uint8_t flags = r.byte();
  (void)r.uleb();
  if (flags & 1) (void)r.uleb();
}

// What the code rewrite needs to know of the module.
struct ModuleShape {
  std::vector<std::uint32_t> param_counts;   // per type
  std::vector<std::uint32_t> function_types;  // per defined function
  std::uint32_t imported_functions = 0;
  std::uint32_t imported_globals = 0;
  std::uint32_t defined_globals = 0;
  std::vector<std::string_view> export_names;
};

ModuleShape read_shape(std::span<const std::uint8_t> bytes, const std::vector<WasmSection>& sections) {
  ModuleShape shape;
  for (const WasmSection& s : sections) {
    WasmReader r(bytes, s.body, s.end);
    switch (s.id) {
      case 1:
        for (auto n = r.uleb(); n > 0; --n) {
          if (r.byte() != 0x60) throw Malformed{};
          const auto params = r.uleb();
          r.skip(params);
          r.skip(r.uleb());
          shape.param_counts.push_back(params);
        }
        break;
      case 2:
        for (auto n = r.uleb(); n > 0; --n) {
          (void)r.name();
          (void)r.name();
          switch (r.byte()) {
            case 0:
              (void)r.uleb();
              ++shape.imported_functions;
              break;
            case 1:
              (void)r.byte();
              skip_limits(r);
              break;
            case 2:
              skip_limits(r);
              break;
            case 3:
              r.skip(2);
              ++shape.imported_globals;
              break;
            default:
              throw Malformed{};
          }
        }
        break;
      case 3:
        for (auto n = r.uleb(); n > 0; --n) {
          const auto type = r.uleb();
          if (type >= shape.param_counts.size()) throw Malformed{};
          shape.function_types.push_back(type);
        }
        break;
      case 6:
        shape.defined_globals = r.uleb();
        break;
      case 7:
        for (auto n = r.uleb(); n > 0; --n) {
          shape.export_names.push_back(r.name());
          (void)r.byte();
          (void)r.uleb();
        }
        break;
      default:
        break;
    }
  }
  return shape;
}

struct CodeFailure {
  std::string text;
};

bool is_charge_point(const Instruction& in) {
  if (in.closes_function) return false;
  switch (in.opcode) {
    case opcode::kLoop:
    case opcode::kIf:
    case opcode::kElse:
    case opcode::kEnd:
    case opcode::kBrIf:
    case opcode::kBrTable:
    case opcode::kCall:
    case opcode::kCallIndirect:
      return true;
    default:
      return false;
  }
}

bool ends_straight_line(std::uint32_t op) {
  return op == opcode::kBr || op == opcode::kBrTable || op == opcode::kReturn || op == opcode::kUnreachable;
}

class BodyWriter {
 public:
  BodyWriter(const GuestRewrite& rewrite, std::uint32_t fuel_global, std::uint32_t grow_global)
      : rewrite_(rewrite), fuel_global_(fuel_global), grow_global_(grow_global) {}

  // Appends the rewritten body, without its size, to `out`.
  void write(std::span<const std::uint8_t> body, std::uint32_t type_count, std::uint32_t params,
             std::vector<std::uint8_t>& out) {
    CodeDecoder decoder(body, type_count);
    auto locals = decoder.read_locals();
    if (!locals) throw CodeFailure{locals.error().to_string()};
    instructions_.clear();
    bool grows = false;
    while (!decoder.finished()) {
      auto in = decoder.next();
      if (!in) throw CodeFailure{in.error().to_string()};
      grows = grows || in->opcode == opcode::kMemoryGrow;
      instructions_.push_back(*in);
    }
    const bool log_growth = grows && rewrite_.growth_log;
    const std::uint64_t scratch = params + locals->count;
    if (log_growth && locals->count + 1 > kMaxFunctionLocals) throw CodeFailure{"malformed function body: too many locals"};

    put_uleb(out, locals->groups + (log_growth ? 1 : 0));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(locals->first_group),
               body.begin() + static_cast<std::ptrdiff_t>(locals->end));
    if (log_growth) {
      out.push_back(0x01);
      out.push_back(0x7F);
    }

    if (rewrite_.fuel) count_segments();
    std::size_t segment = 0;
    if (rewrite_.fuel) charge(out, counts_[segment], true);
    for (const Instruction& in : instructions_) {
      if (log_growth && in.opcode == opcode::kMemoryGrow) {
        grow(out, scratch);
      } else {
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(in.start),
                   body.begin() + static_cast<std::ptrdiff_t>(in.end));
      }
      if (rewrite_.fuel && is_charge_point(in)) charge(out, counts_[++segment], in.opcode == opcode::kLoop);
    }
  }

 private:
  // Instructions executed from each charge point to the next; code after an unconditional
  // branch is never reached from the point before it, so it is not counted.
  void count_segments() {
    counts_.assign(1, 0);
    bool dead = false;
    for (const Instruction& in : instructions_) {
      if (!dead) ++counts_.back();
      if (ends_straight_line(in.opcode)) dead = true;
      if (is_charge_point(in)) {
        counts_.push_back(0);
        dead = false;
      }
    }
  }

  void charge(std::vector<std::uint8_t>& out, std::uint64_t count, bool check) const {
    if (count == 0) return;
    out.push_back(0x23);  // global.get
    put_uleb(out, fuel_global_);
    out.push_back(0x42);  // i64.const
    put_sleb(out, static_cast<std::int64_t>(count));
    out.push_back(0x7D);  // i64.sub
    out.push_back(0x24);  // global.set
    put_uleb(out, fuel_global_);
    if (!check) return;
    out.push_back(0x23);
    put_uleb(out, fuel_global_);
    static constexpr std::uint8_t kTrapBelowZero[] = {0x42, 0x00,  // i64.const 0
                                                      0x53,        // i64.lt_s
                                                      0x04, 0x40,  // if
                                                      0x00,        // unreachable
                                                      0x0B};       // end
    out.insert(out.end(), std::begin(kTrapBelowZero), std::end(kTrapBelowZero));
  }

  // memory.grow with the delta kept in `scratch`: on failure (-1) the size asked for,
  // (pages now + delta) * 64 KiB, goes to the growth global. A successful growth's result
  // is the old size, pages now - delta.
  void grow(std::vector<std::uint8_t>& out, std::uint64_t scratch) const {
    out.push_back(0x21);  // local.set
    put_uleb(out, scratch);
    out.push_back(0x20);  // local.get
    put_uleb(out, scratch);
    static constexpr std::uint8_t kGrow[] = {0x40, 0x00,  // memory.grow
                                             0x41, 0x7F,  // i32.const -1
                                             0x46,        // i32.eq
                                             0x04, 0x7F,  // if (result i32)
                                             0x3F, 0x00,  // memory.size
                                             0xAD};       // i64.extend_i32_u
    out.insert(out.end(), std::begin(kGrow), std::end(kGrow));
    out.push_back(0x20);
    put_uleb(out, scratch);
    static constexpr std::uint8_t kAsked[] = {0xAD,              // i64.extend_i32_u
                                              0x7C,              // i64.add
                                              0x42, 0x80, 0x80, 0x04,  // i64.const 65536
                                              0x7E};             // i64.mul
    out.insert(out.end(), std::begin(kAsked), std::end(kAsked));
    out.push_back(0x24);  // global.set
    put_uleb(out, grow_global_);
    static constexpr std::uint8_t kFailed[] = {0x41, 0x7F,  // i32.const -1
                                               0x05,        // else
                                               0x3F, 0x00};  // memory.size
    out.insert(out.end(), std::begin(kFailed), std::end(kFailed));
    out.push_back(0x20);
    put_uleb(out, scratch);
    out.push_back(0x6B);  // i32.sub
    out.push_back(0x0B);  // end
  }

  const GuestRewrite& rewrite_;
  std::uint32_t fuel_global_;
  std::uint32_t grow_global_;
  std::vector<Instruction> instructions_;
  std::vector<std::uint32_t> counts_;
};

// A mutable i64 global starting at `value`.
void append_new_global(std::vector<std::uint8_t>& out, std::int64_t value) {
  out.insert(out.end(), {0x7E, 0x01, 0x42});
  put_sleb(out, value);
  out.push_back(0x0B);
}

}  // namespace

ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const GuestRewrite& rewrite) {
  try {
    const std::vector<WasmSection> sections = read_sections(bytes);
    const ModuleShape shape = read_shape(bytes, sections);
    std::vector<std::string_view> added_exports;
    if (rewrite.fuel) added_exports.push_back(kFuelExport);
    if (rewrite.growth_log) added_exports.push_back(kGrowRefusedExport);
    for (auto name : added_exports) {
      if (std::find(shape.export_names.begin(), shape.export_names.end(), name) != shape.export_names.end()) {
        return fail(fmt::format("the module exports the name {}, which the host reserves", name));
      }
    }
    const std::uint32_t first_new_global = shape.imported_globals + shape.defined_globals;
    const std::uint32_t fuel_global = first_new_global;
    const std::uint32_t grow_global = first_new_global + (rewrite.fuel ? 1 : 0);
    const auto type_count = static_cast<std::uint32_t>(shape.param_counts.size());

    auto globals_section = [&](const WasmSection* existing) {
      std::vector<std::uint8_t> body;
      put_uleb(body, shape.defined_globals + added_exports.size());
      if (existing) {
        WasmReader r(bytes, existing->body, existing->end);
        (void)r.uleb();
        body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.pos()),
                    bytes.begin() + static_cast<std::ptrdiff_t>(existing->end));
      }
      if (rewrite.fuel) append_new_global(body, rewrite.initial_fuel);
      if (rewrite.growth_log) append_new_global(body, 0);
      return body;
    };
    auto exports_section = [&](const WasmSection* existing) {
      std::vector<std::uint8_t> body;
      put_uleb(body, shape.export_names.size() + added_exports.size());
      if (existing) {
        WasmReader r(bytes, existing->body, existing->end);
        (void)r.uleb();
        body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.pos()),
                    bytes.begin() + static_cast<std::ptrdiff_t>(existing->end));
      }
      for (std::size_t i = 0; i < added_exports.size(); ++i) {
        put_name(body, added_exports[i]);
        body.push_back(0x03);
        put_uleb(body, first_new_global + i);
      }
      return body;
    };

    std::vector<std::uint8_t> out(std::begin(kWasmMagic), std::end(kWasmMagic));
    out.reserve(bytes.size() + bytes.size() / 2);
    bool globals_written = false;
    bool exports_written = false;
    const int global_rank = section_rank(6);
    const int export_rank = section_rank(7);
    BodyWriter writer(rewrite, fuel_global, grow_global);
    std::vector<std::uint8_t> code;
    for (const WasmSection& s : sections) {
      const int rank = section_rank(s.id);
      if (s.id == 0) {
        WasmReader r(bytes, s.body, s.end);
        if (r.name() == "name") {
          out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.start),
                     bytes.begin() + static_cast<std::ptrdiff_t>(s.end));
        }
        continue;
      }
      if (!added_exports.empty() && !globals_written && rank > global_rank) {
        put_section(out, 6, globals_section(nullptr));
        globals_written = true;
      }
      if (!added_exports.empty() && !exports_written && rank > export_rank) {
        put_section(out, 7, exports_section(nullptr));
        exports_written = true;
      }
      if (s.id == 6 && !added_exports.empty()) {
        put_section(out, 6, globals_section(&s));
        globals_written = true;
      } else if (s.id == 7 && !added_exports.empty()) {
        put_section(out, 7, exports_section(&s));
        exports_written = true;
      } else if (s.id == 10) {
        WasmReader r(bytes, s.body, s.end);
        const auto count = r.uleb();
        if (count != shape.function_types.size()) throw Malformed{};
        code.clear();
        put_uleb(code, count);
        std::vector<std::uint8_t> body_out;
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::size_t size = r.uleb();
          const std::size_t start = r.pos();
          r.skip(size);
          body_out.clear();
          writer.write(bytes.subspan(start, size), type_count, shape.param_counts[shape.function_types[i]], body_out);
          put_uleb(code, body_out.size());
          code.insert(code.end(), body_out.begin(), body_out.end());
        }
        put_section(out, 10, code);
      } else {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(s.end));
      }
    }
    if (!added_exports.empty() && !globals_written) put_section(out, 6, globals_section(nullptr));
    if (!added_exports.empty() && !exports_written) put_section(out, 7, exports_section(nullptr));
    return out;
  } catch (const Malformed&) {
    return fail(std::string("malformed WebAssembly binary"));
  } catch (const CodeFailure& f) {
    return fail(f.text);
  }
}

}  // namespace kyr::core::runtime::wasm
