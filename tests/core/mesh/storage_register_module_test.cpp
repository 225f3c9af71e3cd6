/*
 * Drives apply_storage_register_module against an in-memory row store and checks what reaches the
 * store and which error comes back. A reader turns the text into a name and a version; the store
 * then receives those, the untouched text, the time and the raft position. The fake store records
 * rows and calls for the tests to read and can be told to fail or throw. The last test swaps the
 * fake reader for the system's JSON reader.
 */
#include "core/mesh/storage/storage_register_module.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kyr::core {
namespace {

// The `modules` table as the mesh storage keeps it.
class FakeModuleRowStore : public ModuleRowStore {
 public:
  struct Row {
    std::string version;
    std::string metadata_json;
    std::int64_t registered_at;
    std::int64_t updated_at;
  };
  // One entry per write that went through, with the position it was given and the thread it ran
  // on.
  struct Call {
    std::uint64_t raft_index;
    std::uint64_t raft_term;
    std::thread::id thread;
  };

  // Inserts or updates by name. Both failure switches are looked at before the map is touched, so
  // a failed call leaves neither a row nor a call behind.
  ResultOf<void, ErrorChain> register_module_row(std::string_view name, std::string_view version,
                                                 std::string_view metadata_json, std::int64_t now_unix_secs,
                                                 std::uint64_t raft_index, std::uint64_t raft_term) override {
    if (throw_next) throw std::runtime_error("boom");
    if (fail_next) return fail(ErrorChain("Database error: disk I/O error"));
    // try_emplace leaves an existing row alone, so registered_at keeps the time of the first
    // registration. A new row gets the same value for both times.
    auto [it, inserted] = rows.try_emplace(std::string(name), Row{std::string(version), std::string(metadata_json),
                                                                  now_unix_secs, now_unix_secs});
    if (!inserted) {
      it->second.version = version;
      it->second.metadata_json = metadata_json;
      it->second.updated_at = now_unix_secs;
    }
    // No lock guards rows and calls, so the tests read them only after the apply call has
    // returned.
    calls.push_back(Call{raft_index, raft_term, std::this_thread::get_id()});
    return {};
  }

  std::map<std::string, Row> rows;
  std::vector<Call> calls;
  bool fail_next = false;
  bool throw_next = false;
};

// Stands in for the JSON reader: "name version" or a reading error.
ResultOf<StorageModuleMetadata, std::string> read_fake(std::string_view text) {
  // Splits at the first space: "auth-service 2.0.0" gives the name "auth-service" and the version
  // "2.0.0".
  auto space = text.find(' ');
  if (space == std::string_view::npos) return fail(std::string("missing field `version` at line 1 column 9"));
  StorageModuleMetadata m;
  m.name = text.substr(0, space);
  m.version = text.substr(space + 1);
  return m;
}

// GoogleTest builds a new fixture for each test, so rows and failure switches do not carry over.
class StorageRegisterModuleTest : public ::testing::Test {
 protected:
  FakeModuleRowStore store;
  StorageModuleMetadataReader reader = read_fake;
};

TEST_F(StorageRegisterModuleTest, WritesTheRowWithTheTextUnchangedOnItsOwnThread) {
  ASSERT_TRUE(apply_storage_register_module(store, reader, "auth-service 2.0.0", 11, 3, 1000));
  ASSERT_TRUE(apply_storage_register_module(store, reader, "auth-service 2.1.0", 12, 4, 2000));
  ASSERT_EQ(store.rows.size(), 1u);
  const auto& row = store.rows.at("auth-service");
  EXPECT_EQ(row.version, "2.1.0");
  EXPECT_EQ(row.metadata_json, "auth-service 2.1.0");
  EXPECT_EQ(row.registered_at, 1000);
  EXPECT_EQ(row.updated_at, 2000);
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[1].raft_index, 12u);
  EXPECT_EQ(store.calls[1].raft_term, 4u);
  // Compared with the test's thread because that one is still running. The ids of two finished
  // threads may be equal, so the two calls are not compared with each other.
  EXPECT_NE(store.calls[0].thread, std::this_thread::get_id());
}

TEST_F(StorageRegisterModuleTest, UnreadableTextWritesNothing) {
  auto r = apply_storage_register_module(store, reader, "no-version", 1, 1, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageRegisterError::Kind::Read);
  EXPECT_EQ(r.error().to_string(), "missing field `version` at line 1 column 9");
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(StorageRegisterModuleTest, StorageAndThreadFailuresAreReported) {
  store.fail_next = true;
  auto db = apply_storage_register_module(store, reader, "a 1", 1, 1, 5);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), StorageRegisterError::Kind::Storage);
  EXPECT_EQ(db.error().to_string(), "Database error: disk I/O error");

  store.fail_next = false;
  store.throw_next = true;
  // An exception that left a std::thread's function would end the process. Here it must come back
  // as an error, and the text "boom" is not part of the message.
  auto crashed = apply_storage_register_module(store, reader, "a 1", 1, 1, 5);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind(), StorageRegisterError::Kind::ThreadPanic);
  EXPECT_EQ(crashed.error().to_string(), "Thread panic: the registration thread ended abnormally");
  EXPECT_TRUE(store.rows.empty());
}

TEST_F(StorageRegisterModuleTest, SystemClockVariantStampsTheCurrentTime) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(apply_storage_register_module(store, reader, "m 1", 1, 1));
  // Both sides are whole seconds, so a stamp within the same second equals `before`. The 60
  // seconds leave room for a slow machine.
  EXPECT_GE(store.rows.at("m").registered_at, before);
  EXPECT_LE(store.rows.at("m").registered_at, before + 60);
}

// The system's reader: the row is keyed by the name read from the JSON text,
// which is stored byte for byte, white space included.
TEST_F(StorageRegisterModuleTest, SystemReaderTakesNameAndVersionFromTheJsonText) {
  const auto read = storage_module_metadata_reader();
  const std::string first =
      R"({"name":"auth","version":"1.0.0","description":"d","author":"a","runtime":"Wasm","tags":[]})";
  const std::string second =
      R"({ "name": "auth", "version": "1.1.0", "description": "d", "author": "a", "runtime": "Native", "tags": ["x"] })";
  ASSERT_TRUE(apply_storage_register_module(store, read, first, 1, 1, 100));
  ASSERT_TRUE(apply_storage_register_module(store, read, second, 2, 1, 200));
  ASSERT_EQ(store.rows.size(), 1u);
  const auto& row = store.rows.at("auth");
  EXPECT_EQ(row.version, "1.1.0");
  EXPECT_EQ(row.metadata_json, second);
  EXPECT_EQ(row.registered_at, 100);
  EXPECT_EQ(row.updated_at, 200);

  // A registry record (runtime_type, no description) is not a storage record.
  auto r = apply_storage_register_module(
      store, read, R"({"name":"auth","version":"2","runtime_type":"Wasm","config":{}})", 3, 1, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageRegisterError::Kind::Read);
  // Column 63 is the closing brace of the object: a field counts as missing only once the whole
  // object has been read.
  EXPECT_EQ(r.error().to_string(), "missing field `description` at line 1 column 63");
  EXPECT_EQ(store.rows.at("auth").version, "1.1.0");
}

}  // namespace
}  // namespace kyr::core
