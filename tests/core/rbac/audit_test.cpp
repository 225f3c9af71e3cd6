#include "core/rbac/audit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "rbac_metrics.hpp"
#include "support/read_text.hpp"

namespace kyr::core::rbac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kyr::test::exported_metric;

using kyr::test::read_text;

AuditEvent sample_event() {
  return AuditEvent{
      .timestamp = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s + 123ms,
      .session_id = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value(),
      .public_key = std::string(64, 'a'),
      .role = Role::Operator,
      .operation = "session_start",
      .result = "success",
      .details = "said \"hi\"\nthen left",
  };
}

TEST(AuditLogTest, LineIsCompactJsonWithTheKeysInOrder) {
  EXPECT_EQ(audit_event_json(sample_event()),
            R"({"timestamp":"2025-01-02T03:04:05.123Z","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("public_key":")" + std::string(64, 'a') +
                R"(","role":"Operator","operation":"session_start","result":"success",)"
                R"("details":"said \"hi\"\nthen left"})");

  auto whole_second = sample_event();
  whole_second.timestamp = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s;
  whole_second.role = Role::Admin;
  whole_second.details = "tab\t back\\ nul" + std::string(1, '\0') + " bad \xff end";
  const auto line = audit_event_json(whole_second);
  EXPECT_NE(line.find(R"("timestamp":"2025-01-02T03:04:05Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("role":"Admin")"), std::string::npos) << line;
  // Bytes that are not UTF-8 are replaced, never a reason to lose the event.
  EXPECT_NE(line.find(R"("details":"tab\t back\\ nul\u0000 bad )" "\xef\xbf\xbd" R"( end")"), std::string::npos)
      << line;
}

TEST(AuditLogTest, OpenCreatesAPrivateFileAndWritesAppendLinesAndTrackTheSize) {
  auto dir = TempDir::create("kyr-audit-").value();
  const fs::path path = dir.path() / "nested" / "audit.jsonl";
  auto logger = AuditLogger::open(path);
  ASSERT_TRUE(logger) << logger.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), 0);

  const auto event = sample_event();
  const std::string line = audit_event_json(event) + "\n";
  ASSERT_TRUE((*logger)->write_audit_event(event));
  EXPECT_EQ(read_text(path), line);
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), static_cast<double>(line.size()));
  logger->reset();

  // Reopened: the content stays, new lines follow it.
  const fs::path existing = dir.path() / "existing.jsonl";
  std::ofstream(existing, std::ios::binary) << std::string(1000, 'x');
  auto again = AuditLogger::open(existing);
  ASSERT_TRUE(again);
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), 1000);
  ASSERT_TRUE((*again)->write_audit_event(event));
  EXPECT_EQ(read_text(existing), std::string(1000, 'x') + line);
  EXPECT_EQ(exported_metric("kyr_rbac_audit_log_size_bytes"), static_cast<double>(1000 + line.size()));
}

TEST(AuditLogTest, ConcurrentWritersNeverInterleave) {
  auto dir = TempDir::create("kyr-audit-").value();
  auto logger = AuditLogger::open(dir.path() / "audit.jsonl").value();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([logger, t] {
      for (int i = 0; i < 50; ++i) {
        auto event = sample_event();
        event.details = std::string(static_cast<std::size_t>(100 * (t + 1)), static_cast<char>('a' + t));
        ASSERT_TRUE(logger->write_audit_event(std::move(event)));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(read_text(dir.path() / "audit.jsonl"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    const std::string details = parsed["details"];
    EXPECT_EQ(details, std::string(details.size(), details.front()));
  }
  EXPECT_EQ(count, 200);
}

TEST(AuditLogTest, FailuresAreReportedAndTheLoggerStaysUsable) {
  auto dir = TempDir::create("kyr-audit-").value();
  auto directory = AuditLogger::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "Failed to open audit log file: Is a directory");

  std::ofstream(dir.path() / "file") << "x";
  auto under_file = AuditLogger::open(dir.path() / "file" / "logs" / "audit.jsonl");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().to_string(), "Failed to create audit log directory: Not a directory");

  // A file size limit refuses every write; in a child, so the limit binds no one else.
  const fs::path limited = dir.path() / "limited.jsonl";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto logger = AuditLogger::open(limited);
    if (!logger) ::_exit(3);
    for (int i = 0; i < 2; ++i) {
      auto written = (*logger)->write_audit_event(sample_event());
      if (written || written.error().to_string() != "Failed to write audit event: File too large") ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The log records who did what: it is the host's own private regular file, whatever
// was planted at its name or however it was left.
TEST(AuditLogTest, OnlyAPrivateRegularFileIsAppendedTo) {
  auto dir = TempDir::create("kyr-audit-").value();
  const fs::path path = dir.path() / "audit.jsonl";
  std::ofstream(path) << "old\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(AuditLogger::open(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir.path() / "link.jsonl";
  fs::create_symlink(victim, link);
  auto linked = AuditLogger::open(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "Failed to open audit log file: Too many levels of symbolic links");
  EXPECT_EQ(read_text(victim), "keep");

  const fs::path fifo = dir.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(AuditLogger::open(fifo));  // at once: no reader is waited for

  EXPECT_EQ(AuditLogger::open("/dev/null").error().to_string(), "Failed to open audit log file: not a regular file");
}

}  // namespace
}  // namespace kyr::core::rbac
