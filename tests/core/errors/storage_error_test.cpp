#include "core/errors/storage_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kyr::core {
namespace {

TEST(StorageErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    StorageError error;
    StorageError::Kind kind;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {StorageError::database(sqlite::SqliteError(sqlite::SqliteError::Kind::Constraint, 2067,
                                                  "UNIQUE constraint failed: kv.key")),
       StorageError::Kind::Database, "Database error: UNIQUE constraint failed: kv.key",
       "Database(Constraint(code 2067): UNIQUE constraint failed: kv.key)"},
      {StorageError::serialization("bad tag 9"), StorageError::Kind::Serialization, "Serialization error: bad tag 9",
       "Serialization(\"bad tag 9\")"},
      {StorageError::io(std::error_code(ENOENT, std::generic_category())), StorageError::Kind::Io,
       "IO error: No such file or directory", "Io(\"No such file or directory\")"},
      {StorageError::migration("v3"), StorageError::Kind::Migration, "Migration error: v3", "Migration(\"v3\")"},
      {StorageError::lock_poisoned("x"), StorageError::Kind::LockPoisoned, "Lock poisoned: x", "LockPoisoned(\"x\")"},
      {StorageError::custom("say \"hi\"\n"), StorageError::Kind::Custom, "Custom error: say \"hi\"\n",
       "Custom(\"say \\\"hi\\\"\\n\")"},
      {StorageError::not_found(), StorageError::Kind::NotFound, "Not found", "NotFound"},
      {StorageError::conflict(), StorageError::Kind::Conflict, "Conflict", "Conflict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace kyr::core
