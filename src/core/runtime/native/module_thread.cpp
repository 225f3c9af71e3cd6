#include "core/runtime/native/module_thread.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/common/duration_format.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/runtime/dispatch/native_entry.hpp"
#include "core/runtime/process/ipc.hpp"

namespace kyr::core::runtime::native {

namespace asio = boost::asio;
using message_bus::BusMessage;
using message_bus::Response;

namespace detail {

// Shared by the thread and its handles: `exited` once the library is closed (what is
// handed over later is dropped at once), `released` once what it kept is dropped too.
struct ThreadExit {
  std::mutex mutex;
  bool exited = false;
  bool released = false;
  std::vector<std::shared_ptr<void>> keep;
  // The thread holds the sender and drops it as its very last step.
  std::shared_ptr<OneshotReceiver<int>> signal;
};

}  // namespace detail

namespace {

using InjectFn = std::uint8_t (*)(KyrHostServiceTable* table);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A fast module answers, and a busy relay sends again, within microseconds: look a few
// times before paying for a timer and a thread wake-up.
constexpr auto kSpin = std::chrono::microseconds(20);

template <class Ready>
bool spin_briefly(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 4 == 0) std::this_thread::yield();
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

// What the receiver holds (a value, or word that none will come), if it does within
// the spin.
template <class Receiver>
auto spin_take(const Receiver& rx) -> std::optional<decltype(rx.try_recv())> {
  std::optional<decltype(rx.try_recv())> taken;
  (void)spin_briefly([&] {
    auto got = rx.try_recv();
    if (!got && got.error().kind == RecvError::Kind::Empty) return false;
    taken.emplace(std::move(got));
    return true;
  });
  return taken;
}

template <class T>
asio::awaitable<std::optional<ResultOf<T, RecvError>>> recv_within(const OneshotReceiver<T>& rx,
                                                                   std::chrono::nanoseconds limit) {
  auto early = spin_take(rx);
  if (early) co_return std::move(early);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto got = rx.recv();
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto both = co_await race(std::move(got), std::move(wait));
  if (both.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(both));
}

// One request: queue the command, then wait for its reply within the limit.
template <class T, class Command>
asio::awaitable<Result<T>> request(ModuleCommandSender sender, std::string module_name, std::string operation,
                                   std::chrono::nanoseconds limit, Command command, OneshotReceiver<Result<T>> rx) {
  ModuleCommand queued{std::move(command)};
  auto sent = co_await sender.send(std::move(queued));
  if (!sent) co_return fail(CoreError::runtime("Module thread dead"));
  auto got = co_await recv_within(rx, limit);
  if (!got) {
    co_return fail(CoreError::runtime(
        fmt::format("Module '{}' {} timed out after {}", module_name, operation, format_duration_short(limit))));
  }
  if (!*got) co_return fail(CoreError::runtime("Module thread dropped reply"));
  co_return std::move(**got);
}

void reply(OneshotSender<Result<void>>& to, Result<void> value) { (void)std::move(to).send(std::move(value)); }

// Runs one command; true when the loop should end.
bool run_command(NativeModuleWrapper& wrapper, ModuleCommand command, const asio::any_io_executor& executor) {
  return std::visit(
      Overloaded{
          [&](ModuleCommand::Init& c) {
            reply(c.reply, wrapper.wrapper_init(c.context, &executor));
            return false;
          },
          [&](ModuleCommand::OnReady& c) {
            reply(c.reply, wrapper.wrapper_on_ready(c.context));
            return false;
          },
          [&](ModuleCommand::Handle& c) {
            (void)std::move(c.reply).send(wrapper.wrapper_handle(c.message, c.context));
            return false;
          },
          [&](ModuleCommand::KvChange& c) {
            (void)wrapper.wrapper_handle(kv_change_message(c.event), kv_change_context());
            return false;
          },
          [&](ModuleCommand::Shutdown& c) {
            reply(c.reply, wrapper.wrapper_shutdown());
            return true;
          },
      },
      command.value);
}

asio::awaitable<void> command_loop(NativeModuleWrapper* wrapper, BoundedReceiver<ModuleCommand> commands) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto ready = spin_take(commands);
    if (!ready) {
      auto got = co_await commands.recv();
      ready.emplace(std::move(got));
    }
    if (!*ready) break;
    if (run_command(*wrapper, std::move(**ready), executor)) break;
  }
}

