#pragma once
// The built native test modules and the messages the native runtime tests send them.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"

namespace kyr::core::testing {

// A status file with a small resident size, for the runtime's whole-process memory check:
// a test process under the sanitizers holds more than a module's limit by itself.
inline std::filesystem::path fixed_resident_size(const std::filesystem::path& dir) {
  auto path = dir / "status";
  std::ofstream(path) << "VmRSS:\t    1024 kB\n";
  return path;
}

// tests/fixtures/native/test_module.c built as variant `name`.
inline std::string native_fixture_path(const std::string& name) {
  return std::string(KYR_BINARY_DIR) + "/fixtures/native/libnative_" + name + ".so";
}

inline message_bus::BusMessage native_message(std::string topic, std::string payload = "p") {
  message_bus::BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  return m;
}

// A reply's payload, "error: " and an error reply's text, or "bus: " and the failure.
inline std::string native_answer(const Result<message_bus::Response>& r) {
  if (!r) return "bus: " + r.error().to_string();
  if (const auto* m = std::get_if<message_bus::Response::Message>(&r->value)) {
    return std::string(m->message.payload->begin(), m->message.payload->end());
  }
  if (const auto* e = std::get_if<message_bus::Response::Error>(&r->value)) return "error: " + e->text;
  return "other";
}

}  // namespace kyr::core::testing
