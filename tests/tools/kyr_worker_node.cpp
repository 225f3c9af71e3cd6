// kyr-worker-node: one worker mesh node (transport and registry client, no Raft) as a
// process of its own, for the tests that put a worker beside kyr-host control planes.
//
//   kyr-worker-node --id NAME --listen IP:PORT --certs DIR --commands FILE [--peer NAME=IP:PORT]...
//
// DIR holds ca.crt, NAME.crt and NAME.key (as `kyr mesh` writes them); the node's
// database is NAME.db in the working directory. Once started,
// standard output gets "ready NAME"; then each line read from FILE (a FIFO the test
// writes) is one registry operation, answered by one line "N: ANSWER" (N counting the
// operations from 1):
//   get ID                          -> "found NAME VERSION" | "absent" | "error TEXT"
//   register NAME VERSION INSTANCE SERVICE -> "ok" | "error TEXT"
//   unregister ID                   -> "ok" | "error TEXT"
// The end of FILE stops it.
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/registry/mesh_registry_factory.hpp"
#include "core/registry/module_registry.hpp"
#include "core/types/parse_module_id.hpp"

namespace {

namespace fs = std::filesystem;
namespace mesh = kyr::core::mesh;
using boost::asio::ip::tcp;

std::optional<tcp::endpoint> endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || parse_ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = kyr::core::read_file<std::string>(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

int usage(const char* why) {
  std::fprintf(stderr, "kyr-worker-node: %s\n", why);
  return 2;
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  std::optional<tcp::endpoint> listen;
  fs::path certs;
  fs::path commands;
  std::vector<std::string> peer_ids;
  std::map<std::string, tcp::endpoint> peer_addresses;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--id") {
      id = value;
    } else if (flag == "--listen") {
      listen = endpoint(value);
    } else if (flag == "--certs") {
      certs = value;
    } else if (flag == "--commands") {
      commands = value;
    } else if (flag == "--peer") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return usage("--peer takes NAME=IP:PORT");
      auto at = endpoint(std::string_view(value).substr(eq + 1));
      if (!at) return usage("--peer takes NAME=IP:PORT");
      peer_ids.push_back(value.substr(0, eq));
      peer_addresses[value.substr(0, eq)] = *at;
    } else {
      return usage("unknown argument");
    }
  }
  if (id.empty() || !listen || certs.empty() || commands.empty()) {
    return usage("--id, --listen, --certs and --commands are needed");
  }

  mesh::MeshNodeConfig config;
  config.node_id = id;
  config.listen_addr = *listen;
  config.is_worker = true;
  config.tls_enabled = true;
  config.ca_cert_pem = read_text(certs / "ca.crt");
  config.node_cert_pem = read_text(certs / (id + ".crt"));
  config.node_key_pem = read_text(certs / (id + ".key"));
  if (!config.ca_cert_pem || !config.node_cert_pem || !config.node_key_pem) return usage("cannot read the certificates");
  for (const auto& [peer, at] : peer_addresses) config.peers.push_back(at);

  kyr::core::Runtime runtime{kyr::core::RuntimeOptions{.worker_threads = 2}};
  if (!runtime.start()) return usage("cannot start the runtime");
  // Its own database in the working directory, as every node has: the stop checkpoints
  // and closes it.
  const fs::path database = fs::current_path() / (id + ".db");
  auto storage = kyr::core::block_on(
      runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), database, kyr::core::security::ValueKey{}));
  if (!storage) {
    std::fprintf(stderr, "kyr-worker-node: %s\n", storage.error().to_string().c_str());
    return 1;
  }
  mesh::MeshNodeParts parts;
  parts.runtime = &runtime;
  parts.storage = std::move(*storage);
  parts.database = database;
  parts.registry_factory = kyr::core::registry::distributed_registry_factory();
  auto node = mesh::MeshNode::create(std::move(config), std::move(parts));
  auto started = kyr::core::block_on(runtime, node->start(peer_ids, peer_addresses, false));
  if (!started) {
    std::fprintf(stderr, "kyr-worker-node: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto registry = kyr::core::block_on(runtime, node->worker_registry());
  if (!registry) return usage("the node has no worker registry");
  say("ready " + id);

  std::ifstream in(commands);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    const auto answer = [n = ++count](const std::string& text) { say(std::to_string(n) + ": " + text); };
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "get") {
      std::string text;
      words >> text;
      auto got = kyr::core::block_on(runtime, registry->get_module(kyr::core::parse_module_id(text)));
      if (!got) {
        answer("error " + got.error().to_string());
      } else if (!*got) {
        answer("absent");
      } else {
        answer("found " + (*got)->name + " " + (*got)->version);
      }
    } else if (verb == "register") {
      std::string name, version, instance, service;
      words >> name >> version >> instance >> service;
      kyr::core::registry::ModuleCapabilities caps;
      caps.provides = {service};
      kyr::core::registry::ModuleMetadata metadata;
      metadata.name = name;
      metadata.version = version;
      auto done = kyr::core::block_on(
          runtime, registry->register_module(kyr::core::ModuleId{name, version, instance}, caps, metadata));
      answer(done ? "ok" : "error " + done.error().to_string());
    } else if (verb == "unregister") {
      std::string text;
      words >> text;
      auto done = kyr::core::block_on(runtime, registry->unregister_module(kyr::core::parse_module_id(text)));
      answer(done ? "ok" : "error " + done.error().to_string());
    } else {
      answer("error unknown operation");
    }
  }
  (void)kyr::core::block_on(runtime, mesh::shutdown_mesh_node(node));
  runtime.stop();
  runtime.join();
  return 0;
}
