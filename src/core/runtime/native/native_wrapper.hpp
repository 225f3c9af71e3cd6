#pragma once
// One loaded native module: its library, entry points and lifecycle cell, driven one
// operation at a time by the module's own thread. Every call into the module happens
// here, on that thread.
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/message_bus/bus_message.hpp"
#include "core/runtime/lifecycle/module_lifecycle.hpp"
#include "core/runtime/native/module_context.hpp"
#include "core/runtime/native/native_library.hpp"
#include "core/runtime/native/sdk_codec.hpp"

namespace kyr::core::runtime::native {

inline constexpr std::string_view kWrapperLogTarget = "kyr_core::runtime::native::wrapper";

class NativeModuleWrapper {
 public:
  NativeModuleWrapper(NativeLibrary library, NativeEntries entries);
  // Releases the injected service context, destroys the module instance if that has
  // not happened yet, then closes the library.
  ~NativeModuleWrapper();
  NativeModuleWrapper(const NativeModuleWrapper&) = delete;
  NativeModuleWrapper& operator=(const NativeModuleWrapper&) = delete;

  // `runtime` is the calling thread's executor, handed to kyr_module_init_full as an
  // opaque handle; null means there is none.
  Result<void> wrapper_init(const ModuleContext& context, const boost::asio::any_io_executor* runtime);
  Result<void> wrapper_on_ready(const ModuleContext& context);
  // A C ABI module's failure is a successful error reply, not an error.
  Result<message_bus::Response> wrapper_handle(const message_bus::BusMessage& message,
                                               const MessageContext& context);
  Result<void> wrapper_shutdown();

  [[nodiscard]] const NativeLibrary& library() const { return library_; }
  [[nodiscard]] const std::shared_ptr<ModuleLifecycle>& lifecycle() const { return lifecycle_; }
  [[nodiscard]] const NativeEntries& entries() const { return entries_; }
  // The token of the service context the module accepted; released with the wrapper.
  void set_injected_services(void* token) { injected_services_ = token; }

  nlohmann::ordered_json config = nlohmann::ordered_json::object();

 private:
  [[nodiscard]] bool sdk_lifecycle_path() const { return entries_.module_handle == nullptr && entries_.handle_sdk; }
  // destroy runs once per factory handle, whichever path gets there first.
  void destroy_instance();
  void fail_lifecycle() const { (void)lifecycle_->transition(ModuleLifecycleState::Failed); }

  void* injected_services_ = nullptr;
  NativeEntries entries_;
  std::shared_ptr<ModuleLifecycle> lifecycle_ = std::make_shared<ModuleLifecycle>();
  bool destroyed_ = false;
  NativeLibrary library_;
};

// Builds the wrapper of an opened, gated library: picks the ABI and, for a C ABI
// module, calls its factory.
[[nodiscard]] Result<std::unique_ptr<NativeModuleWrapper>> make_native_wrapper(NativeLibrary library);

}  // namespace kyr::core::runtime::native
