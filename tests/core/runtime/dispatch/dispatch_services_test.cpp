// blobstore, assets, registry, logging and observability.
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/runtime/dispatch/dispatch_harness.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"

namespace kyr::core::dispatch {
namespace {

using namespace testing;

// The reader is a view on the caller's characters and ends at the first zero byte. The message
// setters copy from it, so the text need only live until the setter returns.
capnp::Text::Reader tx(const char* s) { return capnp::Text::Reader(s, std::strlen(s)); }

// A new fixture is made for each test, so changes to the context or the stores end with the test.
// The metric and health tables are reached through free functions instead, and the tests that use
// them take care of leftovers themselves.
class DispatchServicesTest : public DispatchFixture {};

TEST_F(DispatchServicesTest, BlobStoreBothEncodings) {
  const auto key_request = [](const char* key) {
    return encode<s::BlobStoreGetRequest>([&](auto b) { b.setKey(tx(key)); });
  };
  // The blob is put once through the process side and then read from both, which shows that the
  // two entries reach the same store. The test store's checksum is simply 'sum:' and the key.
  read_answer<s::BlobStorePutResponse>(process("blobstore", "put", encode<s::BlobStorePutRequest>([](auto b) {
                                                 b.setKey(tx("k"));
                                                 b.setData(data_of(bytes_of("blob")));
                                               })),
                                       [](auto r) { EXPECT_EQ(str(r.getChecksum()), "sum:k"); });
  for (const auto side : kBothSides) {
    read_answer<s::BlobStoreGetResponse>(call(side, "blobstore", "get", key_request("k")), [](auto r) {
      EXPECT_TRUE(r.getFound());
      EXPECT_EQ(str(r.getData()), "blob");
    });
    read_answer<s::BlobStoreGetResponse>(call(side, "blobstore", "get", key_request("none")), [](auto r) {
      EXPECT_FALSE(r.getFound());
      // A missing blob has no data pointer at all, so a caller can tell it from a stored blob of
      // zero bytes.
      EXPECT_FALSE(r.hasData());
    });
    read_answer<s::BlobStoreExistsResponse>(
        call(side, "blobstore", "exists", encode<s::BlobStoreExistsRequest>([](auto b) { b.setKey(tx("k")); })),
        [](auto r) { EXPECT_TRUE(r.getExists()); });
  }
  // An empty prefix asks for every key; JSON without one passes none, with "" passes "".
  ASSERT_TRUE(process("blobstore", "list", encode<s::BlobStoreListRequest>([](auto) {})));
  ASSERT_TRUE(process("blobstore", "list", encode<s::BlobStoreListRequest>([](auto b) { b.setPrefix(tx("k")); })));
  // Must run before the put of 'j' below, or the answer would hold two keys.
  EXPECT_EQ(native("blobstore", "list", bytes_of("{}")), DispatchResult(bytes_of(R"({"keys":["k"]})")));
  ASSERT_TRUE(native("blobstore", "list", bytes_of(R"({"prefix":""})")));
  // The store records the prefixes in the order of the four calls above: none, 'k', none, empty. A
  // further list call placed before this line would have to be added here.
  EXPECT_EQ(blobs_->list_prefixes, (std::vector<std::optional<std::string>>{std::nullopt, "k", std::nullopt, ""}));

  // JSON cannot hold raw bytes, so the four bytes stored above come back as base64 text, and a
  // missing blob as null.
  EXPECT_EQ(native("blobstore", "get", bytes_of(R"({"key":"k"})")),
            DispatchResult(bytes_of(R"({"data":"YmxvYg==","found":true})")));
  EXPECT_EQ(native("blobstore", "get", bytes_of(R"({"key":"x"})")),
            DispatchResult(bytes_of(R"({"data":null,"found":false})")));
  EXPECT_EQ(native("blobstore", "put", bytes_of(R"({"key":"j","data":"QQ=="})")),
            DispatchResult(bytes_of(R"({"checksum":"sum:j"})")));
  EXPECT_EQ(native("blobstore", "delete", bytes_of(R"({"key":"j"})")), DispatchResult(bytes_of(R"({"deleted":true})")));
  // JSON refuses a request without the key, where a Cap'n Proto request lacking it reads as the
  // empty key.
  EXPECT_EQ(native("blobstore", "get", bytes_of("{}")).error(), "Missing 'key' field");

  // Set after the good calls, because the store calls from here on fail. The text is built in
  // layers: service and method, then the kind of error, then 'disk gone'.
  blobs_->failure = CoreError::runtime("disk gone");
  for (const auto side : kBothSides) {
    EXPECT_EQ(call(side, "blobstore", "get", key_request("k")).error(), "BlobStore get failed: Runtime error: disk gone");
  }
  EXPECT_EQ(native("blobstore", "exists", bytes_of(R"({"key":"k"})")).error(),
            "BlobStore exists failed: Runtime error: disk gone");
}

TEST_F(DispatchServicesTest, AssetsAnswerOnlyDeclaredFiles) {
  // Built as an exists request and also sent to read below. That works because both requests keep
  // the path in the same slot and the message does not name its type.
  const auto path_request = [](const char* path) {
    return encode<s::AssetExistsRequest>([&](auto b) { b.setPath(tx(path)); });
  };
  for (const auto side : kBothSides) {
    read_answer<s::AssetExistsResponse>(call(side, "assets", "exists", path_request("readme.txt")),
                                        [](auto r) { EXPECT_TRUE(r.getExists()); });
    // An undeclared file, a climb out of the directory, a hidden name and an empty path: exists
    // answers false for these rather than failing.
    for (const char* refused : {"secret.txt", "../readme.txt", ".hidden", ""}) {
      read_answer<s::AssetExistsResponse>(call(side, "assets", "exists", path_request(refused)),
                                          [&](auto r) { EXPECT_FALSE(r.getExists()) << refused; });
    }
    read_answer<s::AssetReadResponse>(call(side, "assets", "read", path_request("readme.txt")),
                                      [](auto r) { EXPECT_EQ(str(r.getData()), "hello"); });
    // The same undeclared file that exists reports as false is an error for read, as there is no
    // data to answer with.
    const auto undeclared = call(side, "assets", "read", path_request("secret.txt"));
    ASSERT_FALSE(undeclared.has_value());
    EXPECT_TRUE(undeclared.error().starts_with("AssetResolver read failed: ")) << undeclared.error();
    const auto escape = call(side, "assets", "list",
                             encode<s::AssetListRequest>([](auto b) { b.setDirectory(tx("../..")); }));
    ASSERT_FALSE(escape.has_value());
    EXPECT_TRUE(escape.error().starts_with("AssetResolver list failed: ")) << escape.error();
  }
  EXPECT_EQ(native("assets", "exists", bytes_of(R"({"path":"secret.txt"})")),
            DispatchResult(bytes_of(R"({"exists":false})")));
  EXPECT_EQ(native("assets", "read", bytes_of(R"({"path":"readme.txt"})")),
            DispatchResult(bytes_of(R"({"data":"aGVsbG8="})")));
  EXPECT_EQ(native("assets", "list", bytes_of("{}")).error(), "Missing 'directory' field");
}

// Registers one module and looks it up by id, pattern and tag. The good lookups change nothing, so
// both sides and the JSON forms can share the single registration.
TEST_F(DispatchServicesTest, RegistryLookups) {
  const ModuleId worker{"worker", "2.0.0", "abc"};
  // The capabilities are handed over beside the metadata, whose own capability lists stay empty.
  // The JSON summary further down depends on that difference.
  registry::ModuleCapabilities caps;
  caps.provides = {"jobs"};
  registry::ModuleMetadata meta;
  meta.name = "worker";
  meta.version = "2.0.0";
  meta.tags = {"Batch", "gpu"};
  ASSERT_TRUE(run(registry_->register_module(worker, caps, meta)));
  // The reader keeps a view on the id only while the request is being built; the finished bytes
  // stand alone.
  const auto id_request = [](const char* id) {
    return encode<s::RegistryGetMetadataRequest>([&](auto b) { b.setModuleId(tx(id)); });
  };
  for (const auto side : kBothSides) {
    SCOPED_TRACE(side_name(side));
    // list_modules never reads its request.
    read_answer<s::RegistryListModulesResponse>(call(side, "registry", "list_modules", {0}), [](auto r) {
      ASSERT_EQ(r.getModules().size(), 1U);
      EXPECT_EQ(str(r.getModules()[0]), "worker@2.0.0/abc");
    });
    read_answer<s::RegistryGetMetadataResponse>(call(side, "registry", "get_metadata", id_request("worker@2.0.0/abc")),
                                                [](auto r) {
                                                  EXPECT_EQ(str(r.getName()), "worker");
                                                  EXPECT_EQ(str(r.getVersion()), "2.0.0");
                                                  EXPECT_EQ(r.getTags().size(), 2U);
                                                });
    // Without "@" the instance is fresh and random, so nothing is found: an empty answer.
    EXPECT_EQ(call(side, "registry", "get_metadata", id_request("worker")), DispatchResult(Bytes{}));
    read_answer<s::RegistryGetCapabilitiesResponse>(
        call(side, "registry", "get_capabilities",
             encode<s::RegistryGetCapabilitiesRequest>([](auto b) { b.setModuleId(tx("worker@2.0.0/abc")); })),
        [](auto r) {
          EXPECT_EQ(r.getProvides().size(), 1U);
          // A module that requires nothing still gets a list pointer, so the answer says 'none'
          // rather than leaving the field out.
          EXPECT_TRUE(r.hasRequires());
          EXPECT_EQ(r.getRequires().size(), 0U);
        });
    read_answer<s::RegistryFindProvidersResponse>(
        call(side, "registry", "find_providers",
             encode<s::RegistryFindProvidersRequest>([](auto b) { b.setPattern(tx("jo*")); })),
        [](auto r) { EXPECT_EQ(r.getProviders().size(), 1U); });
  }
  // The capability lists are empty here although the module provides 'jobs': the summary shows
  // those of the metadata, while get_capabilities shows the registered ones. The texts are
  // compared byte for byte, so key order and spacing count.
  const std::string summary =
      R"({"capabilities":{"consumes":[],"events":[],"provides":[]},"name":"worker","tags":["Batch","gpu"],"version":"2.0.0"})";
  EXPECT_EQ(native("registry", "get_module", bytes_of(R"({"module_id":"worker@2.0.0/abc"})")),
            DispatchResult(bytes_of(summary)));
  EXPECT_EQ(native("registry", "get_metadata", bytes_of(R"({"module_id":"worker@2.0.0/abc"})")),
            DispatchResult(bytes_of(summary)));
  // Without the instance part the id does not match the registered module. The call succeeds with
  // zero bytes, neither an error nor JSON null.
  EXPECT_EQ(native("registry", "get_module", bytes_of(R"({"module_id":"worker@2.0.0"})")), DispatchResult(Bytes{}));
  EXPECT_EQ(native("registry", "find_by_tag", bytes_of(R"({"tag":"Batch"})")), DispatchResult(bytes_of("[" + summary + "]")));
  // Tags are matched by exact case: 'Batch' finds the module and 'batch' gives an empty array, not
  // an error.
  EXPECT_EQ(native("registry", "find_by_tag", bytes_of(R"({"tag":"batch"})")), DispatchResult(bytes_of("[]")));
  EXPECT_EQ(native("registry", "list_modules", bytes_of("[]")),
            DispatchResult(bytes_of(R"({"modules":["worker@2.0.0/abc"]})")));
  EXPECT_EQ(native("registry", "get_capabilities", bytes_of(R"({"module_id":"worker@2.0.0/abc"})")),
            DispatchResult(bytes_of(R"({"provides":["jobs"],"requires":[]})")));
  // A number in place of text is treated as if the field were missing.
  EXPECT_EQ(native("registry", "get_module", bytes_of(R"({"module_id":5})")).error(), "Missing 'module_id' field");
  EXPECT_EQ(native("registry", "find_by_tag", bytes_of("{}")).error(), "Missing 'tag' field");
  // Comes last so that the lookups above meet a working registry.
  registry_->fail_lookups_with(CoreError::registry("offline"));
  EXPECT_EQ(native("registry", "find_providers", bytes_of(R"({"pattern":"*"})")).error(),
            "Registry find_providers failed: Registry error: offline");
}

TEST_F(DispatchServicesTest, ModuleLogLinesAreDebugEventsThatStayOneLine) {
  // The capture must exist before the first call and outlive the last, since the events are read
  // back from its sink.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // The number is what the module sends and the name is what the log shows. The 7 is not refused
  // but written as INFO.
  const std::pair<int, const char*> cases[] = {{7, "INFO"}, {4, "ERROR"}, {0, "TRACE"}};
  for (const auto& [level, name] : cases) {
    for (const auto side : kBothSides) {
      // Emptied before each call so that the event found below belongs to this side and level and
      // not to the one before.
      capture.sink().clear();
      const auto got = call(side, "logging", "write", encode<s::LogRequest>([&](auto b) {
                              b.setLevel(level);
                              // A raw line break would split the record in two, and the byte 0x1b
                              // starts a terminal control sequence. Both must come out as visible
                              // escapes, as the last check of the loop spells out.
                              b.setMessage(tx("line one\nFAKE ERROR line\x1b[2J"));
                            }));
      EXPECT_EQ(got, DispatchResult(Bytes{}));
      const auto event = capture.sink().find("Module log");
      ASSERT_TRUE(event.has_value());
      // The event is logged at Debug whatever level the module asked for; the module's level
      // travels as a field beside it.
      EXPECT_EQ(event->level, log::Level::Debug);
      EXPECT_EQ(event->target, side == DispatchSide::Process ? "kyr_core::runtime::process::capnp_service_dispatch"
                                                             : "kyr_core::runtime::native::ffi_service_dispatch");
      std::map<std::string, std::string> fields;
      // Looking up a key the event lacks yields empty text from the map, so a missing field fails
      // the comparisons below.
      for (const auto& f : event->fields) fields[f.key] = std::string(f.value.text());
      EXPECT_EQ(fields["level"], name);
      EXPECT_EQ(fields["module_id"], "caller@1.0.0/c1");
      EXPECT_EQ(fields["message"], "line one\\nFAKE ERROR line\\x1b[2J");
    }
  }
  // Only Cap'n Proto carries logging.
  EXPECT_EQ(native("logging", "write", bytes_of("{}")).error(), "Unknown service: logging");
}

TEST_F(DispatchServicesTest, MetricsAreRecordedPerModule) {
  // Builds a request with a chosen number of labels, so that the limit can be tested from both
  // sides.
  const auto metric = [](std::uint8_t type, double value, int labels) {
    return encode<s::MetricsRecordRequest>([&](auto b) {
      b.setName(tx("jobs_done"));
      b.setMetricType(type);
      b.setValue(value);
      auto list = b.initLabels(labels);
      for (int i = 0; i < labels; ++i) {
        // The joined string is a temporary that lives to the end of this statement, by which time
        // the setter has copied its bytes.
        list[i].setKey(text_of("k" + std::to_string(i)));
        list[i].setValue(tx("v"));
      }
    });
  };
  // Metrics are stored by module id outside the fixture. A random instance keeps values from
  // another test or an earlier repeat out of the sums below.
  ctx_.module_id.instance = "metrics-" + Uuid::new_v4().to_string();
  // Type 0 adds up: 2.5 from the process side and 2.5 from the native side give 5.0, so both feed
  // the same metric.
  for (const auto side : kBothSides) ASSERT_EQ(call(side, "observability", "record_metric", metric(0, 2.5, 0)), DispatchResult(Bytes{}));
  EXPECT_EQ(runtime::module_metric(ctx_.module_id, "jobs_done")->value, 5.0);
  // Type 1 replaces the value: after 5.0 the same 2.5 leaves 2.5, not 7.5.
  ASSERT_TRUE(process("observability", "record_metric", metric(1, 2.5, 0)));
  EXPECT_EQ(runtime::module_metric(ctx_.module_id, "jobs_done")->value, 2.5);
  EXPECT_EQ(process("observability", "record_metric", metric(2, 1, 0)).error(), "Unknown metric type: 2");
  EXPECT_EQ(process("observability", "record_metric", metric(0, 1, 11)).error(),
            "Failed to record metric: Too many labels: 11 (max 10)");
  // Ten labels are the most that pass; the eleven above are one too many.
  ASSERT_TRUE(native("observability", "record_metric", metric(0, 1, 10)));
  // A one-word data section (a gauge here) reads the value as 0.
  ASSERT_TRUE(process("observability", "record_metric", encode<s::LogRequest>([](auto b) {
                        b.setLevel(1);
                        b.setMessage(tx("jobs_done"));
                      })));
  EXPECT_EQ(runtime::module_metric(ctx_.module_id, "jobs_done")->value, 0.0);
  const auto bad_label = encode<s::MetricsRecordRequest>([](auto b) {
    b.setName(tx("m"));
    // The key stays unset and is not what gets refused; the error names the label's value.
    b.initLabels(1)[0].setValue(capnp::Text::Reader("\xfe", 1));
  });
  EXPECT_EQ(process("observability", "record_metric", bad_label).error(),
            "Invalid UTF-8 in label value: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(DispatchServicesTest, HealthReportsReplaceEachOtherPerSide) {
  const auto report = [](std::uint8_t status, std::optional<const char*> message) {
    // With no message given the pointer stays unset, which is a different request from one with
    // empty text.
    return encode<s::HealthReportRequest>([&](auto b) {
      b.setStatus(status);
      if (message) b.setMessage(tx(*message));
    });
  };
  ctx_.module_id.instance = "health-" + Uuid::new_v4().to_string();
  // The prefix keeps the reports of the two sides apart, so a native report does not overwrite
  // what the process side said of the same module.
  const auto process_name = "process:" + ctx_.module_id.to_string();
  const auto native_name = "ffi:" + ctx_.module_id.to_string();
  // Status 0 has no reason, so the message sent with it is dropped.
  ASSERT_TRUE(process("observability", "health_report", report(0, "ignored")));
  EXPECT_EQ(runtime::module_health(process_name)->snapshot().reason, std::nullopt);
  ASSERT_TRUE(process("observability", "health_report", report(2, std::nullopt)));
  const auto second = runtime::module_health(process_name)->snapshot();
  EXPECT_EQ(second.status, runtime::ModuleHealthState::Unhealthy);
  // A status other than 0 does have a reason, which is empty text when the module sent none.
  EXPECT_EQ(second.reason, std::optional<std::string>(""));
  ASSERT_TRUE(native("observability", "health_report", report(1, "slow")));
  EXPECT_EQ(runtime::module_health(native_name)->snapshot().reason, std::optional<std::string>("slow"));
  EXPECT_EQ(runtime::module_health(native_name)->snapshot().module_id, ctx_.module_id);
  // A message that does not read is none rather than a failure.
  ASSERT_TRUE(native("observability", "health_report", encode<s::HealthReportRequest>([](auto b) {
                       b.setStatus(1);
                       b.setMessage(capnp::Text::Reader("\xff", 1));
                     })));
  // The unreadable message replaces 'slow' with empty text; the older reason is not kept.
  EXPECT_EQ(runtime::module_health(native_name)->snapshot().reason, std::optional<std::string>(""));
  EXPECT_EQ(native("observability", "health_report", report(3, "x")).error(), "Unknown health status: 3");
  // The health table outlives the fixture, so the entries are removed by hand.
  runtime::remove_module_health(process_name);
  runtime::remove_module_health(native_name);
}

}  // namespace
}  // namespace kyr::core::dispatch
