#include "core/runtime/wasm/fuel_instrumentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/runtime/wasm/body_ranges.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_code.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

namespace {

// No path is charged more: the counter, at most INT64_MAX, cannot wrap below zero.
constexpr std::uint64_t kMostCharge = std::uint64_t{1} << 62;
constexpr std::uint64_t kDead = UINT64_MAX;  // a point no path reaches
// Bytes of the longest LEB128 a section's size (below 2^35) takes.
constexpr std::size_t kRoomForSize = 5;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a == kDead ? kDead : std::min(a + b, kMostCharge); }
std::uint64_t merge(std::uint64_t a, std::uint64_t b) {
  if (a == kDead) return b;
  if (b == kDead) return a;
  return std::max(a, b);
}

struct CodeFailure {
  std::string text;
};

// Where one function is charged. A region is the function body or the body of a loop that
// is branched back to, each without the loops inside it; its charge is the longest path
// through it, in instructions, from its start to any way out of it (a branch back to its
// loop, out of the loop, a return, a trap, the end).
struct ChargePlan {
  std::uint64_t entry = 0;
  // Per `loop`, in order: the charge of one iteration, none for a loop nothing branches
  // back to (it runs once, like a block).
  std::vector<std::optional<std::uint64_t>> loops;
  bool calls = false;
  bool loop_charges = false;
};

// `call_cost(index)`: what a call to that function costs beyond the call itself.
template <class CallCost>
void plan_charges(std::span<const std::uint8_t> body, const std::vector<Instruction>& code, CallCost call_cost,
                  ChargePlan& plan) {
  plan.loops.clear();
  plan.calls = false;
  plan.loop_charges = false;
  // Which loops are branched back to.
  {
    std::vector<std::size_t> frames{SIZE_MAX};
    auto mark = [&](std::uint32_t depth) {
      if (const auto f = frames[frames.size() - 1 - depth]; f != SIZE_MAX && !plan.loops[f]) {
        plan.loops[f] = 0;
        plan.loop_charges = true;
      }
    };
    for (const Instruction& in : code) {
      switch (in.opcode) {
        case opcode::kBlock:
        case opcode::kIf:
          frames.push_back(SIZE_MAX);
          break;
        case opcode::kLoop:
          frames.push_back(plan.loops.size());
          plan.loops.emplace_back();
          break;
        case opcode::kEnd:
          frames.pop_back();
          break;
        case opcode::kBr:
        case opcode::kBrIf:
          mark(in.index);
          break;
        case opcode::kBrTable:
          for_each_br_table_target(body, in, mark);
          break;
        case opcode::kCall:
        case opcode::kCallIndirect:
          plan.calls = true;
          break;
        default:
          break;
      }
    }
  }

  // Longest paths. `dist` is the longest path from the region's start to the current
  // point; a branch lands after its block's `end`, not counting it.
  struct Region {
    std::uint64_t longest = 0;
    std::uint64_t at_child = kDead;  // `dist` where the loop inside it began
    std::size_t loop = SIZE_MAX;
  };
  enum class Kind : std::uint8_t { Block, If, Header };
  struct Frame {
    Kind kind;
    std::size_t region;
    std::uint64_t arrived = kDead;  // longest path branching to its label
    std::uint64_t at_if = kDead;
    bool has_else = false;
  };
  std::vector<Region> regions(1);
  std::vector<Frame> frames{{Kind::Block, 0}};
  std::uint64_t dist = 0;
  std::size_t loop = 0;
  auto leave = [&](std::uint64_t d) { regions.back().longest = merge(regions.back().longest, d); };
  auto branch = [&](std::uint32_t depth) {
    Frame& f = frames[frames.size() - 1 - depth];
    leave(dist);  // unless the label is in this region, this leaves it
    if (f.kind == Kind::Header || depth == frames.size() - 1) return;
    f.arrived = merge(f.arrived, f.region + 1 == regions.size() ? dist : regions[f.region].at_child);
  };
  for (const Instruction& in : code) {
    // The straight-line instructions before this one run on the same path.
    dist = add(dist, in.weight + (in.opcode == opcode::kCall ? call_cost(in.index) : 0));
    const std::size_t here = regions.size() - 1;
    switch (in.opcode) {
      case opcode::kBlock:
        frames.push_back({Kind::Block, here});
        break;
      case opcode::kIf:
        frames.push_back({Kind::If, here, kDead, dist});
        break;
      case opcode::kLoop:
        if (plan.loops[loop]) {
          leave(dist);
          regions.back().at_child = dist;
          regions.push_back({0, kDead, loop});
          frames.push_back({Kind::Header, here + 1});
          dist = dist == kDead ? kDead : 0;
        } else {
          frames.push_back({Kind::Block, here});
        }
        ++loop;
        break;
      case opcode::kElse: {
        Frame& f = frames.back();
        f.arrived = merge(f.arrived, dist);
        f.has_else = true;
        dist = f.at_if;
        break;
      }
      case opcode::kEnd: {
        if (in.closes_function) {
          leave(dist);
          break;
        }
        const Frame f = frames.back();
        frames.pop_back();
        if (f.kind == Kind::Header) {
          leave(dist);
          plan.loops[regions.back().loop] = regions.back().longest;
          regions.pop_back();
          // Past the loop only by falling out of it; its iterations were charged at its header.
          if (dist != kDead) dist = regions.back().at_child;
        } else {
          dist = merge(dist, f.arrived);
          if (f.kind == Kind::If && !f.has_else) dist = merge(dist, f.at_if);
        }
        break;
      }
      case opcode::kBr:
        if (dist != kDead) branch(in.index);
        dist = kDead;
        break;
      case opcode::kBrIf:
        if (dist != kDead) branch(in.index);
        break;
      case opcode::kBrTable:
        if (dist != kDead) for_each_br_table_target(body, in, branch);
        dist = kDead;
        break;
      case opcode::kReturn:
      case opcode::kUnreachable:
        leave(dist);
        dist = kDead;
        break;
      default:
        break;
    }
  }
  plan.entry = regions.front().longest;
}