// Hands the service table to a module that exports the injection entry.
void inject_services(NativeModuleWrapper& wrapper, std::optional<ModuleServices> services,
                     const asio::any_io_executor& host_executor, const std::shared_ptr<asio::io_context>& io,
                     const std::string& module_name) {
  const auto inject = wrapper.library().function<InjectFn>("kyr_module_inject_services_sdk");
  const std::string shown = services ? services->module_id.to_string() : module_name;
  if (inject == nullptr || !services) {
    KYR_LOG_DEBUG(kModuleThreadLogTarget,
                  fmt::format("Module '{}' does not export kyr_module_inject_services_sdk (not an SDK module or legacy)",
                              shown));
    return;
  }
  // The io_context outlives the context that points at it (the watch manager's tasks
  // and the table's runtime handle), whoever lets go of the context last.
  struct Holder {
    std::shared_ptr<asio::io_context> io;
    dispatch::NativeServiceContext context;
  };
  auto holder = std::make_shared<Holder>();
  holder->io = io;
  holder->context.host_executor = host_executor;
  holder->context.module_executor = io->get_executor();
  holder->context.services = std::move(*services);
  holder->context.services.watch_manager = std::make_shared<services::KvWatchManager>(io->get_executor());
  std::shared_ptr<const dispatch::NativeServiceContext> context(holder, &holder->context);
  void* token = dispatch::issue_native_context(std::move(context));
  auto table = dispatch::make_host_service_table(token);
  const std::uint8_t code = inject(reinterpret_cast<KyrHostServiceTable*>(&table));
  if (code == 0) {
    KYR_LOG_INFO(kModuleThreadLogTarget, fmt::format("Service vtable injected successfully for module '{}'", shown));
    wrapper.set_injected_services(token);
  } else {
    KYR_LOG_WARN(kModuleThreadLogTarget,
                 fmt::format("Service vtable injection failed for module '{}' (code: {})", shown, code));
    dispatch::release_native_context(token);
  }
}

struct ThreadStart {
  std::unique_ptr<NativeModuleWrapper> wrapper;
  std::string module_name;
  std::optional<ModuleServices> services;
  BoundedReceiver<ModuleCommand> commands;
  asio::any_io_executor host_executor;
  std::shared_ptr<detail::ThreadExit> exit;
  OneshotSender<int> exit_signal;
};

void module_thread_main(ThreadStart start) {
  const auto name = module_thread_name(start.module_name);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  {
    auto io = std::make_shared<asio::io_context>(1);
    KYR_LOG_INFO(kModuleThreadLogTarget, fmt::format("Module thread started for '{}'", start.module_name));
    try {
      inject_services(*start.wrapper, std::move(start.services), start.host_executor, io, start.module_name);
      auto* raw_io = io.get();
      asio::co_spawn(*io, command_loop(start.wrapper.get(), std::move(start.commands)),
                     [raw_io](const std::exception_ptr&) { raw_io->stop(); });
      io->run();
    } catch (const std::exception& e) {
      KYR_LOG_ERROR(kModuleThreadLogTarget,
                    fmt::format("Module thread for '{}' stopped on an error: {}", start.module_name, e.what()));
    }
    KYR_LOG_INFO(kModuleThreadLogTarget, fmt::format("Module thread exiting for '{}'", start.module_name));
    io->stop();
    start.host_executor = {};
    start.wrapper.reset();  // service context, destroy, dlclose
  }
  std::vector<std::shared_ptr<void>> keep;
  {
    std::lock_guard lock(start.exit->mutex);
    start.exit->exited = true;
    keep.swap(start.exit->keep);
  }
  keep.clear();  // files go only now that the library is closed
  std::lock_guard lock(start.exit->mutex);
  start.exit->released = true;
}

}  // namespace

