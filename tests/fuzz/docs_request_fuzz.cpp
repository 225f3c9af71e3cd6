// libFuzzer target: the module docs request, payload to reply, against a small docs
// tree. Any crash, hang or sanitizer report is a fault; so is a reply that does not
// read back as the system module's reply union.
#include <capnp/serialize.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "host/sys/docs_store.hpp"
#include "schema/system_reply.capnp.h"

namespace {

std::shared_ptr<kyr::host::ModuleDocsStore> make_store() {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / ("kyr-docs-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(base / "docs" / "guide");
  std::ofstream(base / "docs" / "README.md") << "# readme";
  std::ofstream(base / "docs" / "guide" / "a.md") << "a";
  std::error_code ec;
  fs::create_directory_symlink(base / "docs", base / "docs" / "guide" / "loop", ec);
  auto store = std::make_shared<kyr::host::ModuleDocsStore>();
  store->insert("demo", base / "docs");
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto store = make_store();
  auto reply = kyr::host::handle_module_docs_request(store, std::span(data, size));
  if (!reply) return 0;
  std::vector<capnp::word> words(reply->payload.size() / sizeof(capnp::word));
  std::memcpy(words.data(), reply->payload.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(kj::ArrayPtr<const capnp::word>(words.data(), words.size()));
  auto root = reader.getRoot<kyr::schema::SystemReply>();
  if (!root.isModuleDocs()) std::abort();
  return 0;
}
