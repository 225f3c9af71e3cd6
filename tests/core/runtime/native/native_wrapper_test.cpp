#include "core/runtime/native/native_wrapper.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/log/log_capture.hpp"
#include "support/native_fixture.hpp"

namespace kyr::core::runtime::native {
namespace {

// Keeps the fixture loaded so that its counters can be read after the wrapper is gone.
struct FixturePeek {
  explicit FixturePeek(const std::string& name) {
    auto lib = open_module_library(testing::native_fixture_path(name));
    EXPECT_TRUE(lib);
    if (lib) library = std::move(*lib);
  }
  int& counter(const char* name) const { return *static_cast<int*>(*library.symbol(name)); }
  std::string text(const char* name) const { return static_cast<const char*>(*library.symbol(name)); }
  NativeLibrary library;
};

std::unique_ptr<NativeModuleWrapper> make_wrapper(const std::string& name) {
  auto lib = open_module_library(testing::native_fixture_path(name));
  EXPECT_TRUE(lib);
  auto wrapper = make_native_wrapper(std::move(*lib));
  EXPECT_TRUE(wrapper) << wrapper.error().to_string();
  return wrapper ? std::move(*wrapper) : nullptr;
}

ModuleContext wrapper_context() {
  ModuleContext c;
  c.module_id = ModuleId{"echo", "1.0.0", "i1"};
  c.config = nlohmann::ordered_json{{"a", 1}};
  c.info.name = "echo";
  c.info.version = "1.0.0";
  c.info.tags = {"t1", "t2"};
  return c;
}

std::string payload_text(const message_bus::Response& r) {
  const auto& m = std::get<message_bus::Response::Message>(r.value).message;
  return std::string(m.payload->begin(), m.payload->end());
}

TEST(NativeWrapperTest, InitOutcomesMoveTheLifecycle) {
  struct Case {
    const char* variant;
    ModuleLifecycleState state;
    std::string error;  // prefix; empty: success
    int init_full_calls;
  };
  const Case cases[] = {
      {"c_echo", ModuleLifecycleState::Ready, "", 0},
      {"init_full_ok", ModuleLifecycleState::Ready, "", 1},
      {"init_full_fail", ModuleLifecycleState::Failed,
       "Initialization failed: Module kyr_module_init_full returned failure (0)", 1},
      {"init_full_seven", ModuleLifecycleState::Failed,
       "Initialization failed: Module kyr_module_init_full returned unexpected code: 7", 1},
      // init refused with 7: no separate code text, and init_full is never reached.
      {"init_seven", ModuleLifecycleState::Failed, "Initialization failed: Module initialization failed", 0},
      {"sdk_module", ModuleLifecycleState::Ready, "", 0},
      {"sdk_echo", ModuleLifecycleState::Initializing, "Initialization failed: SDK init function not found: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    FixturePeek peek(c.variant);
    const int before = peek.counter("fixture_init_full_count");
    auto wrapper = make_wrapper(c.variant);
    ASSERT_TRUE(wrapper);
    // An executor object stands for the thread's run time; init_full never touches it.
    boost::asio::io_context io;
    const boost::asio::any_io_executor runtime = io.get_executor();
    auto done = wrapper->wrapper_init(wrapper_context(), &runtime);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(wrapper->lifecycle()->state(), c.state);
    EXPECT_EQ(peek.counter("fixture_init_full_count") - before, c.init_full_calls);
    // A second init never reaches the module.
    auto again = wrapper->wrapper_init(wrapper_context(), &runtime);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string().rfind("Initialization failed: Failed to transition to Initializing: ", 0), 0U);
  }
}

TEST(NativeWrapperTest, InitFullSeesTheCContextAndNeedsARunTime) {
  FixturePeek peek("init_full_ok");
  auto wrapper = make_wrapper("init_full_ok");
  boost::asio::io_context io;
  const boost::asio::any_io_executor runtime = io.get_executor();
  ASSERT_TRUE(wrapper->wrapper_init(wrapper_context(), &runtime));
  EXPECT_EQ(peek.text("fixture_seen_module_id"), "echo@1.0.0/i1");
  EXPECT_EQ(peek.text("fixture_seen_config"), R"({"a":1})");
  EXPECT_EQ(*static_cast<std::uint64_t*>(*peek.library.symbol("fixture_seen_context_size")), sizeof(KyrModuleContext));

  auto without = make_wrapper("init_full_ok");
  auto refused = without->wrapper_init(wrapper_context(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("Initialization failed: No asynchronous run time available", 0), 0U);
  EXPECT_EQ(without->lifecycle()->state(), ModuleLifecycleState::Initializing);
}

TEST(NativeWrapperTest, DestroyRunsExactlyOncePerFactoryHandle) {
  boost::asio::io_context io;
  const boost::asio::any_io_executor runtime = io.get_executor();
  struct Case {
    const char* variant;
    bool init;
    bool shutdown;
    const char* shutdown_error;
  };
  const Case cases[] = {
      {"c_echo", true, true, nullptr},
      {"c_echo", false, false, nullptr},     // never initialised
      {"init_seven", true, false, nullptr},  // failed init
      {"hybrid_full", true, true, nullptr},  // shut down by the SDK rule
      {"on_ready_fail", true, true, "Runtime error: Module shutdown failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.init ? " init" : "") + (c.shutdown ? " shutdown" : ""));
    FixturePeek peek(c.variant);
    const int before = peek.counter("fixture_destroy_count");
    {
      auto wrapper = make_wrapper(c.variant);
      if (c.init) (void)wrapper->wrapper_init(wrapper_context(), &runtime);
      if (c.shutdown) {
        auto down = wrapper->wrapper_shutdown();
        if (c.shutdown_error) {
          ASSERT_FALSE(down);
          EXPECT_EQ(down.error().to_string(), c.shutdown_error);
          EXPECT_EQ(wrapper->lifecycle()->state(), ModuleLifecycleState::Failed);
        } else {
          EXPECT_TRUE(down);
          EXPECT_EQ(wrapper->lifecycle()->state(), ModuleLifecycleState::Stopped);
        }
        // A second shutdown calls nothing.
        EXPECT_TRUE(wrapper->wrapper_shutdown());
      }
    }
    EXPECT_EQ(peek.counter("fixture_destroy_count") - before, 1);
  }
}

TEST(NativeWrapperTest, HandleRepliesAndStateChecks) {
  FixturePeek peek("c_echo");
  auto wrapper = make_wrapper("c_echo");
  const MessageContext context;
  auto early = wrapper->wrapper_handle(testing::native_message("echo"), context);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "Runtime error: Module not ready to handle messages (state: Loading)");

  boost::asio::io_context io;
  const boost::asio::any_io_executor runtime = io.get_executor();
  ASSERT_TRUE(wrapper->wrapper_init(wrapper_context(), &runtime));
  const int freed_before = peek.counter("fixture_free_string_count");
  struct Case {
    const char* topic;
    const char* reply_topic;
    std::string payload;
    std::uint8_t priority;
  };
  const Case cases[] = {
      {"echo", "response", "p", 2},
      {"fail", "error", "asked to fail", 3},
      {"fail-null", "error", "Unknown error", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto reply = wrapper->wrapper_handle(testing::native_message(c.topic), context);
    ASSERT_TRUE(reply) << reply.error().to_string();
    const auto& m = std::get<message_bus::Response::Message>(reply->value).message;
    EXPECT_EQ(m.topic, c.reply_topic);
    EXPECT_EQ(payload_text(*reply), c.payload);
    EXPECT_EQ(m.flag, c.priority);
    ASSERT_TRUE(m.ttl);
    EXPECT_EQ(m.ttl->secs, 30U);
  }
  // Every non-null response string went back through the module's release export.
  EXPECT_EQ(peek.counter("fixture_free_string_count") - freed_before, 2);

  ASSERT_TRUE(wrapper->lifecycle()->transition(ModuleLifecycleState::Degraded));
  EXPECT_TRUE(wrapper->wrapper_handle(testing::native_message("echo"), context));
  auto ready = wrapper->wrapper_on_ready(wrapper_context());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().to_string(),
            "Runtime error: Module must be initialized before calling on_ready (state: Degraded)");
}

TEST(NativeWrapperTest, OnReadyOutcomesLeaveTheStateAlone) {
  boost::asio::io_context io;
  const boost::asio::any_io_executor runtime = io.get_executor();
  struct Case {
    const char* variant;
    std::string error;
  };
  const Case cases[] = {
      {"init_full_ok", ""},
      {"c_echo", ""},  // no export: a warning only
      {"on_ready_fail", "Runtime error: Module on_ready returned failure (0)"},
      {"sdk_module", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto wrapper = make_wrapper(c.variant);
    ASSERT_TRUE(wrapper->wrapper_init(wrapper_context(), &runtime));
    auto done = wrapper->wrapper_on_ready(wrapper_context());
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), c.error);
    }
    EXPECT_EQ(wrapper->lifecycle()->state(), ModuleLifecycleState::Ready);
  }
  auto seven = make_wrapper("init_full_seven");
  // init_full 7 fails the init; on_ready is refused before the module is asked.
  (void)seven->wrapper_init(wrapper_context(), &runtime);
  EXPECT_FALSE(seven->wrapper_on_ready(wrapper_context()));
}

}  // namespace
}  // namespace kyr::core::runtime::native
