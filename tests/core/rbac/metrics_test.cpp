/*
 * Drives the RBAC metric recorders and reads the results back from the text that the default
 * registry encodes, so the tests see what a scraper would see. The registry belongs to the whole
 * process, so a counter may already hold counts from other tests; the counter tests therefore
 * compare with a value taken beforehand, while gauges are compared with fixed values. The last
 * test checks names, help texts and types, then hands the same text to promtool where that is
 * installed.
 */
#include "core/rbac/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/common/files.hpp"
#include "core/metrics/registry.hpp"
#include "support/promtool.hpp"
#include "rbac_metrics.hpp"

namespace kyr::core::rbac {
namespace {

using kyr::test::exported_metric;

TEST(RbacMetricsTest, TrustStoreSizeIsSetNotAdded) {
  set_trust_store_size(3);
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 3);
  // Zero tells setting from adding: a gauge that added would still read 3 after this call.
  set_trust_store_size(0);
  EXPECT_EQ(exported_metric("kyr_rbac_trust_store_size"), 0);
}

TEST(RbacMetricsTest, PermissionCheckCountsOnlyItsOwnLabelSet) {
  const auto denied = R"(kyr_rbac_permission_checks_total{role="Admin",operation="trustAdd",result="denied"})";
  const auto allowed = R"(kyr_rbac_permission_checks_total{role="Admin",operation="trustAdd",result="allowed"})";
  // A series that nobody has recorded yet has no sample line, so it counts as 0 and the first
  // denied check must read 1.
  const double denied_before = exported_metric(denied).value_or(0);
  // Kept as an optional with no default: if the allowed series had no line before, it must still
  // have none after a denied check.
  const auto allowed_before = exported_metric(allowed);
  record_permission_check("Admin", "trustAdd", false);
  EXPECT_EQ(exported_metric(denied), denied_before + 1);
  EXPECT_EQ(exported_metric(allowed), allowed_before);
}

TEST(RbacMetricsTest, AuthenticationAttemptsByResult) {
  const auto success = R"(kyr_rbac_authentication_attempts_total{result="success"})";
  const auto error = R"(kyr_rbac_authentication_attempts_total{result="error"})";
  const double success_before = exported_metric(success).value_or(0);
  const double error_before = exported_metric(error).value_or(0);
  record_authentication_attempt("success");
  record_authentication_attempt("success");
  record_authentication_attempt("error");
  EXPECT_EQ(exported_metric(success), success_before + 2);
  EXPECT_EQ(exported_metric(error), error_before + 1);
}

TEST(RbacMetricsTest, AuditLogSizeFollowsTheFileAndIgnoresAMissingOne) {
  auto dir = TempDir::create("kyr-rbac-metrics-").value();
  const auto before = exported_metric("kyr_rbac_audit_log_size_bytes");
  update_audit_log_size(dir.path() / "missing.jsonl");
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), before);

  const auto file = dir.path() / "audit.jsonl";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the size is taken.
  std::ofstream(file) << std::string(1234, 'x');
  update_audit_log_size(file);
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), 1234);
  // The gauge holds 1234 by now; a missing file must leave that value and not reset it to 0.
  update_audit_log_size(dir.path() / "missing.jsonl");
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), 1234);
}

// Names, help texts and label names as exported, checked by the reference linter.
TEST(RbacMetricsTest, ExportedTextHasTheNamesAndHelpTextsAndPassesPromtool) {
  set_trust_store_size(2);
  record_permission_check("Viewer", "listModules", true);
  record_authentication_attempt("unauthorized");
  auto dir = TempDir::create("kyr-rbac-metrics-").value();
  std::ofstream(dir.path() / "a") << "12345";
  update_audit_log_size(dir.path() / "a");

  const std::string text = metrics::default_registry().encode();
  // The gauge entries include their values, 2 and 5, because they were set just above. The counter
  // entries stop before the number, since their totals depend on what ran earlier in the process.
  for (const char* line : {
           "# HELP kyr_rbac_trust_store_size Number of operators in trust store\n"
           "# TYPE kyr_rbac_trust_store_size gauge\n"
           "kyr_rbac_trust_store_size 2\n",
           "# HELP kyr_rbac_permission_checks_total Total RBAC permission checks by role, operation, and result\n"
           "# TYPE kyr_rbac_permission_checks_total counter\n",
           R"(kyr_rbac_permission_checks_total{role="Viewer",operation="listModules",result="allowed"} )",
           "# HELP kyr_rbac_audit_log_size_bytes Size of audit log file in bytes\n"
           "# TYPE kyr_rbac_audit_log_size_bytes gauge\n"
           "kyr_rbac_audit_log_size_bytes 5\n",
           "# HELP kyr_rbac_authentication_attempts_total Total authentication attempts by result "
           "(success/unauthorized/error)\n"
           "# TYPE kyr_rbac_authentication_attempts_total counter\n",
           R"(kyr_rbac_authentication_attempts_total{result="unauthorized"} )",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- exposition ---\n" << text;
  }

  // The skip comes after the text checks, so those still count on a machine without promtool.
  if (!kyr::test::promtool_installed()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const auto checked = kyr::test::promtool_check_metrics(text);
  EXPECT_EQ(checked.status, 0) << checked.output << "\n--- exposition ---\n" << text;
}

}  // namespace
}  // namespace kyr::core::rbac
