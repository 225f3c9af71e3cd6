#pragma once
// The blob store of a module that may use blobs: bytes kept once, content-addressed, in
// the bundle cache; which checksum a module's key names, in the cache's blob index.
// Missing bytes are asked of the peers when the node has a bundle client.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/process/provider.hpp"
#include "core/services/blob_store.hpp"
#include "core/types/module_id.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_rpc/bundle_client.hpp"

namespace kyr::host {

class HostBlobStore final : public core::services::BlobStore {
 public:
  HostBlobStore(core::ModuleId module_id, std::shared_ptr<BundleCache> cache,
                std::shared_ptr<const BundleClient> bundle_client)
      : module_id_(std::move(module_id)),
        owner_(reference_owner(module_id_)),
        cache_(std::move(cache)),
        bundle_client_(std::move(bundle_client)) {}

  // Stores the bytes, then points the key at them: a failure at either step leaves the
  // key's earlier value. A collection that removed the bytes before the reference held
  // them is noticed, and they are stored again.
  boost::asio::awaitable<core::Result<std::string>> put(std::string_view key, core::services::BlobData data) override;
  boost::asio::awaitable<core::Result<std::optional<core::services::BlobData>>> get(std::string_view key) override;
  // The bytes stay: other keys may name them; collection decides once none does.
  boost::asio::awaitable<core::Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<core::Result<bool>> exists(std::string_view key) override;
  boost::asio::awaitable<core::Result<std::vector<std::string>>> list(std::optional<std::string_view> prefix) override;

  [[nodiscard]] const core::ModuleId& module_id() const { return module_id_; }

  // Who owns a module's blob keys: its name and version. Every load draws a new
  // instance, and a reload or restart must find the module's blobs again.
  [[nodiscard]] static std::string reference_owner(const core::ModuleId& id);

 private:
  core::ModuleId module_id_;
  std::string owner_;
  std::shared_ptr<BundleCache> cache_;
  std::shared_ptr<const BundleClient> bundle_client_;  // null: missing bytes are not fetched
};

// Makes each blob-using module its HostBlobStore. Never fails.
class BlobStoreFactory {
 public:
  BlobStoreFactory(std::shared_ptr<BundleCache> cache, std::shared_ptr<const BundleClient> bundle_client)
      : cache_(std::move(cache)), bundle_client_(std::move(bundle_client)) {}

  [[nodiscard]] std::shared_ptr<core::services::BlobStore> operator()(core::ModuleId module_id) const {
    return std::make_shared<HostBlobStore>(std::move(module_id), cache_, bundle_client_);
  }

 private:
  std::shared_ptr<BundleCache> cache_;
  std::shared_ptr<const BundleClient> bundle_client_;
};

// The factory as the process runtime asks for blob stores.
class BlobStoreFactorySource final : public core::process::BlobStoreSource {
 public:
  explicit BlobStoreFactorySource(std::shared_ptr<const BlobStoreFactory> factory) : factory_(std::move(factory)) {}
  std::shared_ptr<core::services::BlobStore> blob_store_for(const core::ModuleId& module_id) override {
    return (*factory_)(module_id);
  }

 private:
  std::shared_ptr<const BlobStoreFactory> factory_;
};

}  // namespace kyr::host
