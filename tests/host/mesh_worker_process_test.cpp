// A worker node in a process of its own beside three kyr-host control planes, each of
// its links through a proxy: its lookups are answered by the control plane, a silent
// control plane (stopped with SIGSTOP, sockets open) leaves it served by the next one
// within its per-peer wait, and the control plane takes no registry write from a node
// it does not know.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/mesh_certs.hpp"
#include "support/eventually.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::mesh_worker_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string text_of(const boost::asio::ip::tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// module ids of the registry table of one node's mesh database.
std::set<std::string> registry_modules(const fs::path& db) {
  std::set<std::string> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT module_id FROM registry", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// The worker process, driven through a FIFO: one registry operation per line, each
// answered on its standard output as "N: ANSWER".
class WorkerProcess {
 public:
  WorkerProcess(const fs::path& dir, const std::string& id, const fs::path& certs,
                const std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>>& peers)
      : fifo_(dir / (id + ".commands")) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    std::vector<std::string> args{"--id", id, "--listen", text_of(test::free_loopback_endpoint()), "--certs",
                                  certs.native(), "--commands", fifo_.native()};
    for (const auto& [peer, at] : peers) args.insert(args.end(), {"--peer", peer + "=" + text_of(at)});
    process_ = std::make_unique<test::HostProcess>(dir, std::move(args), std::vector<std::string>{}, std::vector<int>{},
                                                   std::string(KYR_BINARY_DIR) + "/tests/tools/kyr-worker-node");
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess() {
    if (fd_ < 0 || !process_) return;
    ::close(fd_);  // the worker reads the end and stops
    EXPECT_EQ(process_->wait_exit(10s), 0) << "the worker's stop failed:\n" << process_->err();
  }

  bool ready(std::chrono::seconds limit) {
    if (!process_->wait_for_output("ready ", limit)) return false;
    // The worker opens the FIFO right after saying so.
    return test::eventually(
        [&] {
          fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd_ >= 0;
        },
        10s);
  }

  // Sends one operation and waits for its answer; "" when none came within `limit`.
  std::string ask(const std::string& line, std::chrono::seconds limit = 30s) {
    const std::string text = line + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    const std::string tag = std::to_string(++asked_) + ": ";
    if (!process_->wait_for_output(tag, limit)) return "";
    // The whole line: wait for its end as well.
    const auto line_of = [&] {
      const auto out = process_->out();
      const auto at = out.find(tag);
      const auto end = out.find('\n', at);
      return end == std::string::npos ? std::string() : out.substr(at + tag.size(), end - at - tag.size());
    };
    std::string answer;
    (void)test::eventually([&] { return !(answer = line_of()).empty(); }, 5s);
    return answer;
  }

  test::HostProcess& process() { return *process_; }

 private:
  fs::path fifo_;
  int fd_ = -1;
  int asked_ = 0;
  std::unique_ptr<test::HostProcess> process_;
};

TEST(MeshWorkerProcess, AWorkerIsServedByTheControlPlaneAndSurvivesASilentOne) {
  test::MeshHostCluster cluster;
  const auto& ids = cluster.ids();
  ASSERT_TRUE(cluster.start_all());
  const std::string sys_id = "sys@v0.1.0+local/builtin";
  for (const auto& id : ids) {
    ASSERT_TRUE(test::eventually([&] { return registry_modules(cluster.mesh_db(id)).contains(sys_id); }, 30s)) << id;
  }

  // The worker's certificate from the cluster's CA; its links to the control planes,
  // the leader first, each through a proxy.
  const fs::path certs = cluster.dir() / "certs";
  ASSERT_TRUE(cli::write_node_certificate(certs, "worker-1", certs, 30));
  test::ProxyLinks links;
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> peers;
  for (const auto& id : ids) peers.emplace_back(id, links.add_link("worker-1", id, cluster.listen_addr(id)).endpoint());
  WorkerProcess worker(cluster.dir(), "worker-1", certs, peers);
  ASSERT_TRUE(worker.ready(60s)) << worker.process().out() << worker.process().err();

  // A lookup that misses the worker's cache is answered by the control plane.
  EXPECT_EQ(worker.ask("get " + sys_id), "found sys v0.1.0+local") << worker.process().err();
  EXPECT_EQ(worker.ask("get nothing@1.0.0/x"), "absent");

  // The control plane takes registry writes only from the nodes it knows: a worker in a
  // process of its own is not one of them, so its registration is refused by every
  // control plane and reaches no database.
  const auto refused = worker.ask("register jobs 1.0.0 w1 jobs.run", 90s);
  EXPECT_NE(refused.find("Registry write refused: node worker-1 is not a known node of the cluster"), std::string::npos)
      << refused;
  for (const auto& id : ids) EXPECT_EQ(registry_modules(cluster.mesh_db(id)), std::set<std::string>{sys_id}) << id;

  // The first control plane goes silent: its connection stays open, nothing answers. The
  // worker gives it its per-peer wait and is answered by the next one.
  cluster.pause(ids[0]);
  EXPECT_EQ(worker.ask("get other@1.0.0/x"), "absent") << worker.process().err();
  // The silent peer's failures are counted: lookups go on being answered.
  EXPECT_EQ(worker.ask("get other@2.0.0/x"), "absent");
  // A link cut under the worker: the next peer answers too.
  links.link("worker-1", ids[1]).partition(true);
  EXPECT_EQ(worker.ask("get other@3.0.0/x"), "absent");
  links.link("worker-1", ids[1]).partition(false);
  cluster.resume(ids[0]);
}

}  // namespace
}  // namespace kyr::host::mesh_worker_test
