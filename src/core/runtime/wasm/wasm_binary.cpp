#include "core/runtime/wasm/wasm_binary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/wasm/wasm_code.hpp"

namespace kyr::core::runtime::wasm {

namespace {

constexpr std::uint8_t kMagic[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};

// A truncated or malformed binary ends reading with this text; the engine's own
// validation gives the precise reason when it compiles.
struct Malformed {};

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end) : bytes_(bytes), pos_(pos), end_(end) {}

  [[nodiscard]] bool done() const { return pos_ >= end_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }

  std::uint8_t byte() {
    if (pos_ >= end_) throw Malformed{};
    return bytes_[pos_++];
  }
  std::uint64_t uleb(unsigned max_bits = 32) {
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
      const std::uint8_t b = byte();
      if (shift >= max_bits + 7) throw Malformed{};
      result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
      shift += 7;
    }
    return result;
  }
  void skip_sleb() {
    while (byte() & 0x80) {
    }
  }
  void skip(std::size_t n) {
    if (n > end_ - pos_) throw Malformed{};
    pos_ += n;
  }
  std::string name() {
    const auto len = static_cast<std::size_t>(uleb());
    if (len > end_ - pos_) throw Malformed{};
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
    pos_ += len;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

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

ValType plain_val_type(Reader& r) {
  const std::uint8_t b = r.byte();
  if (is_ref(b)) refuse_reference_types();
  return val_type(b);
}

MemoryLimits read_limits(Reader& r) {
  const std::uint8_t flags = r.byte();
  if (flags > 3) throw Refused{"memory64 support is disabled"};
  MemoryLimits l;
  l.min_pages = r.uleb();
  if (flags & 1) l.max_pages = r.uleb();
  return l;
}

void skip_const_expr(Reader& r) {
  for (;;) {
    const std::uint8_t op = r.byte();
    switch (op) {
      case 0x0B:
        return;
      case 0x41:
      case 0x42:
        r.skip_sleb();
        break;
      case 0x43:
        r.skip(4);
        break;
      case 0x44:
        r.skip(8);
        break;
      case 0x23:
        (void)r.uleb();
        break;
      case 0xFD:  // v128.const
        if (r.uleb() != 12) throw Malformed{};
        r.skip(16);
        break;
      case 0xD0:
      case 0xD2:
        refuse_reference_types();
      default:
        throw Malformed{};
    }
  }
}

struct Section {
  std::uint8_t id;
  std::size_t start;  // first byte of the section id
  std::size_t body;   // first byte of the contents
  std::size_t end;
};

std::vector<Section> sections(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) throw Malformed{};
  std::vector<Section> out;
  Reader r(bytes, 8, bytes.size());
  while (!r.done()) {
    const std::size_t start = r.pos();
    const std::uint8_t id = r.byte();
    const auto size = static_cast<std::size_t>(r.uleb());
    const std::size_t body = r.pos();
    r.skip(size);
    out.push_back({id, start, body, body + size});
  }
  return out;
}

void append_uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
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
    for (const Section& s : sections(bytes)) {
      Reader r(bytes, s.body, s.end);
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
                (void)read_limits(r);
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
            (void)read_limits(r);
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
            skip_const_expr(r);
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
              skip_const_expr(r);
            } else if (flags == 1) {
              if (r.byte() != 0x00) refuse_reference_types();
            } else if (flags == 2) {
              if (r.uleb() != 0) refuse_reference_types();
              skip_const_expr(r);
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
          break;
      }
    }
    if (info.memories.size() > 1) return fail(std::string("multi-memory support is disabled"));
    return info;
  } catch (const Malformed&) {
    return fail(std::string("malformed WebAssembly binary"));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

ResultOf<std::vector<std::uint8_t>, std::string> clamp_memory_maximum(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t limit_pages) {
  auto write_limits = [&](std::vector<std::uint8_t>& out, Reader& r) -> std::optional<std::string> {
    const std::uint8_t flags = r.byte();
    if (flags > 3) throw Malformed{};
    const std::uint64_t min = r.uleb();
    std::optional<std::uint64_t> max;
    if (flags & 1) max = r.uleb();
    if (min > limit_pages) {
      return fmt::format("memory minimum of {} pages exceeds the limit of {} pages", min, limit_pages);
    }
    out.push_back(static_cast<std::uint8_t>(flags | 1));
    append_uleb(out, min);
    append_uleb(out, max ? std::min(*max, limit_pages) : limit_pages);
    return std::nullopt;
  };
  try {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 8);
    for (const Section& s : sections(bytes)) {
      if (s.id != 2 && s.id != 5) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(s.end));
        continue;
      }
      std::vector<std::uint8_t> body;
      Reader r(bytes, s.body, s.end);
      const auto n = r.uleb();
      append_uleb(body, n);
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
      append_uleb(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  } catch (const Malformed&) {
    return fail(std::string("malformed WebAssembly binary"));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

}  // namespace kyr::core::runtime::wasm
