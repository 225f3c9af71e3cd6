#pragma once
// Decoding of WebAssembly function bodies: where every instruction begins and ends, the
// few immediates the guest rewrite needs, refusal of the features the runtime turns off,
// and a check of every index against the module. The rewrite adds globals and locals, so
// an index one past the guest's own would name the host's: it must never reach the rewrite.
// Every read is bounds-checked and nothing recurses or allocates per immediate, so a
// hostile body ends in an error text, never in a read past its end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/runtime/wasm/wasm_encoding.hpp"

namespace kyr::core::runtime::wasm {

class CodeError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,  // the bytes are not a function body
    Refused,    // a valid body using a feature the runtime turns off
    Invalid,    // an index that names nothing in the module
  };

  CodeError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  // Malformed: "malformed function body: {reason}"; Invalid: "invalid function body:
  // {reason}"; Refused: the reason alone, as the declarations' refusals read ("reference
  // types support is disabled").
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string reason_;
};

// Opcodes the rewrite looks at; the prefixed ones are (prefix << 24) | sub-opcode.
namespace opcode {
inline constexpr std::uint32_t kUnreachable = 0x00;
inline constexpr std::uint32_t kBlock = 0x02;
inline constexpr std::uint32_t kLoop = 0x03;
inline constexpr std::uint32_t kIf = 0x04;
inline constexpr std::uint32_t kElse = 0x05;
inline constexpr std::uint32_t kEnd = 0x0B;
inline constexpr std::uint32_t kBr = 0x0C;
inline constexpr std::uint32_t kBrIf = 0x0D;
inline constexpr std::uint32_t kBrTable = 0x0E;
inline constexpr std::uint32_t kReturn = 0x0F;
inline constexpr std::uint32_t kCall = 0x10;
inline constexpr std::uint32_t kCallIndirect = 0x11;
inline constexpr std::uint32_t kMemoryGrow = 0x40;
inline constexpr std::uint32_t kPrefixMisc = 0xFC;
inline constexpr std::uint32_t kPrefixSimd = 0xFD;
}  // namespace opcode

struct Instruction {
  std::uint32_t opcode = 0;
  // The first index immediate: the depth of `br`/`br_if`, the default of `br_table`, the
  // function of `call`, the type of `call_indirect`, the local or global.
  std::uint32_t index = 0;
  std::size_t start = 0;  // byte range within the body
  std::size_t end = 0;
  // The instructions this one stands for in a control-flow listing: itself and the
  // straight-line ones since the previous listed instruction.
  std::uint64_t weight = 1;
  bool closes_function = false;  // the body's final `end`
};

// Whether the fuel rewrite looks at `opcode`: control flow, calls, `memory.grow`. The
// others run straight through and are only counted.
[[nodiscard]] constexpr bool is_control_flow(std::uint32_t opcode) {
  return opcode <= 0x05 || (opcode >= 0x0B && opcode <= 0x11) || opcode == 0x40;
}

// The index spaces of a module as its function bodies see them.
struct CodeContext {
  std::uint32_t types = 0;
  std::uint32_t functions = 0;                // imported and defined
  std::span<const std::uint8_t> global_mutable;  // one entry per global, imported first
  std::uint32_t tables = 0;
  std::uint32_t memories = 0;
  std::optional<std::uint32_t> data_count;  // the data count section's, when present
  std::uint32_t elem_segments = 0;
};

struct LocalDecls {
  std::size_t first_group = 0;  // offset of the first (count, type) entry
  std::size_t end = 0;          // offset of the first instruction
  std::uint32_t groups = 0;  // (count, type) entries
  std::uint64_t count = 0;   // locals declared, parameters not included
};

// The engine's own ceiling on a function's locals, parameters included.
inline constexpr std::uint64_t kMaxFunctionLocals = 50000;

struct BodySummary {
  std::size_t memory_grow_sites = 0;
  bool calls = false;  // a `call` or `call_indirect`
};

// Walks one body: read_locals first, then the instructions.
class CodeDecoder {
 public:
  // `context` outlives the decoder; `params` is the function's parameter count.
  CodeDecoder(std::span<const std::uint8_t> body, const CodeContext& context, std::uint32_t params)
      : body_(body), context_(context), params_(params) {}

  ResultOf<LocalDecls, CodeError> read_locals();
  // Decodes every instruction left; appends those is_control_flow() accepts to `out`,
  // each weighing the instructions since the one before (so the weights add up to the
  // count of instructions decoded). Every instruction is checked all the same.
  ResultOf<void, CodeError> rest_control_flow(std::vector<Instruction>& out);
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  friend ResultOf<BodySummary, CodeError> check_function_body(std::span<const std::uint8_t> body,
                                                              const CodeContext& context, std::uint32_t params);
  // Decodes the next instruction into `in`; throws on a bad one.
  void step(Instruction& in);
  // Passes over the straight-line instructions ahead whose only checks are on bytes at
  // hand (operators without immediates, one-byte local and global indices, constants,
  // memory accesses); how many. Anything else, and a body's last bytes, are left to
  // step(), which also gives every error.
  std::uint64_t skip_plain();

  std::span<const std::uint8_t> body_;
  const CodeContext& context_;
  std::uint32_t params_;
  std::uint64_t locals_ = 0;  // parameters included
  std::size_t pos_ = 0;
  // Open blocks: one entry per enclosing block/loop/if (true once an `if` saw its `else`),
  // the function's own block first.
  std::vector<std::uint8_t> control_;
  bool finished_ = false;
};

// Decodes a whole body and checks that it ends with its function's `end`.
ResultOf<BodySummary, CodeError> check_function_body(std::span<const std::uint8_t> body, const CodeContext& context,
                                                     std::uint32_t params);

// The targets of the `br_table` `in` of `body`, then its default, each passed to `fn`.
// For instructions the decoder accepted.
template <class F>
void for_each_br_table_target(std::span<const std::uint8_t> body, const Instruction& in, F fn) {
  WasmReader r(body, in.start + 1, in.end);
  for (auto n = r.uleb(); n > 0; --n) fn(static_cast<std::uint32_t>(r.uleb()));
  fn(static_cast<std::uint32_t>(r.uleb()));
}

}  // namespace kyr::core::runtime::wasm
