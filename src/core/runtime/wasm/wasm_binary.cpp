#include "core/runtime/wasm/wasm_binary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/wasm/wasm_code.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

namespace {

// A truncated or malformed binary ends reading with this; the engine's own validation
// gives the precise reason when it compiles.
using Malformed = WasmReadError;

bool is_ref(std::uint8_t t) { return t == 0x70 || t == 0x6F; }

ValType val_type(std::uint8_t b) {
  switch (b) {
    case 0x7F:
    case 0x7E:
    case 0x7D:
    case 0x7C:
    case 0x7B:
    case 0x70:
    case 0x6F:
      return static_cast<ValType>(b);
    default:
      throw Malformed{};
  }
}

struct Refused {
  std::string reason;
};

[[noreturn]] void refuse_reference_types() { throw Refused{"reference types support is disabled"}; }

ValType plain_val_type(WasmReader& r) {
  const std::uint8_t b = r.byte();
  if (is_ref(b)) refuse_reference_types();
  return val_type(b);
}

MemoryLimits read_limits(WasmReader& r) {
  const std::uint8_t flags = r.byte();
  if (flags > 3) throw Refused{"memory64 support is disabled"};
  MemoryLimits l;
  l.min_pages = r.uleb();
  if (flags & 1) l.max_pages = r.uleb();
  return l;
}

TableLimits table_limits(const MemoryLimits& l) { return {l.min_pages, l.max_pages}; }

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

std::string signature_text(const std::vector<ValType>& types) {
  std::string out = "(";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += val_type_name(types[i]);
  }
  out += ")";
  return out;
}

