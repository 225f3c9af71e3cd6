/*
 * Lets native modules call the host's services through plain C functions. The host registers a
 * module's context for a token, builds the service table around that token, and later removes it.
 * A call looks the token up, copies the names and the request, runs the routed coroutine on the
 * host's executor and blocks the module's thread on a future until the result can be copied out.
 * The token map behind one shared mutex is the only state the calls share here. A release by the
 * module only marks its entry; the host's own release drops it.
 */
#include "core/runtime/dispatch/native_entry.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/formats/utf8.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"
#include "core/runtime/dispatch/json_dispatch.hpp"

namespace kyr::core::dispatch {
namespace {

// The context stays held after the module has released it: the flag stops new calls, while the
// memory, including the executor behind the table's runtime_handle, lasts until the host removes
// the entry.
struct Issued {
  std::shared_ptr<const NativeServiceContext> context;
  bool released_by_module = false;
};

// Maps tokens to contexts. Lookups take the lock shared, so calls from several threads do not hold
// each other up; changes take it exclusively.
class IssuedContexts {
 public:
  void* add(std::shared_ptr<const NativeServiceContext> context) {
    std::unique_lock lock(mutex_);
    // Tokens are never reused, so a stale pointer cannot reach a later module's context.
    const auto token = next_++;
    // Tokens count up from 0x1000, so the first module gets 0x1000 and the next 0x1001. They are
    // map keys in pointer form and must not be dereferenced.
    entries_.emplace(token, Issued{std::move(context), false});
    return reinterpret_cast<void*>(token);
  }

  // The live context of a token, or null.
  std::shared_ptr<const NativeServiceContext> find(void* token) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(reinterpret_cast<std::uintptr_t>(token));
    if (it == entries_.end() || it->second.released_by_module) return nullptr;
    // Returns a copy of the handle, made under the lock: a call that has it keeps the context
    // alive even if the host removes the token meanwhile.
    return it->second.context;
  }

  // Unlike find, this ignores the released flag and takes no share in ownership, so the pointer is
  // good only while the entry stays in the map.
  const NativeServiceContext* peek(void* token) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(reinterpret_cast<std::uintptr_t>(token));
    return it == entries_.end() ? nullptr : it->second.context.get();
  }

  void mark_released(void* token) {
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(reinterpret_cast<std::uintptr_t>(token));
    if (it != entries_.end()) it->second.released_by_module = true;
  }

  void remove(void* token) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // unlocked first, and a context whose last handle this is gets destroyed outside it.
    std::shared_ptr<const NativeServiceContext> last;
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(reinterpret_cast<std::uintptr_t>(token));
    if (it == entries_.end()) return;
    last = std::move(it->second.context);  // released after the lock
    entries_.erase(it);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uintptr_t next_ = 0x1000;
  std::unordered_map<std::uintptr_t, Issued> entries_;
};

IssuedContexts& issued() {
  static auto* contexts = new IssuedContexts();  // never destroyed: modules may call during exit
  return *contexts;
}

// Whether this thread is running the executor's context, where blocking on a call that
// needs that context would wait forever.
bool runs_executor(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  // target gives null unless the wrapped executor has exactly the type asked for, so each
  // supported type is tried in turn.
  if (const auto* io = ex.target<IoExecutor>()) return io->running_in_this_thread();
  if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) {
    // Asks the inner executor, not the strand: a strand only knows whether it is itself running
    // here, but blocking any thread of its io_context is what matters.
    return strand->get_inner_executor().running_in_this_thread();
  }
  if (const auto* pool = ex.target<boost::asio::thread_pool::executor_type>()) return pool->running_in_this_thread();
  return false;
}

// Whether the executor's context has stopped, so that nothing spawned on it would run.
bool stopped(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return io->context().stopped();
  if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor().context().stopped();
  }
  return false;
}

// Hands `bytes` to the module as one exact-size C-heap block; false when none could be
// allocated.
bool hand_over(std::string_view bytes, std::uint8_t** out_ptr, std::uint64_t* out_len) {
  // Nothing to allocate counts as success; the out values keep the null and 0 that the entry has
  // set.
  if (bytes.empty()) return true;
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (block == nullptr) return false;
  std::memcpy(block, bytes.data(), bytes.size());
  *out_ptr = block;
  *out_len = bytes.size();
  return true;
}

std::int32_t fail(std::string_view text, std::uint8_t** out_ptr, std::uint64_t* out_len) {
  // The result is ignored: if no memory is left for the text, the module still gets -1, with null
  // and 0.
  hand_over(text, out_ptr, out_len);
  return -1;
}