std::string module_thread_name(std::string_view module_name) {
  std::string name = "kyr-mod-";
  name.append(module_name.substr(0, module_name.find('\0')));
  if (name.size() <= kThreadNameLimit) return name;
  std::size_t cut = kThreadNameLimit;
  // Back off to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

BusMessage kv_change_message(const services::KvPushItem& event) {
  const auto& change = event.second;
  const bool set = change.kind == services::KvChangeEvent::Kind::Set;
  static const std::vector<std::uint8_t> kEmpty;
  auto payload = process::encode_kv_change_payload(set ? process::KvChange::Set : process::KvChange::Deleted,
                                                   event.first, change.key, set ? change.value : kEmpty);
  BusMessage message;
  message.topic = "__kv_change";
  message.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  message.flag = 2;
  return message;
}

MessageContext kv_change_context() {
  MessageContext context;
  context.context_id = Uuid::new_v4().as_bytes();
  context.caller = ModuleId{"__host", "0.0.0", Uuid::new_v4().to_string()};
  context.timestamp = std::chrono::system_clock::now();
  context.request_id = Uuid::new_v4().to_string();
  context.target = "__kv_change";
  return context;
}

ModuleThreadHandle::ModuleThreadHandle(std::string module_name, ModuleCommandSender sender,
                                       std::shared_ptr<detail::ThreadExit> exit)
    : module_name_(std::move(module_name)), sender_(std::move(sender)), exit_(std::move(exit)) {}

asio::awaitable<Result<void>> ModuleThreadHandle::init(ModuleContext context, std::chrono::nanoseconds limit) {
  auto channel = oneshot_channel<Result<void>>();
  ModuleCommand::Init command{std::move(context), std::move(channel.first)};
  co_return co_await request<void>(sender_, module_name_, "init", limit, std::move(command), std::move(channel.second));
}

asio::awaitable<Result<void>> ModuleThreadHandle::on_ready(ModuleContext context, std::chrono::nanoseconds limit) {
  auto channel = oneshot_channel<Result<void>>();
  ModuleCommand::OnReady command{std::move(context), std::move(channel.first)};
  co_return co_await request<void>(sender_, module_name_, "on_ready", limit, std::move(command),
                                   std::move(channel.second));
}

asio::awaitable<Result<Response>> ModuleThreadHandle::handle(BusMessage message, MessageContext context,
                                                             std::chrono::nanoseconds limit) {
  auto channel = oneshot_channel<Result<Response>>();
  ModuleCommand::Handle command{std::move(message), std::move(context), std::move(channel.first)};
  co_return co_await request<Response>(sender_, module_name_, "handle", limit, std::move(command),
                                       std::move(channel.second));
}

asio::awaitable<Result<void>> ModuleThreadHandle::shutdown(std::chrono::nanoseconds limit) {
  auto channel = oneshot_channel<Result<void>>();
  ModuleCommand queued{ModuleCommand::Shutdown{std::move(channel.first)}};
  auto sent = co_await sender_.send(std::move(queued));
  if (!sent) co_return Result<void>{};
  OneshotReceiver<Result<void>> rx = std::move(channel.second);
  auto got = co_await recv_within(rx, limit);
  if (!got) {
    const auto text = fmt::format("Module '{}' shutdown timed out after {}", module_name_, format_duration_short(limit));
    KYR_LOG_WARN(kModuleThreadLogTarget, text);
    co_return fail(CoreError::timeout("shutdown", limit, text));
  }
  if (!*got) co_return Result<void>{};
  co_return std::move(**got);
}

void ModuleThreadHandle::release_after_exit(std::shared_ptr<void> files) const {
  if (!files) return;
  std::unique_lock lock(exit_->mutex);
  if (!exit_->exited) {
    exit_->keep.push_back(std::move(files));
    return;
  }
  lock.unlock();
  files.reset();
}

asio::awaitable<bool> ModuleThreadHandle::wait_exit(std::chrono::nanoseconds limit) const {
  if (exited()) co_return true;
  auto signal = exit_->signal;
  (void)co_await recv_within(*signal, limit);
  co_return exited();
}

bool ModuleThreadHandle::exited() const {
  std::lock_guard lock(exit_->mutex);
  return exit_->released;
}

ThreadStarter default_thread_starter() {
  return [](std::move_only_function<void()> body) { std::thread(std::move(body)).detach(); };
}

Result<std::shared_ptr<ModuleThreadHandle>> spawn_module_thread(std::unique_ptr<NativeModuleWrapper> wrapper,
                                                                std::string module_name,
                                                                std::optional<ModuleServices> services,
                                                                asio::any_io_executor host_executor,
                                                                const ThreadStarter& starter) {
  auto channel = bounded_channel<ModuleCommand>(kCommandChannelCapacity);
  auto exit = std::make_shared<detail::ThreadExit>();
  auto signal = oneshot_channel<int>();
  exit->signal = std::make_shared<OneshotReceiver<int>>(std::move(signal.second));
  auto start = std::make_shared<ThreadStart>(ThreadStart{std::move(wrapper), module_name, std::move(services),
                                                         std::move(channel.second), std::move(host_executor), exit,
                                                         std::move(signal.first)});
  try {
    starter([start]() mutable {
      ThreadStart mine = std::move(*start);
      start.reset();
      module_thread_main(std::move(mine));
    });
  } catch (const std::system_error& e) {
    return fail(CoreError::runtime(fmt::format("Failed to spawn module thread: {}", e.what())));
  } catch (const std::exception& e) {
    return fail(CoreError::runtime(fmt::format("Failed to spawn module thread: {}", e.what())));
  }
  return std::make_shared<ModuleThreadHandle>(std::move(module_name), std::move(channel.first), std::move(exit));
}

}  // namespace kyr::core::runtime::native
