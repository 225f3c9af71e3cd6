#include "core/mesh/storage/storage_register_module.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/types/module_metadata_json.hpp"

namespace kyr::core {

StorageModuleMetadataReader storage_module_metadata_reader() {
  return [](std::string_view json) -> ResultOf<StorageModuleMetadata, std::string> {
    auto metadata = deserialize_storage_module_metadata(json);
    if (!metadata) return fail(metadata.error().to_string());
    return std::move(*metadata);
  };
}

std::string StorageRegisterError::to_string() const {
  switch (kind_) {
    case Kind::Read: return cause_.to_string();
    case Kind::Storage: return cause_.to_string();
    case Kind::ThreadPanic: return "Thread panic: " + cause_.to_string();
  }
  return cause_.to_string();
}

namespace {

ResultOf<void, StorageRegisterError> register_row(ModuleRowStore& store, const StorageModuleMetadata& metadata,
                                                  std::string_view metadata_json, std::uint64_t raft_index,
                                                  std::uint64_t raft_term, std::int64_t now_unix_secs) {
  std::optional<ResultOf<void, ErrorChain>> result;
  bool panicked = false;
  try {
    std::thread worker([&] {
      // An exception escaping the store must not end the process; it is
      // reported like a crashed thread instead.
      try {
        result = store.register_module_row(metadata.name, metadata.version, metadata_json, now_unix_secs,
                                           raft_index, raft_term);
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return fail(StorageRegisterError(StorageRegisterError::Kind::ThreadPanic,
                                     ErrorChain("the registration thread could not be started")));
  }
  if (panicked || !result) {
    return fail(StorageRegisterError(StorageRegisterError::Kind::ThreadPanic,
                                     ErrorChain("the registration thread ended abnormally")));
  }
  if (!*result) {
    return fail(StorageRegisterError(StorageRegisterError::Kind::Storage, std::move(result->error())));
  }
  return {};
}

std::int64_t unix_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ResultOf<void, StorageRegisterError> apply_storage_register_module(ModuleRowStore& store,
                                                                   const StorageModuleMetadataReader& read,
                                                                   std::string_view metadata_json,
                                                                   std::uint64_t raft_index,
                                                                   std::uint64_t raft_term,
                                                                   std::int64_t now_unix_secs) {
  auto metadata = read(metadata_json);
  if (!metadata) return fail(StorageRegisterError(StorageRegisterError::Kind::Read, ErrorChain(metadata.error())));
  return register_row(store, *metadata, metadata_json, raft_index, raft_term, now_unix_secs);
}

ResultOf<void, StorageRegisterError> apply_storage_register_module(ModuleRowStore& store,
                                                                   const StorageModuleMetadataReader& read,
                                                                   std::string_view metadata_json,
                                                                   std::uint64_t raft_index,
                                                                   std::uint64_t raft_term) {
  auto metadata = read(metadata_json);
  if (!metadata) return fail(StorageRegisterError(StorageRegisterError::Kind::Read, ErrorChain(metadata.error())));
  return register_row(store, *metadata, metadata_json, raft_index, raft_term, unix_now_secs());
}

}  // namespace kyr::core