std::string_view as_text(const std::uint8_t* p, std::uint64_t n) {
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

boost::asio::awaitable<DispatchResult> route(std::shared_ptr<const NativeServiceContext> ctx, std::string service,
                                             std::string method, std::vector<std::uint8_t> request) {
  // The first byte alone picks the format, and an empty request counts as JSON. Leading blanks are
  // not skipped: " {" goes to Cap'n Proto. The emptiness test must come first, as front() needs an
  // element.
  const bool json = request.empty() || request.front() == '{' || request.front() == '[';
  if (json) {
    auto result = co_await dispatch_json_service_call(std::move(ctx), std::move(service), std::move(method),
                                                      std::move(request));
    co_return result;
  }
  auto result = co_await dispatch_capnp_service_call(std::move(ctx), std::move(service), std::move(method),
                                                     std::move(request));
  co_return result;
}

}  // namespace

void* issue_native_context(std::shared_ptr<const NativeServiceContext> context) {
  return issued().add(std::move(context));
}

HostServiceTable make_host_service_table(void* token) {
  HostServiceTable table{};
  table.version = kHostServiceTableVersion;
  table.context = token;
  table.service_call = &service_call_entry;
  table.free_buffer = &host_free_buffer;
  table.release_context = &host_release_context;
  // An unknown token leaves runtime_handle null from the zero initialization above. Otherwise the
  // handle points into the context itself; the cast is needed because contexts are held as const.
  if (const auto* ctx = issued().peek(token)) {
    table.runtime_handle = const_cast<boost::asio::any_io_executor*>(&ctx->module_executor);
  }
  return table;
}

void release_native_context(void* token) { issued().remove(token); }

}  // namespace kyr::core::dispatch

extern "C" {

std::int32_t service_call_entry(void* context, const std::uint8_t* service, std::uint64_t service_len,
                                const std::uint8_t* method, std::uint64_t method_len, const std::uint8_t* request,
                                std::uint64_t request_len, std::uint8_t** out_ptr, std::uint64_t* out_len) {
  using namespace kyr::core::dispatch;
  if (out_ptr == nullptr || out_len == nullptr) return -1;
  *out_ptr = nullptr;
  *out_len = 0;
  // Nothing may unwind into the module's C frames.
  try {
    // The request pointer must not be null even when its length is 0.
    if (service == nullptr || method == nullptr || request == nullptr) {
      return fail("Null pointer in service call", out_ptr, out_len);
    }
    const auto service_name = as_text(service, service_len);
    const auto method_name = as_text(method, method_len);
    if (!kyr::core::is_valid_utf8(service_name)) return fail("Invalid UTF-8 in service name", out_ptr, out_len);
    if (!kyr::core::is_valid_utf8(method_name)) return fail("Invalid UTF-8 in method name", out_ptr, out_len);
    auto ctx = issued().find(context);
    if (!ctx) return fail("Invalid service context: not issued by the host or already released", out_ptr, out_len);
    if (runs_executor(ctx->host_executor)) {
      return fail("Service call from a thread of the host runtime: it cannot wait for itself; call from a module thread",
                  out_ptr, out_len);
    }
    if (stopped(ctx->host_executor)) return fail("Host runtime is not running", out_ptr, out_len);
    // Copied out first, because ctx is moved into the coroutine on the next line and is empty
    // afterwards.
    const auto executor = ctx->host_executor;
    auto work = route(std::move(ctx), std::string(service_name), std::string(method_name),
                      std::vector<std::uint8_t>(request, request + request_len));
    // use_future carries an exception thrown in the coroutine into the future; get() rethrows it
    // on this thread, where the handlers below turn it into an error text.
    auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    auto result = future.get();
    if (!result) {
      return fail(result.error(), out_ptr, out_len);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(result->data()), result->size());
    // When the result cannot be allocated, the call has already taken effect in the host; the
    // module sees -1 without a text.
    if (!hand_over(bytes, out_ptr, out_len)) return -1;
    return 0;
  } catch (const std::exception& e) {
    return fail(std::string("Service call failed inside the host: ") + e.what(), out_ptr, out_len);
  } catch (...) {
    return fail("Service call failed inside the host", out_ptr, out_len);
  }
}

void host_free_buffer(std::uint8_t* ptr, std::uint64_t len) {
  // Blocks come from malloc in hand_over, so they go back through free here and not through the
  // module's own allocator.
  if (ptr != nullptr && len != 0) std::free(ptr);
}

void host_release_context(void* context) {
  if (context == nullptr) return;
  kyr::core::dispatch::issued().mark_released(context);
}

}  // extern "C"
