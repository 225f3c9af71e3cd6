/*
 * Decodes and builds the byte-level pieces of a WebAssembly module. The reading side moves a
 * cursor forward and throws rather than pass its bound, and read_sections drives such a reader
 * over a whole module to turn it into section offsets. The writing side appends to the caller's
 * vector, so nested parts are built from the inside out.
 */
#include "core/runtime/wasm/wasm_encoding.hpp"

#include <algorithm>

namespace kyr::core::runtime::wasm {

std::uint64_t WasmReader::uleb_long(unsigned bits) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = byte();
    // With 32 bits, the fifth byte arrives at shift 28, where only its low 4 bits still fit.
    // Requiring b >> 4 to be zero also refuses a continuation bit, which ends the loop.
    if (shift + 7 > bits && (b >> (bits - shift)) != 0) throw WasmReadError{"integer too large"};
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
}

std::int64_t WasmReader::sleb_long(unsigned bits) {
  std::int64_t value = 0;
  unsigned shift = 0;
  std::uint8_t b = 0;
  do {
    if (shift >= 7 * ((bits + 6) / 7)) throw WasmReadError{"integer representation too long"};
    b = byte();
    value |= static_cast<std::int64_t>(static_cast<std::uint64_t>(b & 0x7F) << shift);
    shift += 7;
  } while (b & 0x80);
  // Bit 6 of the last byte fills everything above the bits read: FF 7E gives 16255 at shift 14,
  // and OR-ing in -16384 yields -129.
  if (shift < 64 && (b & 0x40)) value |= static_cast<std::int64_t>(~std::uint64_t{0} << shift);
  return value;
}

std::string_view WasmReader::name() {
  const auto len = static_cast<std::size_t>(uleb());
  if (len > end_ - pos_) throw WasmReadError{"unexpected end"};
  std::string_view s(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
  pos_ += len;
  return s;
}

void WasmReader::skip_const_expr(std::uint64_t globals) {
  for (;;) {
    switch (byte()) {
      case 0x0B:
        return;
      case 0x41:
        (void)sleb(32);
        break;
      case 0x42:
        (void)sleb(64);
        break;
      case 0x43:
        skip(4);
        break;
      case 0x44:
        skip(8);
        break;
      case 0x23:  // global.get
        if (uleb() >= globals) throw WasmReadError{"global index out of range", WasmReadError::Kind::Invalid};
        break;
      case 0xFD:  // v128.const
        if (uleb() != 12) throw WasmReadError{"invalid constant expression"};
        skip(16);
        break;
      case 0xD0:  // ref.null
      case 0xD2:  // ref.func
        throw WasmReadError{"reference types support is disabled", WasmReadError::Kind::Refused};
      default:
        throw WasmReadError{"invalid constant expression"};
    }
  }
}

int section_rank(std::uint8_t id) {
  // The order is not numeric: 13 goes between 5 and 6, and 12 before 10, so id 12 ranks 10 and id
  // 10 ranks 11.
  static constexpr std::uint8_t kOrder[] = {1, 2, 3, 4, 5, 13, 6, 7, 8, 9, 12, 10, 11};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i) {
    if (kOrder[i] == id) return i;
  }
  return -1;
}

std::vector<WasmSection> read_sections(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || !std::equal(std::begin(kWasmMagic), std::end(kWasmMagic), bytes.begin())) {
    throw WasmReadError{"not a WebAssembly module"};
  }
  std::vector<WasmSection> out;
  WasmReader r(bytes, 8, bytes.size());
  int last_rank = -1;
  while (!r.done()) {
    const std::size_t start = r.pos();
    const std::uint8_t id = r.byte();
    if (id != 0) {
      const int rank = section_rank(id);
      if (rank < 0) throw WasmReadError{"unknown section"};
      // Ranks must rise strictly, which refuses a repeated section too. Custom sections (id 0)
      // bypass this and may stand anywhere.
      if (rank <= last_rank) throw WasmReadError{"section out of order"};
      last_rank = rank;
    }
    const auto size = static_cast<std::size_t>(r.uleb());
    const std::size_t body = r.pos();
    // Throws when the declared size passes the end, so a recorded section lies within the bytes.
    r.skip(size);
    out.push_back({id, start, body, body + size});
  }
  return out;
}

void put_uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The body runs at least once, so zero still gives one byte. 300 becomes AC 02.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

void put_sleb(std::vector<std::uint8_t>& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    // Stops only when bit 6 agrees with the sign of what is left: 64 becomes C0 00, because a lone
    // 40 would read back as -64.
    if ((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0)) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  put_uleb(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
}

void put_section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& body) {
  out.push_back(id);
  put_uleb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace kyr::core::runtime::wasm
