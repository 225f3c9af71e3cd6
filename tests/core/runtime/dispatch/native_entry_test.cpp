#include "core/runtime/dispatch/native_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/runtime/dispatch/dispatch_harness.hpp"
#include "core/runtime/dispatch/json_codec.hpp"

namespace kyr::core::dispatch {
namespace {

using namespace testing;

const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class NativeEntryTest : public DispatchFixture {
 protected:
  NativeAnswer raw(void* context, const char* service, std::size_t service_len, const char* method,
                   std::size_t method_len, const std::uint8_t* request, std::size_t request_len) {
    NativeAnswer a;
    a.status = service_call_entry(context, u8(service), service_len, u8(method), method_len, request, request_len,
                                  &a.ptr, &a.len);
    return a;
  }
  static std::string take(NativeAnswer a) {
    std::string text = a.ptr ? std::string(reinterpret_cast<const char*>(a.ptr), a.len) : "";
    host_free_buffer(a.ptr, a.len);
    return text;
  }
};

TEST_F(NativeEntryTest, PointerAndUtf8Checks) {
  reissue();
  const std::uint8_t body[] = {'{', '}'};
  struct Case {
    const char* name;
    const char* service;
    std::size_t service_len;
    const char* method;
    std::size_t method_len;
    const std::uint8_t* request;
    std::size_t request_len;
    std::string text;
  };
  const Case cases[] = {
      {"null service", nullptr, 0, "get", 3, body, 2, "Null pointer in service call"},
      {"null method", "kvstore", 7, nullptr, 0, body, 2, "Null pointer in service call"},
      {"null request, length 0", "kvstore", 7, "get", 3, nullptr, 0, "Null pointer in service call"},
      {"both names bad", "kv\xff", 3, "g\xfe", 2, body, 2, "Invalid UTF-8 in service name"},
      {"method bad", "kvstore", 7, "g\xfe", 2, body, 2, "Invalid UTF-8 in method name"},
  };
  for (const auto& c : cases) {
    auto a = raw(token_, c.service, c.service_len, c.method, c.method_len, c.request, c.request_len);
    EXPECT_EQ(a.status, -1) << c.name;
    ASSERT_NE(a.ptr, nullptr) << c.name;
    EXPECT_EQ(a.len, c.text.size()) << c.name;
    EXPECT_EQ(take(a), c.text) << c.name;
  }

  // Null result locations: refused without writing anything.
  std::uint8_t* ptr = reinterpret_cast<std::uint8_t*>(0x1);
  std::uint64_t len = 77;
  EXPECT_EQ(service_call_entry(token_, u8("kvstore"), 7, u8("get"), 3, body, 2, nullptr, &len), -1);
  EXPECT_EQ(len, 77U);
  EXPECT_EQ(service_call_entry(token_, u8("kvstore"), 7, u8("get"), 3, body, 2, &ptr, nullptr), -1);
  EXPECT_EQ(ptr, reinterpret_cast<std::uint8_t*>(0x1));
}

TEST_F(NativeEntryTest, ResultsAreExactBlocksOrNothing) {
  const auto set = encode<s::KvSetRequest>([](auto b) { b.setKey(capnp::Text::Reader("k", 1)); });
  auto empty = native_raw("kvstore", "set", set);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.ptr, nullptr);
  EXPECT_EQ(empty.len, 0U);
  host_free_buffer(nullptr, 0);

  auto answer = native_raw("kvstore", "exists", encode<s::KvExistsRequest>([](auto b) {
                             b.setKey(capnp::Text::Reader("k", 1));
                           }));
  EXPECT_EQ(answer.status, 0);
  ASSERT_NE(answer.ptr, nullptr);
  EXPECT_EQ(answer.len, 24U);  // segment table, root pointer, one data word
  host_free_buffer(answer.ptr, answer.len);

