/*
 * Turns a ReconcileError into one line of readable text, with the wording chosen by its kind and
 * the stored detail filled in where that kind carries one.
 */
#include "host/reconcile/reconcile_error.hpp"

#include <fmt/format.h>

namespace kyr::host {

std::string ReconcileError::to_string() const {
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // that lacks a text. A BundleNotFound with the detail "abc" reads "Bundle abc not found in
  // cache".
  switch (kind_) {
    case Kind::Registry:
      return fmt::format("Registry error: {}", detail_);
    case Kind::ModuleNotFound:
      return fmt::format("Module {} not found in registry", detail_);
    case Kind::MissingChecksum:
      return fmt::format("Module {} missing bundle checksum in metadata", detail_);
    case Kind::BundleNotFound:
      return fmt::format("Bundle {} not found in cache", detail_);
    case Kind::FetchFailed:
      return fmt::format("Bundle fetch failed: {}", detail_);
    case Kind::NoPeers:
      return "No peers available to fetch bundle";
    case Kind::VerificationFailed:
      return fmt::format("Bundle verification failed: {}", detail_);
    case Kind::ModuleLoadFailed:
      return fmt::format("Module load failed: {}", detail_);
    case Kind::ModuleUnloadFailed:
      return fmt::format("Module unload failed: {}", detail_);
    case Kind::Cache:
      return fmt::format("Cache error: {}", detail_);
    case Kind::ClientNotConfigured:
      return "Bundle client not configured";
    case Kind::CacheNotConfigured:
      return "Bundle cache not configured";
    case Kind::Internal:
      return fmt::format("Internal error: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the enumerators; the text is then empty.
  return {};
}

}  // namespace kyr::host
