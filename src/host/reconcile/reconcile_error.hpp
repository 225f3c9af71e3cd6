/*
 * Holds a failure as a kind plus one string whose meaning depends on the kind: a module, a bundle,
 * a message from a lower layer, or nothing. Callers build one through the named factories, which
 * fix that pairing, and read it back through kind(), detail() or to_string().
 */
#pragma once
// ReconcileError: the error of the reconciliation loop that turns fetched bundles into
// running modules.
#include <cstdint>
#include <string>

namespace kyr::host {

class ReconcileError {
 public:
  enum class Kind : std::uint8_t {
    Registry,
    ModuleNotFound,
    MissingChecksum,
    BundleNotFound,
    FetchFailed,
    NoPeers,
    VerificationFailed,
    ModuleLoadFailed,
    ModuleUnloadFailed,
    Cache,
    ClientNotConfigured,
    CacheNotConfigured,
    Internal,
  };

  static ReconcileError registry(std::string m) { return {Kind::Registry, std::move(m)}; }
  static ReconcileError module_not_found(std::string module) { return {Kind::ModuleNotFound, std::move(module)}; }
  static ReconcileError missing_checksum(std::string module) { return {Kind::MissingChecksum, std::move(module)}; }
  static ReconcileError bundle_not_found(std::string bundle) { return {Kind::BundleNotFound, std::move(bundle)}; }
  static ReconcileError fetch_failed(std::string m) { return {Kind::FetchFailed, std::move(m)}; }
  // no_peers and the two not-configured errors carry an empty detail, so code that shows detail()
  // alone has to fall back to to_string() for them, as reconcile_module does.
  static ReconcileError no_peers() { return {Kind::NoPeers, {}}; }
  static ReconcileError verification_failed(std::string m) { return {Kind::VerificationFailed, std::move(m)}; }
  static ReconcileError module_load_failed(std::string m) { return {Kind::ModuleLoadFailed, std::move(m)}; }
  static ReconcileError module_unload_failed(std::string m) { return {Kind::ModuleUnloadFailed, std::move(m)}; }
  static ReconcileError cache(std::string m) { return {Kind::Cache, std::move(m)}; }
  static ReconcileError client_not_configured() { return {Kind::ClientNotConfigured, {}}; }
  static ReconcileError cache_not_configured() { return {Kind::CacheNotConfigured, {}}; }
  static ReconcileError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text the kind's display is filled with (empty for the kinds without one).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;
  // Compares the kind and the detail, so two FetchFailed errors with different messages are
  // unequal; compare kind() to test for the category.
  bool operator==(const ReconcileError&) const = default;

 private:
  // Private, so a kind cannot be paired by hand with a detail its text does not expect.
  ReconcileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace kyr::host
