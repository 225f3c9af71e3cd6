/*
 * Reads a WebAssembly binary into a summary of its types, imports, exports and function bodies,
 * and rewrites memory limits to fit a page limit. Both jobs walk the list from read_sections with
 * a WasmReader bound to one section. The summary is built up section by section, and index checks
 * use what has been gathered so far, so a section must come after those it refers to. Inside,
 * failures are thrown as WasmReadError or Refused, and the two public entry points turn them into
 * error strings.
 */
#include "core/runtime/wasm/wasm_binary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/wasm/body_ranges.hpp"
#include "core/runtime/wasm/wasm_code.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

namespace {

// A truncated or malformed binary ends reading with this; the engine's own validation
// gives the precise reason when it compiles.
using Malformed = WasmReadError;

bool is_ref(std::uint8_t t) { return value_type_byte(t) == ValueTypeByte::Reference; }

// The cast is sound only because bytes that name no value type are rejected first.
ValType val_type(std::uint8_t b) {
  if (value_type_byte(b) == ValueTypeByte::Other) throw Malformed{};
  return static_cast<ValType>(b);
}

// Thrown for a well-formed module that uses a feature not supported here. Its reason reaches the
// caller unchanged, while an invalid module's reason gets a prefix from read_error_text.
struct Refused {
  std::string reason;
};

[[noreturn]] void refuse_reference_types() { throw Refused{"reference types support is disabled"}; }

// References are tested before val_type, which would accept them, so a type such as funcref in a
// signature or global is refused with the feature's name.
ValType plain_val_type(WasmReader& r) {
  const std::uint8_t b = r.byte();
  if (is_ref(b)) refuse_reference_types();
  return val_type(b);
}

// For a binary that can be decoded but breaks a validation rule, such as an index past the end of
// its index space.
[[noreturn]] void invalid(std::string reason) { throw WasmReadError{std::move(reason), WasmReadError::Kind::Invalid}; }

// The engine's own ceiling on a memory, which the clamp must not lift a module over.
constexpr std::uint64_t kMaxMemoryPages = 65536;

// Limits of a memory (in pages, at most `most`) or a table (in entries).
MemoryLimits read_limits(WasmReader& r, std::uint64_t most = UINT32_MAX) {
  // Bit 0 says that a maximum follows, bit 1 marks a shared memory and bit 2 64-bit limits. Flags
  // of 4 or more are therefore refused as memory64 before the threads bit is looked at: 6 reports
  // memory64, 3 reports threads.
  const std::uint8_t flags = r.byte();
  if (flags > 3) throw Refused{"memory64 support is disabled"};
  if (flags & 2) throw Refused{"threads support is disabled"};
  MemoryLimits l;
  l.min_pages = r.uleb();
  if (flags & 1) l.max_pages = r.uleb();
  // An absent maximum counts as 0 here and passes. With `most` at 65536, a minimum of 65536 is
  // accepted and 65537 is not.
  if (l.min_pages > most || l.max_pages.value_or(0) > most) invalid("memory size out of range");
  if (l.max_pages && *l.max_pages < l.min_pages) invalid("maximum size below the minimum");
  return l;
}

// Tables and memories share one encoding of limits, so for a table min_pages and max_pages hold
// numbers of entries.
TableLimits table_limits(const MemoryLimits& l) { return {l.min_pages, l.max_pages}; }

std::string read_error_text(const WasmReadError& e) {
  switch (e.kind) {
    case WasmReadError::Kind::Malformed:
      return "malformed WebAssembly binary";
    case WasmReadError::Kind::Refused:
      return e.reason;
    case WasmReadError::Kind::Invalid:
      return fmt::format("invalid WebAssembly module: {}", e.reason);
  }
  // Reached only if kind holds a value outside the enumerators.
  return e.reason;
}

}  // namespace

