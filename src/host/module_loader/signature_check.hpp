#pragma once
// The signature step of loading a module from a bundle, run only when the host
// requires signatures.
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "core/async/blocking_pool.hpp"
#include "core/security/trust_store.hpp"
#include "host/module_loader/loader_error.hpp"

namespace kyr::host {

// Checks the signature file beside `artifact` (inside the unpacked `root`). File
// work runs on `pool`; the trust-store lookup is the other suspension point.
boost::asio::awaitable<LoaderResult<void>> verify_bundle_signature(core::BlockingPool& pool,
                                                                   std::filesystem::path root,
                                                                   std::filesystem::path artifact,
                                                                   core::security::SigningKeyTrustStore& trust_store);

}  // namespace kyr::host
