#pragma once
// The handle of one loaded module, whatever runtime runs it: initialise it, hand it
// messages, stop it. Asynchronous operations return awaitables that own what they need.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::runtime {

// The values of core::RuntimeType.
enum class RuntimeTarget : std::uint8_t { Native = 0, Wasm = 1, Process = 2 };

using Bytes = std::vector<std::uint8_t>;

class ModuleHandle {
 public:
  virtual ~ModuleHandle() = default;

  // Valid as long as the handle.
  [[nodiscard]] virtual const ModuleId& module_id() const = 0;
  [[nodiscard]] virtual RuntimeTarget runtime_type() const = 0;
  virtual boost::asio::awaitable<Result<void>> init(Bytes payload) = 0;
  // Default: drops the payload and succeeds.
  virtual boost::asio::awaitable<Result<void>> on_ready(Bytes payload);
  // The response may be empty.
  virtual boost::asio::awaitable<Result<Bytes>> handle(Bytes message) = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  // A JSON object; keys chosen by the implementation. Cannot fail.
  [[nodiscard]] virtual nlohmann::json module_info() const = 0;
  virtual boost::asio::awaitable<Result<bool>> health_check() = 0;
};

}  // namespace kyr::core::runtime