std::string_view val_type_name(ValType type) {
  switch (type) {
    case ValType::I32:
      return "i32";
    case ValType::I64:
      return "i64";
    case ValType::F32:
      return "f32";
    case ValType::F64:
      return "f64";
    case ValType::V128:
      return "v128";
    case ValType::FuncRef:
      return "ref(func)";
    case ValType::ExternRef:
      return "ref(extern)";
  }
  return "?";
}

// Two parameters give "(i32, i64)", an empty list gives "()".
std::string signature_text(const std::vector<ValType>& types) {
  std::string out = "(";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += val_type_name(types[i]);
  }
  out += ")";
  return out;
}

// Linear search; the first match wins. The pointer refers into `exports` and is invalid once that
// vector changes or the object is destroyed.
const WasmExport* WasmBinaryInfo::find_export(std::string_view name) const {
  for (const auto& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Reflects only what has been read so far, so it must be called after the sections that declare
// types, functions, globals, tables, memories and element segments.
CodeContext WasmBinaryInfo::code_context() const {
  return CodeContext{
      .types = static_cast<std::uint32_t>(types.size()),
      .functions = static_cast<std::uint32_t>(function_types.size()),
      .global_mutable = global_mutable,
      .tables = static_cast<std::uint32_t>(tables.size()),
      .memories = static_cast<std::uint32_t>(memories.size()),
      .data_count = data_count,
      .elem_segments = elem_segments,
  };
}

ResultOf<WasmBinaryInfo, std::string> read_wasm_binary(std::span<const std::uint8_t> bytes) {
  return read_wasm_binary(bytes, body_threads());
}

// Stops at the first problem found and returns its text, never a partly filled summary.
// most_threads is passed on to body_chunks, which splits the checking of function bodies.
ResultOf<WasmBinaryInfo, std::string> read_wasm_binary(std::span<const std::uint8_t> bytes, std::size_t most_threads) {
  try {
    WasmBinaryInfo info;
    // Stays unset without a data section, which the final comparison treats as zero segments.
    std::optional<std::uint32_t> data_segments;
    std::size_t bodies = 0;
    // function_types covers imported and defined functions together, so the bound is right only
    // once the import and function sections have been read.
    auto function_index = [&](WasmReader& r) {
      const auto idx = r.uleb();
      if (idx >= info.function_types.size()) invalid("function index out of range");
      return static_cast<std::uint32_t>(idx);
    };
    auto type_index = [&](WasmReader& r) {
      const auto idx = r.uleb();
      if (idx >= info.types.size()) invalid("type index out of range");
      return static_cast<std::uint32_t>(idx);
    };
    auto global_type = [&](WasmReader& r) {
      (void)plain_val_type(r);
      const std::uint8_t mut = r.byte();
      if (mut > 1) throw Malformed{};
      info.global_mutable.push_back(mut);
    };
    for (const WasmSection& s : read_sections(bytes)) {
      WasmReader r(bytes, s.body, s.end);
      switch (s.id) {
        case 1: {
          // Nothing is reserved from the declared count: an absurdly large one runs out of bytes
          // and ends in a read error, not in a huge allocation.
          for (auto n = r.uleb(); n > 0; --n) {
            if (r.byte() != 0x60) throw Malformed{};
            FuncType t;
            for (auto p = r.uleb(); p > 0; --p) t.params.push_back(plain_val_type(r));
            for (auto q = r.uleb(); q > 0; --q) t.results.push_back(plain_val_type(r));
            info.types.push_back(std::move(t));
          }
          break;
        }
        case 2: {
          for (auto n = r.uleb(); n > 0; --n) {
            WasmImport imp;
            imp.module = r.name();
            imp.name = r.name();
            const std::uint8_t kind = r.byte();
            switch (kind) {
              case 0: {
                const auto idx = type_index(r);
                imp.kind = ExternKind::Func;
                imp.type = info.types[idx];
                // Imported functions come first in the function index space. Appending here,
                // before the function section adds its entries, keeps function_types addressable
                // by function index.
                info.function_types.push_back(idx);
                ++info.imported_functions;
                break;
              }
              case 1: {
                if (r.byte() != 0x70) refuse_reference_types();
                info.tables.push_back(table_limits(read_limits(r)));
                // Checked after the push, so imported and defined tables count together: one
                // imported table plus one defined table is refused as well.
                if (info.tables.size() > 1) refuse_reference_types();
                imp.kind = ExternKind::Table;
                break;
              }
              case 2:
                imp.kind = ExternKind::Memory;
                info.memories.push_back(read_limits(r, kMaxMemoryPages));
                break;
              case 3:
                imp.kind = ExternKind::Global;
                global_type(r);
                ++info.imported_globals;
                break;
              default:
                throw Malformed{};
            }
            info.imports.push_back(std::move(imp));
          }
          break;
        }
        case 3:
          for (auto n = r.uleb(); n > 0; --n) info.function_types.push_back(type_index(r));
          break;
        case 4:
          for (auto n = r.uleb(); n > 0; --n) {
            if (r.byte() != 0x70) refuse_reference_types();
            info.tables.push_back(table_limits(read_limits(r)));
            if (info.tables.size() > 1) refuse_reference_types();
          }
          break;
        case 5:
          for (auto n = r.uleb(); n > 0; --n) info.memories.push_back(read_limits(r, kMaxMemoryPages));
          break;
        case 6:
          for (auto n = r.uleb(); n > 0; --n) {
            // An initialiser may read only the globals before its own.
            const auto visible = info.global_mutable.size();
            // Appends the global, which is why the size was taken before. With two imported
            // globals, the first defined one has index 2 and its initialiser may read 0 and 1.
            global_type(r);
            r.skip_const_expr(visible);
          }
          break;
        case 7:
          // One flag per function index, set for functions reachable other than by a direct call:
          // exports here, then the start function and element segments.
          info.entered_from_outside.assign(info.function_types.size(), 0);
          for (auto n = r.uleb(); n > 0; --n) {
            WasmExport e;
            e.name = r.name();
            const std::uint8_t kind = r.byte();
            if (kind > 3) throw Malformed{};
            e.kind = static_cast<ExternKind>(kind);
            const auto idx = r.uleb();
            switch (e.kind) {
              case ExternKind::Func:
                if (idx >= info.function_types.size()) invalid("function index out of range");
                e.type = info.types[info.function_types[idx]];
                info.entered_from_outside[idx] = 1;
                break;
              case ExternKind::Table:
                if (idx >= info.tables.size()) invalid("table index out of range");
                break;
              case ExternKind::Memory:
                if (idx >= info.memories.size()) invalid("memory index out of range");
                break;
              case ExternKind::Global:
                if (idx >= info.global_mutable.size()) invalid("global index out of range");
                break;
            }
            info.exports.push_back(std::move(e));
          }
          break;
        case 8: {
          // Keeps the flags set by the export section and creates the vector when there was none.
          // The same call in later sections does likewise.
          info.entered_from_outside.resize(info.function_types.size(), 0);
          const auto idx = function_index(r);
          const FuncType& t = info.types[info.function_types[idx]];
          if (!t.params.empty() || !t.results.empty()) invalid("start function must take and return nothing");
          info.entered_from_outside[idx] = 1;
          break;
        }
        case 9:
          info.entered_from_outside.resize(info.function_types.size(), 0);
          for (auto n = r.uleb(); n > 0; --n) {
            // Form 0 is active with an implied table 0, form 1 is passive with no table or offset,
            // and form 2 is active with an explicit table index. Forms 1 and 2 also carry an
            // element kind byte, which must be 0 for functions.
            const auto flags = r.uleb();
            // Only the forms of the core and bulk-memory formats: function indices into
            // table 0, active or passive.
            if (flags == 0) {
              if (info.tables.empty()) invalid("table index out of range");
              r.skip_const_expr(info.global_mutable.size());
            } else if (flags == 1) {
              if (r.byte() != 0x00) refuse_reference_types();
            } else if (flags == 2) {
              if (r.uleb() != 0) refuse_reference_types();
              if (info.tables.empty()) invalid("table index out of range");
              r.skip_const_expr(info.global_mutable.size());
              if (r.byte() != 0x00) refuse_reference_types();
            } else {
              refuse_reference_types();
            }
            // A function placed in a segment may be called through a table, so it is marked even
            // if the segment is passive.
            for (auto k = r.uleb(); k > 0; --k) info.entered_from_outside[function_index(r)] = 1;
            ++info.elem_segments;
          }
          break;
        case 12:
          // In the standard order this section precedes the code section despite its higher id, so
          // code_context already has the count when bodies are checked.
          info.data_count = static_cast<std::uint32_t>(r.uleb());
          break;
        case 10: {
          const auto defined = info.function_types.size() - info.imported_functions;
          // Imports have no body. With 5 functions of which 2 are imported, the section must hold
          // exactly 3 bodies.
          if (r.uleb() != defined) invalid("function and code section counts differ");
          info.entered_from_outside.resize(info.function_types.size(), 0);
          const CodeContext context = info.code_context();
          // The bodies' bounds first; a bound past the section still fails after the
          // bodies before it were checked, as in one pass.
          std::vector<std::span<const std::uint8_t>> spans;
          spans.reserve(defined);
          std::optional<WasmReadError> unbounded;
          try {
            for (std::size_t i = 0; i < defined; ++i) {
              const auto size = static_cast<std::size_t>(r.uleb());
              const std::size_t start = r.pos();
              r.skip(size);
              spans.push_back(bytes.subspan(start, size));
            }
          } catch (const WasmReadError& e) {
            // Held back, not reported at once. If the third body runs past the section, the first
            // two are still checked, and a refusal in one of them takes precedence over this
            // error.
            unbounded = e;
          }
          // Sized before the chunks run, so each chunk writes only its own elements and the vector
          // never reallocates under another.
          info.defined_bodies.resize(spans.size());
          run_chunks(body_chunks(spans, most_threads), [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
              // Body i belongs to function imported_functions + i: with 2 imports, body 0 takes
              // its type from function_types[2].
              const auto params = info.types[info.function_types[info.imported_functions + i]].params.size();
              auto summary = check_function_body(spans[i], context, static_cast<std::uint32_t>(params));
              if (!summary) throw Refused{summary.error().to_string()};
              info.defined_bodies[i] = *summary;
            }
          });
          if (unbounded) throw *unbounded;
          // Summed after run_chunks, so the chunks share no counter.
          for (const BodySummary& b : info.defined_bodies) info.memory_grow_sites += b.memory_grow_sites;
          bodies = defined;
          break;
        }
        case 11: {
          std::uint32_t count = 0;
          for (auto n = r.uleb(); n > 0; --n, ++count) {
            const auto flags = r.uleb();
            // Flags 0 and 2 are active segments, which need a memory and an offset expression; 2
            // also names the memory, and only index 0 is accepted. Flag 1 is passive and goes
            // straight to its bytes.
            if (flags == 0 || flags == 2) {
              if (flags == 2 && r.uleb() != 0) throw Refused{"multi-memory support is disabled"};
              if (info.memories.empty()) invalid("memory index out of range");
              r.skip_const_expr(info.global_mutable.size());
            } else if (flags != 1) {
              throw Malformed{};
            }
            r.skip(static_cast<std::size_t>(r.uleb()));
          }
          data_segments = count;
          break;
        }
        default:
          // Custom sections are not read here.
          if (s.id == 13) throw Refused{"exception handling support is disabled"};
          // Moves on to the next section and so bypasses the end check below, which would fail for
          // a section whose contents were not consumed.
          continue;
      }
      // A section read here must end exactly where its size says.
      if (!r.done()) throw Malformed{};
    }
    if (info.memories.size() > 1) return fail(std::string("multi-memory support is disabled"));
    // Repeats the count check for a module without a code section: bodies is then still 0, so any
    // defined function makes it fail.
    if (bodies != info.function_types.size() - info.imported_functions) {
      invalid("function and code section counts differ");
    }
    if (info.data_count && data_segments.value_or(0) != *info.data_count) {
      invalid("data count and data section differ");
    }
    // Gives the vector one entry per function even when none of the sections that size it was
    // present.
    info.entered_from_outside.resize(info.function_types.size(), 0);
    return info;
  } catch (const WasmReadError& e) {
    return fail(read_error_text(e));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

// Returns a copy in which each memory, imported or defined, has a maximum of at most limit_pages.
// Only the import and memory sections are re-encoded; the others are copied byte for byte.
ResultOf<std::vector<std::uint8_t>, std::string> clamp_memory_maximum(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t limit_pages) {
  auto write_limits = [&](std::vector<std::uint8_t>& out, WasmReader& r) -> std::optional<std::string> {
    const std::uint8_t flags = r.byte();
    if (flags > 3) throw Malformed{};
    const std::uint64_t min = r.uleb();
    std::optional<std::uint64_t> max;
    if (flags & 1) max = r.uleb();
    // Lowering the minimum would give the module less memory than it asks for, so this is an
    // error. With a limit of 100, a memory of minimum 1 gets maximum 100 if it had none or had
    // 500, and keeps a maximum of 50.
    if (min > limit_pages) {
      return fmt::format("memory minimum of {} pages exceeds the limit of {} pages", min, limit_pages);
    }
    // Sets the maximum bit, since a maximum is written in every case, and leaves the other flags
    // as they were.
    out.push_back(static_cast<std::uint8_t>(flags | 1));
    put_uleb(out, min);
    put_uleb(out, max ? std::min(*max, limit_pages) : limit_pages);
    return std::nullopt;
  };
  try {
    const std::vector<WasmSection> sections = read_sections(bytes);  // checks the header first
    std::vector<std::uint8_t> out;
    // Room for the memory's added maximum, so the copy is made once.
    out.reserve(bytes.size() + 64);
    // The magic number and version, which belong to no section.
    out.insert(out.end(), bytes.begin(), bytes.begin() + 8);
    for (const WasmSection& s : sections) {
      // Ids 2 and 5 are imports and memories. The copy from s.start takes in the section's own id
      // and size.
      if (s.id != 2 && s.id != 5) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(s.end));
        continue;
      }
      std::vector<std::uint8_t> body;
      WasmReader r(bytes, s.body, s.end);
      const auto n = r.uleb();
      put_uleb(body, n);
      for (auto i = n; i > 0; --i) {
        if (s.id == 5) {
          if (auto err = write_limits(body, r)) return fail(std::move(*err));
          continue;
        }
        // Marks where the entry begins, so both names and the kind byte can be copied as they are,
        // without encoding them again.
        const std::size_t entry = r.pos();
        (void)r.name();
        (void)r.name();
        const std::size_t kind_pos = r.pos();
        const std::uint8_t kind = r.byte();
        body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry),
                    bytes.begin() + static_cast<std::ptrdiff_t>(kind_pos) + 1);
        const std::size_t rest = r.pos();
        // Each case moves the reader past the rest of the entry, and the insert after the switch
        // copies the bytes it passed.
        switch (kind) {
          case 0:
            (void)r.uleb();
            break;
          case 1:
            (void)r.byte();
            (void)read_limits(r);
            break;
          case 2:
            if (auto err = write_limits(body, r)) return fail(std::move(*err));
            // write_limits has already written the new limits; falling out of the switch would
            // append the old ones too.
            continue;
          case 3:
            // A value type byte and a mutability byte.
            r.skip(2);
            break;
          default:
            throw Malformed{};
        }
        body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(rest),
                    bytes.begin() + static_cast<std::ptrdiff_t>(r.pos()));
      }
      if (!r.done()) throw Malformed{};
      out.push_back(s.id);
      // The size is encoded from the rebuilt body, because an added or changed maximum can alter
      // its length.
      put_uleb(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  } catch (const WasmReadError& e) {
    return fail(read_error_text(e));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

}  // namespace kyr::core::runtime::wasm
