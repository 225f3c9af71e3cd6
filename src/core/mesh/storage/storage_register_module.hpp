#pragma once
// Applying a replicated `StorageRegisterModule`: read the carried JSON text as
// a `StorageModuleMetadata` and have the module's `modules` row written with
// the text stored unchanged.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/mesh/storage/module_row_store.hpp"
#include "core/types/storage_module_metadata.hpp"

namespace kyr::core {

// Reads a `StorageModuleMetadata` from JSON text; the error is the reader's
// display text.
using StorageModuleMetadataReader =
    std::function<ResultOf<StorageModuleMetadata, std::string>(std::string_view json)>;

// The system's reader: `deserialize_storage_module_metadata`, giving its
// error's display text (with the position).
StorageModuleMetadataReader storage_module_metadata_reader();

class StorageRegisterError {
 public:
  enum class Kind {
    Read,         // the metadata text did not read; nothing was written
    Storage,      // the row write failed; its error passes through unchanged
    ThreadPanic,  // the registration thread ended abnormally
  };

  StorageRegisterError(Kind kind, ErrorChain cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // The reading error, the storage error with its causes, or the thread's description.
  const ErrorChain& cause() const { return cause_; }
  std::string to_string() const;

 private:
  Kind kind_;
  ErrorChain cause_;
};

// Runs on the blocking pool. The row write runs on a thread of its own, which
// is joined before returning, so no thread outlives the call.
ResultOf<void, StorageRegisterError> apply_storage_register_module(ModuleRowStore& store,
                                                                   const StorageModuleMetadataReader& read,
                                                                   std::string_view metadata_json,
                                                                   std::uint64_t raft_index,
                                                                   std::uint64_t raft_term,
                                                                   std::int64_t now_unix_secs);

// As above, taking the time from the system clock after the text has been read.
ResultOf<void, StorageRegisterError> apply_storage_register_module(ModuleRowStore& store,
                                                                   const StorageModuleMetadataReader& read,
                                                                   std::string_view metadata_json,
                                                                   std::uint64_t raft_index,
                                                                   std::uint64_t raft_term);

}  // namespace kyr::core
