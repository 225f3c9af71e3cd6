/*
 * Runs native fixture modules on threads of their own, from start through init and requests to
 * shutdown and exit, and checks the messages and contexts built for them. Commands are awaitables
 * that the fixture's runtime drives, and a module works through its commands one after another.
 * The tests watch and steer a module through variables its library exports, reached by opening the
 * same library again. They also cover time limits, a thread that cannot start, and the service
 * table offered to a module.
 */
#include "core/runtime/native/module_thread.hpp"

#include <gtest/gtest.h>

#include <capnp/serialize.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/runtime/native/native_delivery.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/noop_services.hpp"
#include "core/services/watch_acl.hpp"
#include "schema/process_ipc.capnp.h"
#include "support/native_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::runtime::native {
namespace {

using namespace std::chrono_literals;

// Opens the library a second time beside the module's own handle. The loader keeps one copy of a
// library opened twice, so symbols found here are the very variables the module uses. The returned
// object must stay alive as long as references into it are used.
NativeLibrary thread_fixture_peek(const std::string& name) {
  auto lib = open_module_library(testing::native_fixture_path(name));
  EXPECT_TRUE(lib);
  return lib ? std::move(*lib) : NativeLibrary();
}

// The library moves into the wrapper, which owns it from then on, and the wrapper in turn moves
// into the thread.
std::unique_ptr<NativeModuleWrapper> thread_wrapper(const std::string& name) {
  auto lib = open_module_library(testing::native_fixture_path(name));
  auto wrapper = make_native_wrapper(std::move(*lib));
  EXPECT_TRUE(wrapper) << wrapper.error().to_string();
  return std::move(*wrapper);
}

// The id is the same for every test, whatever name the thread was given.
ModuleContext thread_context() {
  ModuleContext c;
  c.module_id = ModuleId{"echo", "1.0.0", "i1"};
  return c;
}

// Linux lists each thread of the process as a directory here, with its name in comm. A thread that
// ends during the walk leaves an unreadable file, which gives an empty line and so no match.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

// Adds a way to start a fixture module on the runtime that the base class provides and that also
// drives the awaitables.
class ModuleThreadTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<ModuleThreadHandle> spawn(const std::string& variant, const std::string& name,
                                            std::optional<ModuleServices> services = std::nullopt) {
    // Without services the module runs with no service table. A failed start gives a null handle,
    // which callers check before using it.
    auto handle = spawn_module_thread(thread_wrapper(variant), name, std::move(services), runtime_.executor());
    EXPECT_TRUE(handle) << handle.error().to_string();
    return handle ? *handle : nullptr;
  }
};

// The kernel keeps 15 bytes of a thread name, and the prefix takes 8, which leaves 7 for the
// module. Six letters and a two-byte character need 8, so the whole character goes and 14 bytes
// remain.
TEST(ModuleThreadName, CutToTheKernelLimitAtACharacterBoundary) {
  EXPECT_EQ(module_thread_name("echo"), "kyr-mod-echo");
  EXPECT_EQ(module_thread_name("abcdefghij"), "kyr-mod-abcdefg");
  // "é" is two bytes; the cut never splits it.
  EXPECT_EQ(module_thread_name("abcdef\xC3\xA9"), "kyr-mod-abcdef");
  // A null byte ends the name, as the kernel reads it as a C string: what follows it is dropped.
  EXPECT_EQ(module_thread_name(std::string("ab\0cd", 5)), "kyr-mod-ab");
}