void decode(std::span<const std::uint8_t> body, const CodeContext& context, std::uint32_t params,
            std::vector<Instruction>& out, LocalDecls& locals) {
  CodeDecoder decoder(body, context, params);
  auto decls = decoder.read_locals();
  if (!decls) throw CodeFailure{decls.error().to_string()};
  locals = *decls;
  out.clear();
  if (auto decoded = decoder.rest_control_flow(out); !decoded) throw CodeFailure{decoded.error().to_string()};
}

class BodyWriter {
 public:
  // `leaf_bounds`: one entry per defined function, kDead to start with; shared by the
  // writers of one module, each of which fills in only the functions it is given.
  BodyWriter(const GuestRewrite& rewrite, const WasmBinaryInfo& info, std::uint32_t fuel_global,
             std::uint32_t grow_global, std::vector<std::uint64_t>& leaf_bounds)
      : rewrite_(rewrite),
        info_(info),
        context_(info.code_context()),
        fuel_global_(fuel_global),
        grow_global_(grow_global),
        leaf_bounds_(leaf_bounds) {}

  // Leaves (no calls, no loops branched back to) that only the module's own calls enter
  // run uncharged: their callers pay their longest path with the call. For the defined
  // functions `begin` to `end`; with fuel only.
  void find_leaves(const std::vector<std::span<const std::uint8_t>>& bodies, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t index = info_.imported_functions + i;
      // A body with a call is no leaf: no need to decode it here.
      if (info_.entered_from_outside[index] || info_.defined_bodies[i].calls) continue;
      decode(bodies[i], context_, params_of(index), code_, locals_);
      plan_charges(bodies[i], code_, [](std::uint32_t) { return std::uint64_t{0}; }, plan_);
      if (!plan_.calls && !plan_.loop_charges) leaf_bounds_[i] = plan_.entry;
    }
  }

  // Appends the rewritten body of defined function `i`, without its size, to `out`.
  void write(std::size_t i, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
    const std::size_t index = info_.imported_functions + i;
    const std::uint32_t params = params_of(index);
    const bool log_growth = info_.defined_bodies[i].memory_grow_sites > 0 && rewrite_.growth_log;
    const bool metered = rewrite_.fuel && leaf_bounds_[i] == kDead;
    if (!log_growth && !metered) {
      // Nothing to add: the body as it was, past its local declarations' count.
      CodeDecoder decoder(body, context_, params);
      auto decls = decoder.read_locals();
      if (!decls) throw CodeFailure{decls.error().to_string()};
      put_uleb(out, decls->groups);
      out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(decls->first_group), body.end());
      return;
    }
    decode(body, context_, params, code_, locals_);
    if (metered) {
      plan_charges(body, code_, [this](std::uint32_t f) { return leaf_bound(f); }, plan_);
    }
    // A function with loops keeps the counter in a local, in a register, and stores it
    // back where another function or the host may read it.
    cached_ = metered && plan_.loop_charges;
    const std::uint64_t scratch = params + locals_.count;
    fuel_local_ = scratch + (log_growth ? 1 : 0);
    if (fuel_local_ + (cached_ ? 1 : 0) > kMaxFunctionLocals) {
      throw CodeFailure{"malformed function body: too many locals"};
    }

    put_uleb(out, locals_.groups + (log_growth ? 1 : 0) + (cached_ ? 1 : 0));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(locals_.first_group),
               body.begin() + static_cast<std::ptrdiff_t>(locals_.end));
    if (log_growth) out.insert(out.end(), {0x01, 0x7F});
    if (cached_) out.insert(out.end(), {0x01, 0x7E});

    if (metered) charge(out, plan_.entry, true);
    // Instructions are copied in runs: `copied` is where the body's bytes not yet in `out` begin.
    std::size_t copied = locals_.end;
    auto copy_to = [&](std::size_t to) {
      out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(copied),
                 body.begin() + static_cast<std::ptrdiff_t>(to));
      copied = to;
    };
    std::uint32_t open = 1;  // enclosing blocks, the function's own included
    std::size_t loop = 0;
    for (const Instruction& in : code_) {
      if (cached_) {
        const bool exits = (in.opcode == opcode::kReturn || in.closes_function) ||
                           ((in.opcode == opcode::kBr || in.opcode == opcode::kBrIf) && in.index == open - 1) ||
                           (in.opcode == opcode::kBrTable && targets_function(body, in, open));
        if (exits || calls_metered(in)) {
          copy_to(in.start);
          store_fuel(out);
        }
      }
      if (log_growth && in.opcode == opcode::kMemoryGrow) {
        copy_to(in.start);
        grow(out, scratch);
        copied = in.end;
      }
      switch (in.opcode) {
        case opcode::kBlock:
        case opcode::kIf:
          ++open;
          break;
        case opcode::kLoop:
          ++open;
          if (metered && plan_.loops[loop]) {
            copy_to(in.end);
            charge(out, *plan_.loops[loop], false);
          }
          ++loop;
          break;
        case opcode::kEnd:
          --open;
          break;
        default:
          if (cached_ && calls_metered(in)) {
            copy_to(in.end);
            load_fuel(out);
          }
          break;
      }
    }
    copy_to(body.size());
  }

 private:
  [[nodiscard]] std::uint32_t params_of(std::size_t function) const {
    return static_cast<std::uint32_t>(info_.types[info_.function_types[function]].params.size());
  }

  // Beyond the call itself: a leaf's longest path; other functions charge themselves.
  [[nodiscard]] std::uint64_t leaf_bound(std::uint32_t function) const {
    if (function < info_.imported_functions) return 0;
    const std::uint64_t bound = leaf_bounds_[function - info_.imported_functions];
    return bound == kDead ? 0 : bound;
  }

  // A call into code that reads or charges the counter: host functions do not.
  [[nodiscard]] bool calls_metered(const Instruction& in) const {
    if (in.opcode == opcode::kCallIndirect) return true;
    return in.opcode == opcode::kCall && in.index >= info_.imported_functions &&
           leaf_bounds_[in.index - info_.imported_functions] == kDead;
  }

  static bool targets_function(std::span<const std::uint8_t> body, const Instruction& in, std::uint32_t open) {
    bool out = false;
    for_each_br_table_target(body, in, [&](std::uint32_t depth) { out = out || depth == open - 1; });
    return out;
  }

  void store_fuel(std::vector<std::uint8_t>& out) const {
    out.push_back(0x20);  // local.get
    put_uleb(out, fuel_local_);
    out.push_back(0x24);  // global.set
    put_uleb(out, fuel_global_);
  }

  void load_fuel(std::vector<std::uint8_t>& out) const {
    out.push_back(0x23);  // global.get
    put_uleb(out, fuel_global_);
    out.push_back(0x21);  // local.set
    put_uleb(out, fuel_local_);
  }

  // Takes `count` off the counter and traps once it is below zero; at function entry
  // (`entry`) it starts from the global, elsewhere from the local.
  void charge(std::vector<std::uint8_t>& out, std::uint64_t count, bool entry) const {
    if (count == 0) return;
    if (entry || !cached_) {
      out.push_back(0x23);  // global.get
      put_uleb(out, fuel_global_);
    } else {
      out.push_back(0x20);  // local.get
      put_uleb(out, fuel_local_);
    }
    out.push_back(0x42);  // i64.const
    put_sleb(out, static_cast<std::int64_t>(count));
    out.push_back(0x7D);  // i64.sub
    if (cached_) {
      out.push_back(0x22);  // local.tee
      put_uleb(out, fuel_local_);
    } else {
      out.push_back(0x24);  // global.set
      put_uleb(out, fuel_global_);
      out.push_back(0x23);
      put_uleb(out, fuel_global_);
    }
    out.insert(out.end(), {0x42, 0x00,  // i64.const 0
                           0x53,        // i64.lt_s
                           0x04, 0x40});  // if
    // The host tells exhaustion from other traps by the counter below zero.
    if (cached_) store_fuel(out);
    out.insert(out.end(), {0x00,    // unreachable
                           0x0B});  // end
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
  const WasmBinaryInfo& info_;
  CodeContext context_;
  std::uint32_t fuel_global_;
  std::uint32_t grow_global_;
  // Per defined function: the longest path of a leaf its callers pay for, kDead otherwise.
  std::vector<std::uint64_t>& leaf_bounds_;
  // Of the function being written.
  std::vector<Instruction> code_;
  LocalDecls locals_;
  ChargePlan plan_;
  bool cached_ = false;
  std::uint64_t fuel_local_ = 0;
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
  // Only a module valid as given is rewritten: the added globals and locals must not give
  // a dangling index a meaning.
  auto read = read_wasm_binary(bytes);
  if (!read) return fail(std::move(read.error()));
  return instrument_guest(bytes, *read, rewrite);
}

ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const WasmBinaryInfo& info,
                                                                 const GuestRewrite& rewrite) {
  return instrument_guest(bytes, info, rewrite, body_threads());
}

ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const WasmBinaryInfo& info,
                                                                 const GuestRewrite& rewrite,
                                                                 std::size_t most_threads) {
  try {
    const std::vector<WasmSection> sections = read_sections(bytes);
    std::vector<std::string_view> added_exports;
    if (rewrite.fuel) added_exports.push_back(kFuelExport);
    if (rewrite.growth_log) added_exports.push_back(kGrowRefusedExport);
    for (auto name : added_exports) {
      if (info.find_export(name) != nullptr) {
        return fail(fmt::format("the module exports the name {}, which the host reserves", name));
      }
    }
    const auto first_new_global = static_cast<std::uint32_t>(info.global_mutable.size());
    const std::uint32_t defined_globals = first_new_global - info.imported_globals;
    const std::uint32_t fuel_global = first_new_global;
    const std::uint32_t grow_global = first_new_global + (rewrite.fuel ? 1 : 0);

    auto globals_section = [&](const WasmSection* existing) {
      std::vector<std::uint8_t> body;
      put_uleb(body, defined_globals + added_exports.size());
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
      put_uleb(body, info.exports.size() + added_exports.size());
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
        (void)r.uleb();  // the reader checked it against the function section
        std::vector<std::span<const std::uint8_t>> bodies(info.function_types.size() - info.imported_functions);
        for (auto& body : bodies) {
          const std::size_t size = r.uleb();
          const std::size_t start = r.pos();
          r.skip(size);
          body = bytes.subspan(start, size);
        }
        std::vector<std::uint64_t> leaf_bounds(bodies.size(), kDead);
        const BodyChunks chunks = body_chunks(bodies, most_threads);
        if (rewrite.fuel) {
          run_chunks(chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
            BodyWriter(rewrite, info, fuel_global, grow_global, leaf_bounds).find_leaves(bodies, begin, end);
          });
        }
        // Each chunk is written beside the others; the section's size, known once all are,
        // goes in front of them.
        std::vector<std::vector<std::uint8_t>> written(chunks.size());
        run_chunks(chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
          BodyWriter writer(rewrite, info, fuel_global, grow_global, leaf_bounds);
          std::vector<std::uint8_t>& to = written[chunk];
          std::size_t given = 0;
          for (std::size_t i = begin; i < end; ++i) given += bodies[i].size();
          to.reserve(given + given / 2);
          std::vector<std::uint8_t> body_out;
          for (std::size_t i = begin; i < end; ++i) {
            body_out.clear();
            writer.write(i, bodies[i], body_out);
            put_uleb(to, body_out.size());
            to.insert(to.end(), body_out.begin(), body_out.end());
          }
        });
        std::vector<std::uint8_t> count;
        put_uleb(count, bodies.size());
        std::size_t content = count.size();
        for (const auto& part : written) content += part.size();
        if (content >= (std::uint64_t{1} << (7 * kRoomForSize))) {
          return fail(std::string("the rewritten code section is too large"));
        }
        out.push_back(10);
        put_uleb(out, content);
        out.reserve(out.size() + content + (bytes.size() - s.end));
        out.insert(out.end(), count.begin(), count.end());
        for (const auto& part : written) out.insert(out.end(), part.begin(), part.end());
      } else {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(s.end));
      }
    }
    if (!added_exports.empty() && !globals_written) put_section(out, 6, globals_section(nullptr));
    if (!added_exports.empty() && !exports_written) put_section(out, 7, exports_section(nullptr));
    return out;
  } catch (const WasmReadError&) {
    return fail(std::string("malformed WebAssembly binary"));
  } catch (const CodeFailure& f) {
    return fail(f.text);
  }
}

}  // namespace kyr::core::runtime::wasm
