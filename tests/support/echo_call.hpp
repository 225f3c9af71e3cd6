#pragma once
// One request to a service through a host's bus, sent as an operator sends it
// (`kyr admin sendMessage`), and what came back; for tests of clusters of hosts.
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/kyr_process.hpp"

namespace kyr::test {

struct EchoCall {
  bool answered = false;
  std::string echoed;  // the text that came back
  std::string error;   // the refusal, when not answered
  std::chrono::milliseconds took{0};
};

// Sends {"text": text} to `service` through the host of `data_dir`, bounded by `timeout`.
inline EchoCall send_echo(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                          const std::string& service, const std::string& text, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto run = run_kyr_process(home, home,
                                   {"--data-dir", data_dir.native(), "admin", "sendMessage", "--service", service,
                                    "--payload", nlohmann::json{{"text", text}}.dump(), "--timeout",
                                    std::to_string(timeout.count()), "--json"},
                                   {"NO_COLOR=1"});
  EchoCall c;
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto reply = nlohmann::json::parse(run.out, nullptr, false);
  if (run.status == 0 && !reply.is_discarded() && reply.value("success", false)) {
    c.answered = true;
    if (reply.contains("data") && reply["data"].is_object()) c.echoed = reply["data"].value("text", "");
  } else {
    c.error = run.err + run.out;
  }
  return c;
}

inline std::string describe(const EchoCall& c) {
  return c.answered ? "answered '" + c.echoed + "'" : "failed after " + std::to_string(c.took.count()) + " ms: " + c.error;
}

// How many times `needle` occurs in `text` (a log line, say).
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace kyr::test