TEST_F(ModuleThreadTest, RunsCommandsOnANamedThreadAndEndsOnShutdown) {
  auto peek = thread_fixture_peek("c_echo");
  auto& destroyed = *static_cast<int*>(*peek.symbol("fixture_destroy_count"));
  // The counter belongs to the library and keeps counting across tests, so only the difference
  // from this value means anything.
  const int before = destroyed;
  auto thread = spawn("c_echo", "echo");
  ASSERT_TRUE(thread);
  EXPECT_TRUE(run(thread->init(thread_context(), 5s)));
  // The name is looked up after init has completed, when the thread is certain to have started and
  // run a command.
  EXPECT_TRUE(thread_named("kyr-mod-echo"));
  EXPECT_EQ(testing::native_answer(run(thread->handle(testing::native_message("echo", "hi"), MessageContext{}, 5s))), "hi");
  EXPECT_TRUE(run(thread->shutdown(5s)));
  // Waiting for the exit comes before reading the counter, because the module is destroyed on its
  // own thread.
  EXPECT_TRUE(run(thread->wait_exit(5s)));
  EXPECT_EQ(destroyed - before, 1);
  // The thread is gone: requests fail at once, a shutdown succeeds.
  auto late = run(thread->init(thread_context(), 5s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Runtime error: Module thread dead");
  EXPECT_TRUE(run(thread->shutdown(5s)));
}

TEST_F(ModuleThreadTest, AnEndedThreadHasDroppedWhatItKept) {
  // What the thread keeps (a bundle's files) may take a while to go; an unload that saw
  // the thread end must not come back before they went.
  auto thread = spawn("c_echo", "echo");
  ASSERT_TRUE(thread);
  EXPECT_TRUE(run(thread->init(thread_context(), 5s)));
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // A deleter that takes 300 ms stands for files that are slow to go. The flag is set only once
  // the object is deleted.
  thread->release_after_exit(std::shared_ptr<void>(new int(0), [dropped](void* p) {
    std::this_thread::sleep_for(300ms);
    delete static_cast<int*>(p);
    dropped->store(true);
  }));
  EXPECT_TRUE(run(thread->shutdown(5s)));
  // The library is closed by now and the files are on their way out.
  std::this_thread::sleep_for(50ms);
  // After the 50 ms pause this wait falls within the 300 ms of the deleter. If it came back when
  // the library closed instead of after the drop, the flag would still be false.
  EXPECT_TRUE(run(thread->wait_exit(5s)));
  EXPECT_TRUE(dropped->load());
  EXPECT_TRUE(thread->exited());
}

TEST_F(ModuleThreadTest, TimeLimitsOfEachRequest) {
  auto peek = thread_fixture_peek("c_echo");
  // The module reads this as the length of its sleep, so the test can make it slow or quick
  // between commands.
  auto& sleep_ms = *static_cast<volatile int*>(*peek.symbol("fixture_sleep_ms"));
  auto thread = spawn("c_echo", "slow");
  sleep_ms = 300;
  // The module sleeps 300 ms against a limit of 50 ms. The limit ends the waiting, not the
  // command, which goes on running on the module's thread.
  auto init = run(thread->init(thread_context(), 50ms));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().to_string(), "Runtime error: Module 'slow' init timed out after 50ms");
  // The late init still completes; the next command waits for it.
  sleep_ms = 0;
  // An answer here shows that a time-out leaves the thread usable. Its 5 s also cover the time
  // spent queued behind the late init.
  EXPECT_EQ(testing::native_answer(run(thread->handle(testing::native_message("echo", "after"), MessageContext{}, 5s))), "after");

  sleep_ms = 300;
  auto handled = run(thread->handle(testing::native_message("sleep"), MessageContext{}, 50ms));
  // The helper turns an error into text, so the time-out is compared as a string with the prefix
  // "bus: ".
  EXPECT_EQ(testing::native_answer(handled), "bus: Runtime error: Module 'slow' handle timed out after 50ms");
  // The time spent waiting behind the 300 ms sleep counts against the limit, so this one is far
  // longer.
  auto ready = run(thread->on_ready(thread_context(), 10s));  // queued behind the sleep; ends well
  EXPECT_TRUE(ready) << ready.error().to_string();

  // A shutdown behind a busy module times out: reported as a time-out, not success.
  auto busy = [](std::shared_ptr<ModuleThreadHandle> t) -> boost::asio::awaitable<Result<message_bus::Response>> {
    auto message = testing::native_message("sleep");
    MessageContext context;
    co_return co_await t->handle(std::move(message), std::move(context), 10s);
  };
  // Starts the slow request in the background and gives a future, so the test can send the
  // shutdown while the module is still busy.
  auto pending = boost::asio::co_spawn(runtime_.executor(), busy(thread), boost::asio::use_future);
  // The module sets this from its own thread. Without volatile the compiler could read it once and
  // spin on the old value for good.
  auto& sleeping = *static_cast<volatile int*>(*peek.symbol("fixture_sleeping"));
  while (sleeping == 0) std::this_thread::yield();  // the module is inside its slow call
  log::ScopedLogCapture capture;
  auto down = run(thread->shutdown(50ms));
  ASSERT_FALSE(down);
  // Shutdown reports its own error kind, so a caller can tell a module that is still busy from one
  // that failed.
  EXPECT_EQ(down.error().kind(), CoreError::Kind::Timeout);
  EXPECT_NE(down.error().to_string().find("Module 'slow' shutdown timed out after 50ms"), std::string::npos);
  EXPECT_EQ(capture.sink().count("Module 'slow' shutdown timed out after 50ms"), 1U);
  sleep_ms = 0;
  (void)pending.get();
  // No second shutdown is sent: the one that timed out is still queued, and the thread ends once
  // the slow call is over.
  EXPECT_TRUE(run(thread->wait_exit(5s)));
}

TEST_F(ModuleThreadTest, ThreadCreationFailureIsARuntimeErrorAndReleasesTheModule) {
  auto peek = thread_fixture_peek("c_echo");
  auto& destroyed = *static_cast<int*>(*peek.symbol("fixture_destroy_count"));
  const int before = destroyed;
  // Stands for a system that is out of threads: it throws without ever running the function it was
  // given.
  const ThreadStarter refuse = [](std::move_only_function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
  };
  auto handle = spawn_module_thread(thread_wrapper("c_echo"), "echo", std::nullopt, runtime_.executor(), refuse);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), CoreError::Kind::Runtime);
  EXPECT_EQ(handle.error().to_string().rfind("Runtime error: Failed to spawn module thread: no threads", 0), 0U);
  // The module was already created when the start failed, so the failure path has to destroy it,
  // exactly once, although no thread ever ran.
  EXPECT_EQ(destroyed - before, 1);
  // The host goes on: the next module starts.
  auto next = spawn("c_echo", "echo2");
  EXPECT_TRUE(run(next->init(thread_context(), 5s)));
  EXPECT_TRUE(run(next->shutdown(5s)));
}

