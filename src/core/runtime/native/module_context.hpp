#pragma once
// The context record a native module receives at init and on-ready, and its plain C
// form (KyrModuleContext) for modules built against the published header.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/dispatch/service_context.hpp"
#include "core/runtime/native/sdk_codec.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"
#include "kyr/module.h"

namespace kyr::core::runtime::native {

inline constexpr std::uint64_t kContextMaxMemoryBytes = 536'870'912;

// Filled the same for every load; only the memory figure is applied by the host.
struct ModuleResourceLimits {
  std::optional<std::uint64_t> max_memory_bytes = kContextMaxMemoryBytes;
  std::optional<std::uint32_t> max_concurrent_requests = 10'000;
  std::optional<std::uint8_t> max_cpu_percent = 50;
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(100);
  bool enforced = true;
  std::vector<std::string> provided_services;
  std::vector<std::string> required_services;
  std::vector<std::string> capabilities;
};

// What the context copies from the manifest.
struct ModuleContextInfo {
  std::string name, version, description, author;
  std::vector<std::string> tags;
  std::string check_service;
  std::map<std::string, std::string> config_values;  // key to JSON text
  std::uint32_t info_version = 1;
  std::uint8_t module_kind = 0;
};

// Required service to the provider the registry chose.
using ModuleDependencies = std::map<std::string, ModuleId>;

struct ModuleContext {
  ModuleResourceLimits limits;
  ModuleContextInfo info;
  ModuleId module_id;
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  // The chosen services (real or no-op), as the service calls see them.
  std::shared_ptr<const dispatch::ProcessServiceContext> services;
  std::shared_ptr<const ModuleDependencies> dependencies = std::make_shared<const ModuleDependencies>();
  std::shared_ptr<registry::ModuleRegistry> discovery;
  boost::asio::any_io_executor host_executor;
};

[[nodiscard]] ModuleContextInfo context_info_from_manifest(const tarn::TarnManifest& manifest);
[[nodiscard]] ModuleResourceLimits resource_limits_for(const tarn::TarnManifest& manifest,
                                                       std::vector<std::string> capabilities);

// The parts of the context the SDK codec writes.
[[nodiscard]] SdkModuleContextParts sdk_context_parts(const ModuleContext& context);

// Owns every text and list a KyrModuleContext points at; valid while this object lives
// and is not moved. Fails only when the configuration cannot be written as JSON.
class OwnedCModuleContext {
 public:
  static ResultOf<std::unique_ptr<OwnedCModuleContext>, std::string> build(const ModuleContext& context);
  OwnedCModuleContext(const OwnedCModuleContext&) = delete;
  OwnedCModuleContext& operator=(const OwnedCModuleContext&) = delete;

  [[nodiscard]] const KyrModuleContext* get() const { return &record_; }

 private:
  OwnedCModuleContext() = default;
  struct TextList {
    std::vector<std::optional<std::string>> texts;
    std::vector<const char*> pointers;
  };
  const char* keep(std::string text);
  void fill(TextList& list, const std::vector<std::string>& texts, const char* const*& out, std::uint64_t& count);

  std::vector<std::unique_ptr<std::optional<std::string>>> texts_;
  TextList tags_, provided_, required_, capabilities_;
  KyrModuleContext record_{};
};

}  // namespace kyr::core::runtime::native
