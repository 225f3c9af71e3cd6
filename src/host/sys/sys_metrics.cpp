// "sys.metrics": the modules' recorded metrics and ten host lines, as exposition text.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/log/log.hpp"
#include "core/metrics/text_format.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "host/sys/sys_metrics.hpp"

namespace kyr::host::sys {

namespace asio = boost::asio;

namespace {

// Letters, digits and '_', with no digit first; ':' only where allowed. "jobs:done" is valid for a
// metric but not for a label, and "9jobs" for neither.
bool valid_name(std::string_view name, bool colon_allowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

void append_metric_value(std::string& out, double value) {
  // Not finite values have their own spelling in the exposition text, which to_chars would not
  // produce.
  if (std::isnan(value) || std::isinf(value)) {
    core::metrics::text::append_value(out, value);
    return;
  }
  // Shortest round trip in fixed notation: at most 309 digits before the point and
  // 1074 after it for a double.
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    fmt::format_to(std::back_inserter(out), "{}", value);
    return;
  }
  out.append(buf, end);
}

std::string metrics_text(const std::vector<MetricLine>& lines, const core::mesh::MeshMetricsSnapshot& host) {
  std::string out;
  for (const auto& line : lines) {
    if (!valid_name(line.name, true)) {
      KYR_LOG_WARN(kSysLogTarget, "Skipping metric with an invalid name", {{"metric", line.name}});
      continue;
    }
    // One bad label drops the whole line. Leaving out just the label could make two different
    // series look the same.
    const auto bad_label = std::find_if(line.labels.begin(), line.labels.end(),
                                        [](const auto& pair) { return !valid_name(pair.first, false); });
    if (bad_label != line.labels.end()) {
      KYR_LOG_WARN(kSysLogTarget, "Skipping metric with an invalid label name",
                   {{"metric", line.name}, {"label", bad_label->first}});
      continue;
    }
    out += line.name;
    if (!line.labels.empty()) {
      // std::map keeps the names in byte order.
      out += '{';
      // Puts commas between pairs only: labels queue=a and zone=b on metric jobs with value 3 give
      // jobs{queue="a",zone="b"} 3.
      bool first = true;
      for (const auto& [name, value] : line.labels) {
        if (!first) out += ',';
        first = false;
        out += name;
        out += "=\"";
        core::metrics::text::append_label_value(out, value);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    append_metric_value(out, line.value);
    out += '\n';
  }
  // Counters are printed as integers and skip the double formatter, so values above 2^53 stay
  // exact.
  auto count = [&](std::string_view name, std::uint64_t value) { out += fmt::format("{} {}\n", name, value); };
  count("kyr_cluster_nodes_total", host.nodes_total);
  count("kyr_cluster_healthy_nodes", host.healthy_nodes);
  count("kyr_cluster_leader_changes_total", host.leader_changes_total);
  count("kyr_modules_total", host.modules_total);
  count("kyr_modules_running", host.modules_running);
  count("kyr_messages_routed_total", host.messages_routed_total);
  out += "kyr_latency_p50_ms ";
  append_metric_value(out, host.latency_p50_ms);
  // The leading newline ends the p50 line, since append_metric_value writes none.
  out += "\nkyr_latency_p99_ms ";
  append_metric_value(out, host.latency_p99_ms);
  out += '\n';
  count("kyr_storage_used_bytes", host.storage_used_bytes);
  count("kyr_raft_log_entries", host.raft_log_entries);
  return out;
}

// Collects the module rows and the mesh snapshot, then answers with the raw text bytes and not
// with a schema message as the other topics do.
asio::awaitable<SysResult> handle_sys_metrics(const SysModule& module) {
  std::vector<MetricLine> lines;
  for (auto& row : core::runtime::module_metrics_snapshot()) {
    lines.push_back(MetricLine{std::move(row.entry.name), std::move(row.entry.labels), row.entry.value});
  }
  core::mesh::MeshMetricsSnapshot host;
  // Without a mesh the snapshot keeps its defaults, and the ten host lines are still written.
  if (module.mesh) host = co_await module.mesh->collect_metrics();
  const auto text = metrics_text(lines, host);
  co_return SysReply{"sys.metrics.response", std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace kyr::host::sys
