#include "core/types/module_id.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "core/formats/debug_format.hpp"

namespace kyr::core {

std::string ModuleId::to_string() const {
  std::string out;
  out.reserve(name.size() + version.size() + instance.size() + 2);
  out.append(name).append(1, '@').append(version).append(1, '/').append(instance);
  return out;
}

std::string ModuleId::debug_string() const {
  return fmt::format("ModuleId {{ name: {}, version: {}, instance: {} }}", debug_quote(name),
                     debug_quote(version), debug_quote(instance));
}

}  // namespace kyr::core

namespace {

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const auto product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The last n < 8 bytes as one word, every byte in it, without a call: two overlapping
// four-byte loads, or for fewer than four the first, middle and last byte.
std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | (static_cast<std::uint64_t>(high) << 32);
  }
  if (n == 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  return (std::uint64_t{bytes[0]} << 16) | (std::uint64_t{bytes[n >> 1]} << 8) | bytes[n - 1];
}

// Eight bytes at a time, the part's length in the last word so that ("ab","c") and
// ("a","bc") hash apart. Module ids are short: the library's string hash, called once
// per part, cost several times this on every bus delivery.
std::uint64_t hash_part(std::uint64_t h, const std::string& part) {
  const char* p = part.data();
  std::size_t n = part.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = fold(h ^ word, 0x9e3779b97f4a7c15ULL);
  }
  return fold(h ^ tail_word(p, n) ^ (static_cast<std::uint64_t>(part.size()) << 56), 0xbf58476d1ce4e5b9ULL);
}

}  // namespace

std::size_t std::hash<kyr::core::ModuleId>::operator()(const kyr::core::ModuleId& id) const noexcept {
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  h = hash_part(h, id.name);
  h = hash_part(h, id.version);
  h = hash_part(h, id.instance);
  return static_cast<std::size_t>(h);
}
