#pragma once
// The descriptor table of one WASI context: a bounded number of entries, numbered
// from 0, whose host descriptors it owns. A free number is found in constant time
// (numbers released are reused, most recent first), so a guest opening in a loop
// costs the host no search.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyr::core::runtime::wasm {

struct WasiFd {
  enum class Kind { Stdin, Stdout, Stderr, Directory, File } kind = Kind::File;
  int host = -1;             // owned for Directory and File
  std::string preopen_name;  // non-empty for a preopened directory
};

class WasiFdTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit WasiFdTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  WasiFdTable(const WasiFdTable&) = delete;
  WasiFdTable& operator=(const WasiFdTable&) = delete;
  ~WasiFdTable();

  // The number given to `fd`; nullopt when the table is full (the caller still owns
  // fd.host then).
  std::optional<std::int32_t> insert(WasiFd fd);
  [[nodiscard]] WasiFd* find(std::int64_t number);
  [[nodiscard]] bool full() const { return free_.empty() && slots_.size() >= capacity_; }
  [[nodiscard]] std::size_t size() const { return slots_.size() - free_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Closes the entry and its host descriptor; false when there is no such entry.
  bool close(std::int64_t number);
  // Moves `from` onto `to`, closing what `to` held; both must be open.
  bool renumber(std::int64_t from, std::int64_t to);

 private:
  std::size_t capacity_;
  std::vector<std::optional<WasiFd>> slots_;
  std::vector<std::int32_t> free_;  // empty slots below slots_.size()
};

}  // namespace kyr::core::runtime::wasm