// Grants reading and writing on a store that the caller may also keep, so a test can look at what
// the module wrote.
ModuleServices kv_services(const ModuleId& id, std::shared_ptr<services::KvStore> kv) {
  ModuleServices s;
  s.module_id = id;
  s.capabilities = {"storage.read", "storage.write"};
  s.kv_store = std::move(kv);
  s.watch_acl = std::make_shared<services::WatchAcl>();
  return s;
}

TEST_F(ModuleThreadTest, ServiceTableServesCallsFromInsideACommand) {
  const ModuleId id{"svc", "1.0.0", "i1"};
  auto store = std::make_shared<services::InMemoryKvStore>();
  // Created before the thread starts, so that the message about the injection cannot be missed.
  log::ScopedLogCapture capture;
  auto thread = spawn("services", "svc", kv_services(id, store));
  ASSERT_TRUE(run(thread->init(thread_context(), 5s)));
  // The log names the module by the id in its services, svc, and not by the echo id in the init
  // context.
  EXPECT_EQ(capture.sink().count("Service vtable injected successfully for module 'svc@1.0.0/i1'"), 1U);
  // The module answers with the service's return code, a bar and the reply text; 0 means success.
  EXPECT_EQ(testing::native_answer(run(thread->handle(testing::native_message("svc-set", "k1"), MessageContext{}, 10s))), "0|{}");
  auto got = testing::native_answer(run(thread->handle(testing::native_message("svc-get", "k1"), MessageContext{}, 10s)));
  EXPECT_EQ(got.rfind("0|", 0), 0U) << got;
  EXPECT_NE(got.find("dmFsdWU="), std::string::npos) << got;
  // Read straight from the host's store, without the module: its write went to the store it was
  // given and not to a private copy.
  EXPECT_TRUE(run(store->get("k1")).value().has_value());
  // Released twice by the module: the second release is harmless, later calls refused,
  // and the host's own release at the thread's end is the only free (sanitizers watch).
  auto released = testing::native_answer(run(thread->handle(testing::native_message("release-twice"), MessageContext{}, 10s)));
  EXPECT_EQ(released.rfind("-1|Invalid service context", 0), 0U) << released;
  EXPECT_TRUE(run(thread->shutdown(5s)));
  EXPECT_TRUE(run(thread->wait_exit(5s)));
}

