#include "core/runtime/native/native_wrapper.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/dispatch/native_entry.hpp"
#include "core/runtime/native/c_message.hpp"

namespace kyr::core::runtime::native {

namespace {

using message_bus::BusMessage;
using message_bus::Response;

std::string state_name(ModuleLifecycleState s) {
  switch (s) {
    case ModuleLifecycleState::Loading: return "Loading";
    case ModuleLifecycleState::Initializing: return "Initializing";
    case ModuleLifecycleState::Ready: return "Ready";
    case ModuleLifecycleState::Degraded: return "Degraded";
    case ModuleLifecycleState::ShuttingDown: return "ShuttingDown";
    case ModuleLifecycleState::Stopped: return "Stopped";
    case ModuleLifecycleState::Failed: return "Failed";
  }
  return "Failed";
}

// SDK calls run with the module thread's run time current; the module finds it there.
template <class F>
auto call_with_safety(F&& call) {
  KYR_LOG_DEBUG(kWrapperLogTarget, "call_with_safety", {{"in_runtime", true}});
  return call();
}

BusMessage c_reply(bool ok, std::string text) {
  BusMessage reply;
  reply.topic = ok ? "response" : "error";
  reply.ttl = Duration{30, 0};
  reply.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  reply.flag = ok ? 2 : 3;
  return reply;
}

}  // namespace

NativeModuleWrapper::NativeModuleWrapper(NativeLibrary library, NativeEntries entries)
    : entries_(entries), library_(std::move(library)) {}

NativeModuleWrapper::~NativeModuleWrapper() {
  if (injected_services_ != nullptr) dispatch::release_native_context(std::exchange(injected_services_, nullptr));
  destroy_instance();
  library_.close();
}

void NativeModuleWrapper::destroy_instance() {
  if (destroyed_ || entries_.module_handle == nullptr || entries_.vtable.destroy == nullptr) return;
  destroyed_ = true;
  entries_.vtable.destroy(entries_.module_handle);
}

Result<void> NativeModuleWrapper::wrapper_init(const ModuleContext& context,
                                               const boost::asio::any_io_executor* runtime) {
  if (auto moved = lifecycle_->transition(ModuleLifecycleState::Initializing); !moved) {
    return fail(CoreError::init(fmt::format("Failed to transition to Initializing: {}", moved.error().to_string())));
  }
  if (sdk_lifecycle_path()) {
    const auto init = library_.symbol("kyr_module_init_sdk");
    if (!init) return fail(CoreError::init(fmt::format("SDK init function not found: {}", init.error())));
    const auto parts = sdk_context_parts(context);
    auto done = call_with_safety([&] { return sdk_init(reinterpret_cast<SdkLifecycleFn>(*init), parts); });
    if (!done) {
      fail_lifecycle();
      return fail(CoreError::init(fmt::format("SDK module initialization failed: {}", done.error())));
    }
  } else {
    std::string config;
    try {
      config = context.config.dump();
    } catch (const std::exception& e) {
      return fail(CoreError::init(fmt::format("Config serialization failed: {}", e.what())));
    }
    const std::optional<std::string> id = context.module_id.to_string();
    const auto id_text = id->find('\0') == std::string::npos ? id : std::nullopt;
    const std::optional<std::string> config_text =
        config.find('\0') == std::string::npos ? std::optional<std::string>(config) : std::nullopt;
    const CContext c_context{c_text_or_null(id_text), c_text_or_null(config_text)};
    const std::uint8_t status = entries_.vtable.init(entries_.module_handle, &c_context);
    if (status != 1) {
      fail_lifecycle();
      return fail(CoreError::init("Module initialization failed"));
    }
    const auto init_full = library_.function<KyrModuleInitFullFn>("kyr_module_init_full");
    if (init_full == nullptr) {
      KYR_LOG_WARN(kWrapperLogTarget, "Module does not export kyr_module_init_full - using legacy C ABI v2.0 behavior");
      KYR_LOG_WARN(kWrapperLogTarget,
                   "This means KyrModule::init() was NOT called! Module may not be fully functional.");
    } else {
      KYR_LOG_INFO(kWrapperLogTarget,
                   "Module exports kyr_module_init_full - calling with full ModuleContext and runtime handle");
      if (runtime == nullptr || !*runtime) {
        KYR_LOG_ERROR(kWrapperLogTarget,
                      "Failed to get runtime handle for module init: no run time on the calling thread");
        return fail(CoreError::init(
            "No asynchronous run time available for kyr_module_init_full: no run time on the calling thread"));
      }
      auto c_module_context = OwnedCModuleContext::build(context);
      if (!c_module_context) {
        return fail(CoreError::init(fmt::format("Config serialization failed: {}", c_module_context.error())));
      }
      auto handle_copy = std::make_unique<boost::asio::any_io_executor>(*runtime);
      const std::uint8_t code = init_full(entries_.module_handle, (*c_module_context)->get(), handle_copy.get());
      if (code == 0) {
        fail_lifecycle();
        return fail(CoreError::init("Module kyr_module_init_full returned failure (0)"));
      }
      if (code != 1) {
        fail_lifecycle();
        return fail(CoreError::init(fmt::format("Module kyr_module_init_full returned unexpected code: {}", code)));
      }
      KYR_LOG_INFO(kWrapperLogTarget, "Module fully initialized via kyr_module_init_full");
    }
  }
  if (auto moved = lifecycle_->transition(ModuleLifecycleState::Ready); !moved) {
    return fail(CoreError::init(fmt::format("Failed to transition to Ready: {}", moved.error().to_string())));
  }
  return {};
}

Result<void> NativeModuleWrapper::wrapper_on_ready(const ModuleContext& context) {
  const auto state = lifecycle_->state();
  if (state != ModuleLifecycleState::Ready) {
    return fail(CoreError::runtime(
        fmt::format("Module must be initialized before calling on_ready (state: {})", state_name(state))));
  }
  if (sdk_lifecycle_path()) {
    const auto on_ready = library_.symbol("kyr_module_on_ready_sdk");
    if (!on_ready) return fail(CoreError::runtime(fmt::format("SDK on_ready function not found: {}", on_ready.error())));
    const auto parts = sdk_context_parts(context);
    auto done = call_with_safety([&] { return sdk_on_ready(reinterpret_cast<SdkLifecycleFn>(*on_ready), parts); });
    if (!done) return fail(CoreError::runtime(fmt::format("SDK module on_ready failed: {}", done.error())));
    return {};
  }
  const auto on_ready = library_.function<KyrModuleOnReadyFn>("kyr_module_on_ready");
  if (on_ready == nullptr) {
    KYR_LOG_WARN(kWrapperLogTarget, "Module does not export kyr_module_on_ready - legacy module without async initialization");
    return {};
  }
  KYR_LOG_INFO(kWrapperLogTarget, "Module exports kyr_module_on_ready - calling with ModuleContext");
  auto c_module_context = OwnedCModuleContext::build(context);
  if (!c_module_context) {
    return fail(CoreError::runtime(fmt::format("Config serialization failed: {}", c_module_context.error())));
  }
  const std::uint8_t code = on_ready(entries_.module_handle, (*c_module_context)->get());
  if (code == 1) {
    KYR_LOG_INFO(kWrapperLogTarget, "Module on_ready completed successfully");
    return {};
  }
  if (code == 0) return fail(CoreError::runtime("Module on_ready returned failure (0)"));
  return fail(CoreError::runtime(fmt::format("Module on_ready returned unexpected code: {}", code)));
}

Result<Response> NativeModuleWrapper::wrapper_handle(const BusMessage& message, const MessageContext& context) {
  const auto state = lifecycle_->state();
  if (state != ModuleLifecycleState::Ready && state != ModuleLifecycleState::Degraded) {
    return fail(
        CoreError::runtime(fmt::format("Module not ready to handle messages (state: {})", state_name(state))));
  }
  if (entries_.handle_sdk != nullptr) {
    auto answer = call_with_safety(
        [&] { return sdk_handle(entries_.handle_sdk, entries_.free_buffer_sdk, message, context); });
    if (!answer) return fail(CoreError::runtime(fmt::format("SDK handler error: {}", answer.error())));
    return std::move(*answer);
  }
  static const std::vector<std::uint8_t> kNoPayload;
  const auto& payload = message.payload ? *message.payload : kNoPayload;
  const OwnedCMessage c_message(message.topic, payload, message.flag);
  const CResponse response = entries_.vtable.handle(entries_.module_handle, c_message.get());
  auto text = take_c_response(response, entries_.free_string);
  if (text) return Response{Response::Message{c_reply(true, std::move(*text))}};
  return Response{Response::Message{c_reply(false, std::move(text.error()))}};
}

Result<void> NativeModuleWrapper::wrapper_shutdown() {
  const auto state = lifecycle_->state();
  if (state == ModuleLifecycleState::Stopped || state == ModuleLifecycleState::Failed) return {};
  (void)lifecycle_->transition(ModuleLifecycleState::ShuttingDown);
  if (entries_.handle_sdk != nullptr) {
    // No module code runs; a hybrid module's instance is still destroyed at drop.
    (void)lifecycle_->transition(ModuleLifecycleState::Stopped);
    return {};
  }
  const std::uint8_t clean = entries_.vtable.shutdown(entries_.module_handle);
  destroy_instance();
  if (clean == 1) {
    (void)lifecycle_->transition(ModuleLifecycleState::Stopped);
    return {};
  }
  fail_lifecycle();
  return fail(CoreError::runtime("Module shutdown failed"));
}

Result<std::unique_ptr<NativeModuleWrapper>> make_native_wrapper(NativeLibrary library) {
  auto entries = select_module_entries(library);
  if (!entries) return fail(std::move(entries.error()));
  return std::make_unique<NativeModuleWrapper>(std::move(library), *entries);
}

}  // namespace kyr::core::runtime::native
