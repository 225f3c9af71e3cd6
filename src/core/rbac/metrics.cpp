/*
 * Holds four metrics in function-local statics, each behind an accessor that builds and registers
 * it on the first call. The public functions go through an accessor and then set a gauge or
 * increment a labelled counter. A metric that has not been touched is therefore not registered,
 * and a registration failure shows up at first use instead of at start-up.
 */
#include "core/rbac/metrics.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/metrics/counter.hpp"
#include "core/metrics/gauge.hpp"
#include "core/metrics/registry.hpp"

namespace kyr::core::rbac {

namespace {

[[noreturn]] void fatal(std::string_view message, std::string_view reason) {
  // A string_view need not end in a null byte, so the lengths are passed as precisions.
  std::fprintf(stderr, "fatal: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(reason.size()), reason.data());
  std::abort();
}

// Builds a metric and registers it in the default registry, or ends the process with
// `failure`. Called once per metric, from a function-local static's initialiser, so
// concurrent first users wait for the one that builds it.
template <class Metric, class Built>
Metric register_or_die(Built built, std::string_view failure) {
  // fatal does not return, so the dereferences below are reached only with a value present.
  if (!built) fatal(failure, built.error().to_string());
  if (auto registered = metrics::default_registry().register_metric(*built); !registered) {
    fatal(failure, registered.error().to_string());
  }
  // The move comes after registration, because the registry must be given the metric before its
  // contents are moved out.
  return std::move(*built);
}

const metrics::Gauge& trust_store_size() {
  static const auto gauge = register_or_die<metrics::Gauge>(
      metrics::Gauge::create("kyr_rbac_trust_store_size", "Number of operators in trust store"),
      "Failed to register RBAC trust store size metric");
  return gauge;
}

const metrics::CounterFamily& permission_checks() {
  // The label names fix the order in which with_labels takes its values: role, operation, result.
  // Reordering them here without changing record_permission_check would file values under the
  // wrong label.
  static const auto family = register_or_die<metrics::CounterFamily>(
      metrics::CounterFamily::create("kyr_rbac_permission_checks_total",
                                     "Total RBAC permission checks by role, operation, and result",
                                     {"role", "operation", "result"}),
      "Failed to register RBAC permission checks metric");
  return family;
}

const metrics::Gauge& audit_log_size() {
  static const auto gauge = register_or_die<metrics::Gauge>(
      metrics::Gauge::create("kyr_rbac_audit_log_size_bytes", "Size of audit log file in bytes"),
      "Failed to register RBAC audit log size metric");
  return gauge;
}

const metrics::CounterFamily& authentication_attempts() {
  static const auto family = register_or_die<metrics::CounterFamily>(
      metrics::CounterFamily::create("kyr_rbac_authentication_attempts_total",
                                     "Total authentication attempts by result (success/unauthorized/error)",
                                     {"result"}),
      "Failed to register RBAC authentication attempts metric");
  return family;
}

}  // namespace

void set_trust_store_size(std::size_t count) { trust_store_size().set(static_cast<double>(count)); }

void record_permission_check(std::string_view role, std::string_view operation, bool allowed) {
  permission_checks().with_labels({role, operation, allowed ? "allowed" : "denied"}).inc();
}

void update_audit_log_size(const std::filesystem::path& path) {
  // Stat first: a failed stat must not bring the gauge into the exposition either.
  struct stat st {};
  // The accessor is not called on this path, so a missing log leaves an unregistered gauge
  // unregistered and an existing gauge at its last value.
  if (::stat(path.c_str(), &st) != 0) return;
  audit_log_size().set(static_cast<double>(st.st_size));
}

// The caller chooses the label value, which is passed on unchanged; the help text names the
// expected words.
void record_authentication_attempt(std::string_view result) { authentication_attempts().with_labels({result}).inc(); }

}  // namespace kyr::core::rbac