const WasmExport* WasmBinaryInfo::find_export(std::string_view name) const {
  for (const auto& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

ResultOf<WasmBinaryInfo, std::string> read_wasm_binary(std::span<const std::uint8_t> bytes) {
  try {
    WasmBinaryInfo info;
    std::vector<FuncType> types;
    std::vector<std::uint32_t> func_types;  // type index of every function, imported first
    std::size_t tables = 0;
    for (const WasmSection& s : read_sections(bytes)) {
      WasmReader r(bytes, s.body, s.end);
      switch (s.id) {
        case 1: {
          for (auto n = r.uleb(); n > 0; --n) {
            if (r.byte() != 0x60) throw Malformed{};
            FuncType t;
            for (auto p = r.uleb(); p > 0; --p) t.params.push_back(plain_val_type(r));
            for (auto q = r.uleb(); q > 0; --q) t.results.push_back(plain_val_type(r));
            types.push_back(std::move(t));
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
                const auto idx = static_cast<std::uint32_t>(r.uleb());
                if (idx >= types.size()) throw Malformed{};
                imp.kind = ExternKind::Func;
                imp.type = types[idx];
                func_types.push_back(idx);
                break;
              }
              case 1: {
                if (r.byte() != 0x70) refuse_reference_types();
                info.tables.push_back(table_limits(read_limits(r)));
                if (++tables > 1) refuse_reference_types();
                imp.kind = ExternKind::Table;
                break;
              }
              case 2:
                imp.kind = ExternKind::Memory;
                info.memories.push_back(read_limits(r));
                break;
              case 3:
                imp.kind = ExternKind::Global;
                (void)plain_val_type(r);
                (void)r.byte();
                break;
              default:
                throw Malformed{};
            }
            info.imports.push_back(std::move(imp));
          }
          break;
        }
        case 3:
          for (auto n = r.uleb(); n > 0; --n) {
            const auto idx = static_cast<std::uint32_t>(r.uleb());
            if (idx >= types.size()) throw Malformed{};
            func_types.push_back(idx);
          }
          break;
        case 4:
          for (auto n = r.uleb(); n > 0; --n) {
            if (r.byte() != 0x70) refuse_reference_types();
            info.tables.push_back(table_limits(read_limits(r)));
            if (++tables > 1) refuse_reference_types();
          }
          break;
        case 5:
          for (auto n = r.uleb(); n > 0; --n) info.memories.push_back(read_limits(r));
          break;
        case 6:
          for (auto n = r.uleb(); n > 0; --n) {
            (void)plain_val_type(r);
            (void)r.byte();
            r.skip_const_expr();
          }
          break;
        case 7:
          for (auto n = r.uleb(); n > 0; --n) {
            WasmExport e;
            e.name = r.name();
            const std::uint8_t kind = r.byte();
            if (kind > 3) throw Malformed{};
            e.kind = static_cast<ExternKind>(kind);
            const auto idx = static_cast<std::uint32_t>(r.uleb());
            if (e.kind == ExternKind::Func) {
              if (idx >= func_types.size()) throw Malformed{};
              e.type = types[func_types[idx]];
            }
            info.exports.push_back(std::move(e));
          }
          break;
        case 9:
          for (auto n = r.uleb(); n > 0; --n) {
            const auto flags = r.uleb();
            // Only the forms of the core and bulk-memory formats: function indices into
            // table 0, active or passive.
            if (flags == 0) {
              r.skip_const_expr();
            } else if (flags == 1) {
              if (r.byte() != 0x00) refuse_reference_types();
            } else if (flags == 2) {
              if (r.uleb() != 0) refuse_reference_types();
              r.skip_const_expr();
              if (r.byte() != 0x00) refuse_reference_types();
            } else {
              refuse_reference_types();
            }
            for (auto k = r.uleb(); k > 0; --k) (void)r.uleb();
          }
          break;
        case 10:
          for (auto n = r.uleb(); n > 0; --n) {
            const auto size = static_cast<std::size_t>(r.uleb());
            const std::size_t start = r.pos();
            r.skip(size);
            auto summary = check_function_body(bytes.subspan(start, size), static_cast<std::uint32_t>(types.size()));
            if (!summary) throw Refused{summary.error().to_string()};
            info.memory_grow_sites += summary->memory_grow_sites;
          }
          break;
        default:
          // Custom, start, data and data-count sections are not read here.
          if (s.id == 13) throw Refused{"exception handling support is disabled"};
          continue;
      }
      // A section read here must end exactly where its size says.
      if (!r.done()) throw Malformed{};
    }
    if (info.memories.size() > 1) return fail(std::string("multi-memory support is disabled"));
    return info;
  } catch (const WasmReadError& e) {
    return fail(e.refused ? e.reason : std::string("malformed WebAssembly binary"));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

ResultOf<std::vector<std::uint8_t>, std::string> clamp_memory_maximum(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t limit_pages) {
  auto write_limits = [&](std::vector<std::uint8_t>& out, WasmReader& r) -> std::optional<std::string> {
    const std::uint8_t flags = r.byte();
    if (flags > 3) throw Malformed{};
    const std::uint64_t min = r.uleb();
    std::optional<std::uint64_t> max;
    if (flags & 1) max = r.uleb();
    if (min > limit_pages) {
      return fmt::format("memory minimum of {} pages exceeds the limit of {} pages", min, limit_pages);
    }
    out.push_back(static_cast<std::uint8_t>(flags | 1));
    put_uleb(out, min);
    put_uleb(out, max ? std::min(*max, limit_pages) : limit_pages);
    return std::nullopt;
  };
  try {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 8);
    for (const WasmSection& s : read_sections(bytes)) {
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
        const std::size_t entry = r.pos();
        (void)r.name();
        (void)r.name();
        const std::size_t kind_pos = r.pos();
        const std::uint8_t kind = r.byte();
        body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry),
                    bytes.begin() + static_cast<std::ptrdiff_t>(kind_pos) + 1);
        const std::size_t rest = r.pos();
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
            continue;
          case 3:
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
      put_uleb(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  } catch (const WasmReadError& e) {
    return fail(e.refused ? e.reason : std::string("malformed WebAssembly binary"));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

}  // namespace kyr::core::runtime::wasm