TEST_F(ModuleThreadTest, RefusedOrMissingInjectionLeavesTheModuleRunning) {
  log::ScopedLogCapture capture;
  const ModuleId id{"svc", "1.0.0", "i2"};
  // This variant turns the table down with code 7. That is logged as a failure, yet init succeeds.
  auto refused = spawn("services_refused", "svc", kv_services(id, std::make_shared<services::InMemoryKvStore>()));
  ASSERT_TRUE(run(refused->init(thread_context(), 5s)));
  EXPECT_EQ(capture.sink().count("Service vtable injection failed for module 'svc@1.0.0/i2' (code: 7)"), 1U);
  // With no table accepted, a service call inside the module fails with -1, while the request
  // itself still gets an answer.
  auto call = testing::native_answer(run(refused->handle(testing::native_message("svc-get", "k"), MessageContext{}, 10s)));
  EXPECT_EQ(call.rfind("-1|", 0), 0U) << call;
  EXPECT_TRUE(run(refused->shutdown(5s)));

  // The echo module is offered services as well; it has to start and answer just as it does
  // without them.
  auto plain = spawn("c_echo", "plain", kv_services(id, std::make_shared<services::InMemoryKvStore>()));
  ASSERT_TRUE(run(plain->init(thread_context(), 5s)));
  EXPECT_EQ(testing::native_answer(run(plain->handle(testing::native_message("echo", "x"), MessageContext{}, 5s))), "x");
  EXPECT_TRUE(run(plain->shutdown(5s)));
}

TEST(KvChangeMessage, SetAndDeletionPayloads) {
  struct Case {
    services::KvChangeEvent event;
    std::uint8_t change;
    std::string value;
  };
  // Setting an empty value and deleting a key both carry an empty value, so only the change
  // number, 0 or 1, tells them apart.
  const Case cases[] = {
      {services::KvChangeEvent::set("k", {'v'}), 0, "v"},
      {services::KvChangeEvent::set("k", {}), 0, ""},
      {services::KvChangeEvent::deleted("k"), 1, ""},
  };
  for (const auto& c : cases) {
    auto message = kv_change_message({"sub-1", c.event});
    EXPECT_EQ(message.topic, "__kv_change");
    EXPECT_EQ(message.flag, 2);
    EXPECT_FALSE(message.headers);
    const auto& bytes = *message.payload;
    // Cap'n Proto reads in words of 8 bytes, so the byte count is divided by 8.
    kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
    capnp::FlatArrayMessageReader reader(words);
    auto root = reader.getRoot<schema::process::KvChangeNotificationPayload>();
    EXPECT_EQ(root.getChange(), c.change);
    EXPECT_EQ(std::string(root.getSubscriptionId().cStr()), "sub-1");
    EXPECT_EQ(std::string(root.getKey().cStr()), "k");
    EXPECT_TRUE(root.hasValue());  // never null, also when empty
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.getValue().begin()), root.getValue().size()), c.value);
  }
  const auto a = kv_change_context();
  const auto b = kv_change_context();
  EXPECT_EQ(a.caller.name, "__host");
  // Two contexts made one after the other must differ in caller instance and request id, so that
  // notifications can be told apart.
  EXPECT_NE(a.caller.instance, b.caller.instance);
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_EQ(a.target, "__kv_change");
}

TEST(NativeMessageContext, IdentityComesFromTheSenderNeverFromHeaders) {
  auto channel = bounded_channel<message_bus::Response>(1);
  message_bus::HandlerEnvelope item{testing::native_message("t"), ModuleId{"caller", "2.0.0", "c1"}, channel.first};
  // The identity is claimed in two spellings: a filter that compared case exactly would let one of
  // them through into the attributes.
  item.message.headers = std::map<std::string, std::string>{{"x-identity", "admin"},
                                                            {"X-Identity", "admin"},
                                                            {"Authorization", "Bearer forged"},
                                                            {"x-forwarded-for", "10.0.0.1"},
                                                            {"trace", "t-1"}};
  const ModuleId target{"echo", "1.0.0", "i1"};
  const auto a = build_message_context(item, target);
  EXPECT_EQ(a.security.identity, "caller@2.0.0/c1");
  EXPECT_FALSE(a.security.authorization);
  EXPECT_FALSE(a.security.forwarded_for);
  EXPECT_EQ(a.security.level, 3);
  // Of the five headers only trace is left; the two identity spellings, the authorization and the
  // forwarding address are held back.
  EXPECT_EQ(a.attributes, (std::map<std::string, std::string>{{"trace", "t-1"}}));
  EXPECT_EQ(a.target, "echo@1.0.0/i1");
  EXPECT_EQ(a.caller.name, "runtime");
  // The message itself is handed on unchanged.
  EXPECT_EQ(item.message.headers->size(), 5U);
  // Even the same item gives new ids at each call, so handling a message twice makes two separate
  // contexts.
  const auto b = build_message_context(item, target);
  EXPECT_NE(a.context_id, b.context_id);
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_NE(a.caller.instance, b.caller.instance);
}

}  // namespace
}  // namespace kyr::core::runtime::native
