#include "host/sys/docs_store.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/common/files.hpp"
#include "schema/bundle_docs.capnp.h"
#include "schema/bundle_rpc.capnp.h"
#include "schema/system_reply.capnp.h"
#include "support/runtime_fixture.hpp"

namespace kyr::host::cache_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> flat(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  return {words.asBytes().begin(), words.asBytes().end()};
}

std::vector<std::uint8_t> docs_request(std::string_view name, std::string_view version, std::string_view file) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::SchemaModuleDocsRequest>();
  root.setModuleName(capnp::Text::Reader(name.data(), name.size()));
  root.setVersion(capnp::Text::Reader(version.data(), version.size()));
  root.setFile(capnp::Text::Reader(file.data(), file.size()));
  return flat(message);
}

struct DocsAnswer {
  bool found = false;
  std::string module_name;
  std::string second;
  std::vector<std::string> files;
  std::string content;
  bool operator==(const DocsAnswer&) const = default;
};

DocsAnswer read_answer(const ModuleDocsReply& reply) {
  EXPECT_EQ(reply.topic, "sys.schema.module.docs.response");
  std::vector<capnp::word> words(reply.payload.size() / 8);
  std::memcpy(words.data(), reply.payload.data(), reply.payload.size());
  capnp::FlatArrayMessageReader reader(kj::ArrayPtr<const capnp::word>(words.data(), words.size()));
  auto root = reader.getRoot<schema::SystemReply>();
  EXPECT_EQ(static_cast<int>(root.which()), 23);
  auto docs = root.getModuleDocs();
  DocsAnswer answer{docs.getFound(), docs.getModuleName(), docs.getVersion(), {}, docs.getContent()};
  for (auto f : docs.getFiles()) answer.files.emplace_back(f.cStr());
  return answer;
}

class DocsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = core::TempDir::create("kyr-docs-");
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    docs_ = tmp_->path() / "docs";
    fs::create_directories(docs_ / "guide" / "deep");
    fs::create_directories(tmp_->path() / "foreign");
    write(docs_ / "README.md", "# demo");
    write(docs_ / "guide" / "intro.md", "intro");
    write(docs_ / "guide" / "deep" / "x.md", "deep");
    write(docs_ / "a..b.md", "two dots");
    write(docs_ / "latin1.txt", "caf\xe9");
    write(tmp_->path() / "foreign" / "secret.txt", "secret");
    fs::create_directory_symlink(tmp_->path() / "foreign", docs_ / "out");
    fs::create_directory_symlink(docs_, docs_ / "guide" / "loop");
    fs::create_symlink(tmp_->path() / "foreign" / "secret.txt", docs_ / "secret-link.txt");
    store_->insert("demo", docs_);
  }

  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  DocsAnswer ask(std::string_view name, std::string_view file, std::string_view version = "1.0.0") {
    auto reply = handle_module_docs_request(store_, docs_request(name, version, file));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? read_answer(*reply) : DocsAnswer{};
  }

  std::optional<core::TempDir> tmp_;
  fs::path docs_;
  std::shared_ptr<ModuleDocsStore> store_ = std::make_shared<ModuleDocsStore>();
};

const std::vector<std::string> kAllFiles = {"README.md", "a..b.md", "guide/deep/x.md", "guide/intro.md",
                                            "latin1.txt", "secret-link.txt"};

TEST_F(DocsStoreTest, AnswersByFileRequest) {
  struct Case {
    std::string file;
    std::vector<std::string> files;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"", kAllFiles, ""},
      {"guide/intro.md", kAllFiles, "intro"},
      {"guide/deep/x.md", kAllFiles, "deep"},
      {"missing.md", kAllFiles, ""},
      {"latin1.txt", kAllFiles, ""},          // not UTF-8
      {"guide", kAllFiles, ""},               // a directory
      {"a..b.md", {}, ""},                    // two dots anywhere
      {"../docs/README.md", {}, ""},
      {"/etc/hostname", {}, ""},
      {"guide\\intro.md", {}, ""},
      {"out/secret.txt", {}, ""},             // through a link out
      {"secret-link.txt", {}, ""},            // a link out
      {"guide/loop/README.md", kAllFiles, "# demo"},  // resolves inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ask("demo", c.file), (DocsAnswer{true, "demo", "", c.files, c.content}));
  }
}

TEST_F(DocsStoreTest, UnknownModulesAndVersionsAndRemovedDirectories) {
  EXPECT_EQ(ask("nobody", ""), (DocsAnswer{false, "nobody", "", {}, ""}));
  EXPECT_EQ(ask("demo", "", "9.9.9"), ask("demo", "", "0.1.0"));
  auto no_store = handle_module_docs_request(nullptr, docs_request("demo", "", ""));
  ASSERT_TRUE(no_store.has_value());
  EXPECT_EQ(read_answer(*no_store), (DocsAnswer{false, "demo", "", {}, ""}));

  // A second directory replaces the first, which stays on disk.
  const auto second = tmp_->path() / "second";
  fs::create_directory(second);
  write(second / "only.md", "x");
  store_->insert("demo", second);
  EXPECT_EQ(ask("demo", "").files, std::vector<std::string>{"only.md"});
  EXPECT_TRUE(fs::exists(docs_));
  fs::remove_all(second);
  EXPECT_EQ(ask("demo", ""), (DocsAnswer{true, "demo", "", {}, ""}));
  EXPECT_EQ(store_->remove("demo"), second);
  EXPECT_FALSE(store_->get("demo").has_value());
}

TEST_F(DocsStoreTest, MalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string error_start;
  };
  capnp::MallocMessageBuilder not_text;
  // A Data field where the request's first text is: read as text, it lacks its NUL.
  not_text.initRoot<schema::BundleFetchResponse>().setData(kj::heapArray<kj::byte>({'a', 'b'}));
  capnp::MallocMessageBuilder no_pointers;
  no_pointers.initRoot<schema::BundleHasResponse>().setFound(true);
  const std::string bad_version = "\xff";
  const std::vector<Case> cases = {
      {"not capnp", {1, 2, 3}, "Invalid SchemaModuleDocsRequest: Failed to parse Cap'n Proto message: "},
      {"empty", {}, "Invalid SchemaModuleDocsRequest: Failed to parse Cap'n Proto message: "},
      {"segment table lies", {0, 0, 0, 0, 0xff, 0xff, 0, 0}, "Invalid SchemaModuleDocsRequest: "},
      {"bad utf-8", docs_request("demo", bad_version, ""),
       "Invalid SchemaModuleDocsRequest: Invalid UTF-8 in version: invalid utf-8 sequence of 1 bytes from index 0"},
      {"not a text", flat(not_text), "Invalid SchemaModuleDocsRequest: Failed to read module_name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = handle_module_docs_request(store_, c.payload);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
  }
  // Absent pointers read as empty texts: the empty name has no entry.
  auto reply = handle_module_docs_request(store_, flat(no_pointers));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(read_answer(*reply), (DocsAnswer{false, "", "", {}, ""}));
}

class DocsAsyncTest : public core::testing::RuntimeFixture {};

TEST_F(DocsAsyncTest, TheAsynchronousFormRunsOnThePool) {
  auto store = std::make_shared<ModuleDocsStore>();
  auto reply = run(handle_module_docs_request_async(runtime_.blocking_pool(), store, docs_request("x", "", "")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(read_answer(*reply).found);
}

}  // namespace
}  // namespace kyr::host::cache_test
