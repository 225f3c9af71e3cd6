#pragma once
// A small reader of the WebAssembly binary format: the import and export signatures
// the host needs before instantiation, the memory limits it clamps, and the features
// the runtime turns off (reference types, several memories, shared memories, and in
// function bodies also threads, tail calls and exceptions), refused up front. Every
// index in the module is checked against what the module declares, so that the rewrite,
// which adds globals and locals, never gives a dangling index a meaning.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/runtime/wasm/wasm_code.hpp"

namespace kyr::core::runtime::wasm {

enum class ValType : std::uint8_t { I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, V128 = 0x7B, FuncRef = 0x70, ExternRef = 0x6F };

// "i32", "i64", "f32", "f64", "v128", "ref(func)", "ref(extern)".
std::string_view val_type_name(ValType type);
// "(i32, i32)"; "()" when empty.
std::string signature_text(const std::vector<ValType>& types);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct WasmImport {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  FuncType type;  // functions only
};

struct WasmExport {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::optional<FuncType> type;  // functions only
};

struct MemoryLimits {
  std::uint64_t min_pages = 0;
  std::optional<std::uint64_t> max_pages;
};

struct TableLimits {
  std::uint64_t min_elements = 0;
  std::optional<std::uint64_t> max_elements;
};

struct WasmBinaryInfo {
  std::vector<WasmImport> imports;  // in module order
  std::vector<WasmExport> exports;  // in module order
  std::vector<MemoryLimits> memories;  // imported first, then defined
  std::vector<TableLimits> tables;     // imported first, then defined
  std::size_t memory_grow_sites = 0;   // `memory.grow` instructions in the code

  // The index spaces, imported entries first.
  std::vector<FuncType> types;
  std::vector<std::uint32_t> function_types;  // the type of every function
  std::uint32_t imported_functions = 0;
  std::vector<std::uint8_t> global_mutable;  // 1 for a mutable global
  std::uint32_t imported_globals = 0;
  std::optional<std::uint32_t> data_count;
  std::uint32_t elem_segments = 0;
  // Per function, 1 when it can be entered other than by a `call` in the module's code:
  // exported, placed in the table, or the start function.
  std::vector<std::uint8_t> entered_from_outside;
  // Per defined function, what its body holds.
  std::vector<BodySummary> defined_bodies;

  [[nodiscard]] const WasmExport* find_export(std::string_view name) const;
  // Valid while this record is.
  [[nodiscard]] CodeContext code_context() const;
};

// Reads a module's signatures and refuses what the runtime turns off and what names a
// function, type, global, local, table, memory, segment or label the module lacks. The
// error text is the reason only; callers prefix it.
ResultOf<WasmBinaryInfo, std::string> read_wasm_binary(std::span<const std::uint8_t> bytes);
// The same, with the function bodies checked on at most `most_threads` threads.
ResultOf<WasmBinaryInfo, std::string> read_wasm_binary(std::span<const std::uint8_t> bytes, std::size_t most_threads);

// The same bytes with every memory's declared maximum lowered to `limit_pages` (added
// where none is declared), so growth past the limit fails in the guest as -1. Fails when
// a memory's declared minimum already exceeds the limit.
ResultOf<std::vector<std::uint8_t>, std::string> clamp_memory_maximum(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t limit_pages);

inline constexpr std::uint64_t kWasmPageSize = 65536;

}  // namespace kyr::core::runtime::wasm