  // A length of 0 frees nothing: freeing it here is then no double free.
  void* block = std::malloc(8);
  host_free_buffer(static_cast<std::uint8_t*>(block), 0);
  std::free(block);
}

TEST_F(NativeEntryTest, TheFirstByteChoosesTheEncoding) {
  // Empty, "{" and "[" are JSON; a one-segment message starts with 0 and is Cap'n Proto.
  EXPECT_EQ(native("kvstore", "get", {}).error(), "Invalid JSON params: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(native("kvstore", "get", bytes_of("[")).error(),
            "Invalid JSON params: EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(native("kvstore", "get", bytes_of("{\"key\":\"k\"}")), DispatchResult(bytes_of(R"({"value":null})")));
  const auto capnp_get = encode<s::KvGetRequest>([](auto b) { b.setKey(capnp::Text::Reader("k", 1)); });
  ASSERT_EQ(capnp_get.front(), 0);
  read_answer<s::KvGetResponse>(native("kvstore", "get", capnp_get), [](auto r) { EXPECT_FALSE(r.getFound()); });
  // Registry list_modules: one zero byte is Cap'n Proto and never read.
  read_answer<s::RegistryListModulesResponse>(native("registry", "list_modules", {0}),
                                              [](auto r) { EXPECT_EQ(r.getModules().size(), 0U); });
}

TEST_F(NativeEntryTest, TheTableAndTheContextsLifetime) {
  reissue();
  const auto table = make_host_service_table(token_);
  EXPECT_EQ(table.version, 2U);
  EXPECT_EQ(table.context, token_);
  EXPECT_EQ(table.service_call, &service_call_entry);
  EXPECT_EQ(table.free_buffer, &host_free_buffer);
  EXPECT_EQ(table.release_context, &host_release_context);
  ASSERT_NE(table.runtime_handle, nullptr);
  EXPECT_TRUE(*static_cast<asio::any_io_executor*>(table.runtime_handle) == runtime_.executor());

  const std::uint8_t body[] = {'{', '}'};
  auto ok = raw(token_, "kvstore", 7, "list_keys", 9, body, 2);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(take(ok), R"({"keys":[]})");

  // Pointers the host never issued.
  int stranger = 0;
  for (void* bogus : {static_cast<void*>(nullptr), static_cast<void*>(&stranger), reinterpret_cast<void*>(0x10)}) {
    auto refused = raw(bogus, "kvstore", 7, "list_keys", 9, body, 2);
    EXPECT_EQ(refused.status, -1);
    EXPECT_EQ(take(refused), "Invalid service context: not issued by the host or already released");
  }

  // The module's release only marks it; a second one, and the host's own, are harmless.
  host_release_context(token_);
  host_release_context(token_);
  host_release_context(nullptr);
  host_release_context(&stranger);
  auto released = raw(token_, "kvstore", 7, "list_keys", 9, body, 2);
  EXPECT_EQ(released.status, -1);
  EXPECT_EQ(take(released), "Invalid service context: not issued by the host or already released");
  release_native_context(token_);
  release_native_context(token_);
  host_release_context(token_);
  token_ = nullptr;
}

TEST_F(NativeEntryTest, ACallFromAHostRuntimeThreadIsRefusedAtOnce) {
  reissue();
  auto on_worker = [](void* token) -> asio::awaitable<std::pair<std::int32_t, std::string>> {
    const std::uint8_t body[] = {'{', '}'};
    std::uint8_t* ptr = nullptr;
    std::uint64_t len = 0;
    const auto status =
        service_call_entry(token, u8("kvstore"), 7, u8("list_keys"), 9, body, sizeof body, &ptr, &len);
    std::string text(reinterpret_cast<const char*>(ptr), len);
    host_free_buffer(ptr, len);
    co_return std::pair{status, text};
  };
  const auto [status, text] = run(on_worker(token_));
  EXPECT_EQ(status, -1);
  EXPECT_EQ(text, "Service call from a thread of the host runtime: it cannot wait for itself; call from a module thread");
}

TEST_F(NativeEntryTest, AStoppedHostRuntimeIsRefusedRatherThanWaitedFor) {
  asio::io_context stopped;
  stopped.stop();
  auto native = std::make_shared<NativeServiceContext>();
  native->host_executor = stopped.get_executor();
  native->services = ctx_;
  void* token = issue_native_context(std::move(native));
  const std::uint8_t body[] = {'{', '}'};
  auto refused = raw(token, "kvstore", 7, "list_keys", 9, body, 2);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(take(refused), "Host runtime is not running");
  release_native_context(token);
}

TEST_F(NativeEntryTest, ModuleThreadsCallAtTheSameTime) {
  reissue();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto key = fmt::format("t{}-{}", t, i);
        const auto set = bytes_of(R"({"key":")" + key + R"(","value":"QQ=="})");
        std::uint8_t* ptr = nullptr;
        std::uint64_t len = 0;
        if (service_call_entry(token_, u8("kvstore"), 7, u8("set"), 3, set.data(), set.size(), &ptr, &len) != 0) {
          ++failures;
        }
        host_free_buffer(ptr, len);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run(kv_->list_keys(std::nullopt))->size(), 100U);
}

TEST(JsonCodecTest, Base64ReadsLeniently) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QUJD", "ABC"},     {"QU JD", "ABC"},       {"Q\r\nUJD", "ABC"},   {"QUJ", std::nullopt},
      {"QUJD\t", std::nullopt}, {"QQ==", "A"},     {"", ""},              {" \n", ""},
      {"QU=D", std::string("A\x03", 2)},  // "=" inside a group reads as 0
      {"Q!==", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = decode_base64(text);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *want) << text;
  }
  EXPECT_EQ(encode_base64(bytes_of("ABCD")), "QUJDRA==");
  EXPECT_EQ(encode_base64({}), "");
}

TEST(JsonCodecTest, ResultsAreCompactWithSortedKeysOrAText) {
  nlohmann::json value;
  value["topic"] = "t";
  value["payload"] = "";
  value["ttl_ms"] = 0;
  value["correlation_id"] = "";
  const auto bytes = json_result_bytes(value);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of_bytes(*bytes), R"({"correlation_id":"","payload":"","topic":"t","ttl_ms":0})");
  EXPECT_EQ(text_of_bytes(*json_result_bytes(nlohmann::json::object())), "{}");
  const auto bad = json_result_bytes(nlohmann::json{{"keys", {std::string("\xff")}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("JSON serialization failed: ")) << bad.error();
}

}  // namespace
}  // namespace kyr::core::dispatch
