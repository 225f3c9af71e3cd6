#pragma once
// The thread of one native module. Every call into the module's library happens there,
// one command at a time, on the thread's own io_context; the host sends commands over
// a bounded channel and waits for each one-shot reply within a time limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async/bounded_channel.hpp"
#include "core/async/oneshot_channel.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/runtime/dispatch/service_context.hpp"
#include "core/runtime/native/module_context.hpp"
#include "core/runtime/native/native_wrapper.hpp"
#include "core/services/kv_watch_manager.hpp"

namespace kyr::core::runtime::native {

inline constexpr std::string_view kModuleThreadLogTarget = "kyr_core::runtime::native::module_thread";
inline constexpr std::size_t kCommandChannelCapacity = 256;
// The kernel keeps 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameLimit = 15;

// The module's services as the service calls read them; the module thread adds the
// watch manager, whose forwarding tasks run on the thread's own io_context.
using ModuleServices = dispatch::ProcessServiceContext;

struct ModuleCommand {
  struct Init {
    ModuleContext context;
    OneshotSender<Result<void>> reply;
  };
  struct OnReady {
    ModuleContext context;
    OneshotSender<Result<void>> reply;
  };
  struct Handle {
    message_bus::BusMessage message;
    MessageContext context;
    OneshotSender<Result<message_bus::Response>> reply;
  };
  struct Shutdown {
    OneshotSender<Result<void>> reply;
  };
  struct KvChange {
    services::KvPushItem event;
  };
  std::variant<Init, OnReady, Handle, Shutdown, KvChange> value;
};

using ModuleCommandSender = BoundedSender<ModuleCommand>;

// "kyr-mod-" and the name, cut to the kernel's limit at a character boundary.
[[nodiscard]] std::string module_thread_name(std::string_view module_name);

// The `__kv_change` message and its context for one pushed change.
[[nodiscard]] message_bus::BusMessage kv_change_message(const services::KvPushItem& event);
[[nodiscard]] MessageContext kv_change_context();

namespace detail {
struct ThreadExit;
}

// The host's side of a module thread. The thread is detached: it ends after a Shutdown
// command or when every command sender is gone; dropping the handle drops one sender.
class ModuleThreadHandle {
 public:
  ModuleThreadHandle(std::string module_name, ModuleCommandSender sender, std::shared_ptr<detail::ThreadExit> exit);
  ModuleThreadHandle(const ModuleThreadHandle&) = delete;
  ModuleThreadHandle& operator=(const ModuleThreadHandle&) = delete;

  [[nodiscard]] const std::string& module_name() const { return module_name_; }
  [[nodiscard]] ModuleCommandSender command_sender() const { return sender_; }

  // Runtime errors "Module thread dead", "Module thread dropped reply" and
  // "Module '{}' <op> timed out after {}"; the module's own error unchanged. The time
  // limit starts once the command is queued; a late command still runs.
  boost::asio::awaitable<Result<void>> init(ModuleContext context, std::chrono::nanoseconds limit);
  boost::asio::awaitable<Result<void>> on_ready(ModuleContext context, std::chrono::nanoseconds limit);
  boost::asio::awaitable<Result<message_bus::Response>> handle(message_bus::BusMessage message, MessageContext context,
                                                               std::chrono::nanoseconds limit);
  // Ok when the thread is already gone or drops the reply; the module's error; a time-out
  // is logged and reported as CoreError::Timeout.
  boost::asio::awaitable<Result<void>> shutdown(std::chrono::nanoseconds limit);

  // Keeps `files` alive until the thread has closed the module's library; drops them at
  // once when it already has.
  void release_after_exit(std::shared_ptr<void> files) const;
  // Whether the thread ended (library closed, what it kept dropped) within `limit`.
  boost::asio::awaitable<bool> wait_exit(std::chrono::nanoseconds limit) const;
  [[nodiscard]] bool exited() const;

 private:
  std::string module_name_;
  ModuleCommandSender sender_;
  std::shared_ptr<detail::ThreadExit> exit_;
};

// Starts an OS thread with a body; throws std::system_error when none can be made.
using ThreadStarter = std::function<void(std::move_only_function<void()>)>;
[[nodiscard]] ThreadStarter default_thread_starter();

// Spawns the thread; `host_executor` runs the module's service calls. A thread that
// cannot be created fails the spawn with CoreError::Runtime "Failed to spawn module
// thread: {}" (the wrapper is then dropped on the calling thread).
[[nodiscard]] Result<std::shared_ptr<ModuleThreadHandle>> spawn_module_thread(
    std::unique_ptr<NativeModuleWrapper> wrapper, std::string module_name, std::optional<ModuleServices> services,
    boost::asio::any_io_executor host_executor, const ThreadStarter& starter = default_thread_starter());

}  // namespace kyr::core::runtime::native
