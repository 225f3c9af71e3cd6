#include "host/host_main.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/async/bounded_channel.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/fresh_database.hpp"
#include "core/mesh_routing/local_mesh_cluster.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "core/security/crypto_random.hpp"
#include "host/cli.hpp"
#include "host/config_layering.hpp"
#include "host/console.hpp"
#include "host/host_runtime.hpp"
#include "host/startup/airlock_security.hpp"
#include "host/startup/fresh_mesh_db.hpp"
#include "host/startup/initialize_runtime.hpp"
#include "host/startup/leftover_sweep.hpp"
#include "host/startup/temp_directory.hpp"
#include "host/log_level_filter.hpp"
#include "host/pid_file.hpp"
#include "host/signals.hpp"
#include "host/version.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_host";

// The signal task: one message on the shutdown channel once a signal has arrived. The
// sender is dropped when it ends, so a receiver also wakes if it ends without sending.
asio::awaitable<void> signal_task(ShutdownSignals* signals, core::BoundedSender<std::monostate> tx) {
  co_await signals->wait();
  (void)tx.try_send(std::monostate{});  // a receiver that is gone does not matter
}

asio::awaitable<bool> wait_for_message(core::BoundedReceiver<std::monostate> rx) {
  auto got = co_await rx.recv();
  co_return got.has_value();
}

core::ErrorChain with_cause(std::string message, std::string cause) {
  return core::ErrorChain(std::move(message)).caused_by(std::move(cause));
}

// Removes the pid file this start wrote unless the host gets as far as its own removal:
// a start that fails leaves no pid file behind.
class PidFileCleanup {
 public:
  explicit PidFileCleanup(PidFile& file) : file_(file) {}
  PidFileCleanup(const PidFileCleanup&) = delete;
  PidFileCleanup& operator=(const PidFileCleanup&) = delete;
  ~PidFileCleanup() { (void)file_.remove(); }

 private:
  PidFile& file_;
};

// A file an older host left readable by others (the appended log) is narrowed to its
// owner before it is written again.
void keep_to_owner(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
}

// A standard stream started closed would be taken by the next file opened (the pid
// file), and the log or the error report would then be written into that file.
void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower streams are open by now, so this gets `fd` itself.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd) std::abort();  // no /dev/null: there is nowhere safe to write
  }
}

}  // namespace

core::ResultOf<void, core::ErrorChain> create_data_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return {};
  ec.clear();  // a missing entry reports itself through `ec` too
  const auto parent = dir.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    return core::fail(with_cause(fmt::format("Failed to create data directory {}", dir.native()), ec.message()));
  }
  return {};
}

core::ResultOf<std::optional<core::log::LogFile>, core::ErrorChain> open_log_file(const HostConfig& config) {
  if (config.logs_dir.empty()) return std::nullopt;
  const auto path = config.logs_dir / kLogFileName;
  std::error_code ec;
  // A folder made here is the owner's alone; one the operator made is left as it is.
  if (std::filesystem::create_directories(config.logs_dir, ec) && !ec) (void)::chmod(config.logs_dir.c_str(), 0700);
  if (ec) return core::fail(with_cause(fmt::format("Failed to open log file {}", path.native()), ec.message()));
  // Appended to across starts, bounded on disk by its rotation.
  keep_to_owner(path);
  auto file = core::log::LogFile::open({.path = path, .max_bytes = config.log_file_max_bytes});
  if (!file) return core::fail(with_cause(fmt::format("Failed to open log file {}", path.native()), file.error().reason()));
  return std::optional<core::log::LogFile>(std::move(*file));
}

core::ResultOf<void, core::ErrorChain> install_log_output(const HostConfig& config, const Environment& env,
                                                          std::optional<core::log::LogFile> file) {
  namespace log = core::log;
  log::Filter filter = choose_log_filter(config, env, print_warning);

  const bool json = config.log_format == "json";
  const auto no_color = env.raw("NO_COLOR");
  // Colours only on a terminal: escape codes in a log file or pipe are noise.
  const bool color = !json && (!no_color || no_color->empty()) && ::isatty(STDOUT_FILENO) == 1;
  const auto format = json ? log::LogFormat::Json : log::LogFormat::Text;
  std::shared_ptr<log::EventSink> sink = log::LineSink::to_stdout(format, color);
  if (file) {
    std::vector<std::shared_ptr<log::EventSink>> both{std::move(sink), log::LineSink::to_file(format, std::move(*file))};
    sink = std::make_shared<log::FanOutSink>(std::move(both));
  }
  // Events from before this point (the configuration layering) are discarded.
  if (!log::install(log::LogOutput{std::move(filter), std::move(sink)},
                    log::InstallOptions{.replay_early_events = false})) {
    return core::fail(core::ErrorChain("Failed to set tracing subscriber"));
  }
  return {};
}

core::ResultOf<int, core::ErrorChain> run_host(core::Runtime& runtime, std::span<const std::string> args) {
  // 1. Command line: a usage error, help or version ends the process before anything else.
  const auto definition = build_cli(Environment::process());
  auto cli = parse_cli(definition, args);
  if (!cli) {
    write_text(stdout, cli.error().out);
    write_text(stderr, cli.error().err);
    return cli.error().status;
  }

  // The crypto library's first use costs milliseconds; a spare thread pays them while the
  // configuration is read and the first start-up steps run.
  (void)runtime.blocking_pool().submit(core::security::warm_up_crypto);

  // 2. Configuration from its five layers.
  auto loaded = load_host_config(*cli);
  if (!loaded) return core::fail(std::move(loaded.error()));
  HostConfig config = std::move(*loaded);

  // The master key before anything is written: a start that cannot run leaves no data
  // directory, log, pid file or cache behind. The error reads as initialize_runtime's.
  if (auto key = startup_master_key(config, Environment::process()); !key) {
    return core::fail(key.error().to_chain().context("Failed to build runtime"));
  }
  // A first start on a new data directory, which then holds the log file from the banner on.
  if (auto made = create_data_directory(config.data_dir); !made) return core::fail(std::move(made.error()));
  auto log_file = open_log_file(config);
  if (!log_file) return core::fail(std::move(log_file.error()));

  // 3. Logging.
  if (auto installed = install_log_output(config, Environment::process(), std::move(*log_file)); !installed) {
    return core::fail(std::move(installed.error()));
  }

  // 4. Banner.
  KYR_LOG_INFO(kTarget, fmt::format("Starting KYR Runtime {}", version_text()));
  KYR_LOG_DEBUG(kTarget, fmt::format("  Git describe: {}", git_describe()));
  KYR_LOG_DEBUG(kTarget, fmt::format("  Build number: {}", build_number()));
  KYR_LOG_DEBUG(kTarget, fmt::format("Configuration loaded: {}", debug_string(config)));

  // 5. Mode: only logged; the host's parts decide from the configuration.
  const bool cluster = config.seeds && !config.seeds->empty();
  KYR_LOG_INFO(kTarget, fmt::format("Runtime mode: {}", cluster ? "cluster" : "standalone"));

  // 6. Pid file, locked for the life of the process.
  const auto pid_path = config.data_dir / "kyr.pid";
  auto pid_file = PidFile::acquire(pid_path);
  if (!pid_file) return core::fail(pid_file.error().to_chain());
  const PidFileCleanup pid_file_cleanup(*pid_file);
  KYR_LOG_INFO(kTarget, fmt::format("PID file written: {} (PID: {})", pid_path.native(), ::getpid()));
  if (!config.tmp_dir.empty()) {
    if (auto prepared = prepare_temp_directory(config.tmp_dir); !prepared) {
      return core::fail(with_cause(fmt::format("Failed to create temporary directory {}", config.tmp_dir.native()),
                                   prepared.error()));
    }
  }
  // Held pid file, no module started yet: what a killed run of this host left of its
  // modules is its own and goes now.
  remove_earlier_run_leftovers(config.data_dir, config.process_module_user);

  // 7. Configuration cache.
  const auto cache_path = config.data_dir / "runtime.json";
  auto cache = config_cache_json(config);
  if (!cache) return core::fail(core::ErrorChain(cache.error().to_string()));
  // Rewritten on every start: not worth two syncs on the start-up's path.
  if (auto written = core::write_file_atomic(cache_path, *cache, {.mode = 0600, .durable = false}); !written) {
    return core::fail(with_cause(fmt::format("Failed to write config cache at {}", cache_path.native()),
                                 written.error().code().message()));
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Runtime config cached at {}", cache_path.native()));

  // 8.
  const std::optional<std::filesystem::path> status_file = config.status_file;

  // 9. Host start-up.
  KYR_LOG_INFO(kTarget, "Initializing runtime with configuration");
  KYR_LOG_DEBUG(kTarget, fmt::format("Data directory: {}", config.data_dir.native()));
  KYR_LOG_DEBUG(kTarget, fmt::format("Persistence enabled: {}", config.enable_persistence));
  // A first start writes the node database out whole instead of running its schema.
  core::mesh::use_fresh_database_image(fresh_mesh_db_image());
  StartupOptions startup;
  startup.blocking_pool = &runtime.blocking_pool();
  // Without seeds this host is a one-node cluster in its data directory; with seeds one
  // node of a cluster of processes.
  {
    startup.mesh_factory = core::mesh_routing::local_cluster_factory(
        {.runtime = &runtime,
         .node_router_factory = core::mesh_routing::mesh_router_factory(),
         .coordinator_router_factory = core::mesh_routing::coordinator_router_factory()});
    // One router per node: the bus routes through the one the node made.
    startup.router_factory = [](std::shared_ptr<core::mesh::RuntimeMesh> node)
        -> boost::asio::awaitable<core::Result<std::shared_ptr<core::message_bus::MeshRouter>>> {
      auto mesh_node = std::dynamic_pointer_cast<core::mesh::MeshNode>(node);
      auto router = mesh_node ? std::dynamic_pointer_cast<core::message_bus::MeshRouter>(mesh_node->router()) : nullptr;
      if (!router) co_return core::fail(core::CoreError::runtime("The mesh node has no router"));
      co_return router;
    };
  }
  auto initialized = core::block_on(runtime, initialize_runtime(std::move(config), std::move(startup)));
  if (!initialized) return core::fail(initialized.error().to_chain().context("Failed to build runtime"));
  std::shared_ptr<HostRuntime> host = std::move(*initialized);

  // 10. Ready. The listeners exist before the host says so: a signal sent on seeing
  // these lines must lead to the graceful shutdown, not to the default action.
  ShutdownSignals signals(runtime.executor());
  KYR_LOG_INFO(kTarget, "Runtime initialized and ready");
  KYR_LOG_INFO(kTarget, "Press Ctrl+C or send SIGTERM to shutdown");

  // 11. Waiting.
  {
    auto [tx, rx] = core::bounded_channel<std::monostate>(1);
    core::spawn_detached(runtime.executor(), "shutdown_signal", signal_task(&signals, std::move(tx)));
    // A message and a closed channel both lead on.
    (void)core::block_on(runtime, wait_for_message(std::move(rx)));
  }

  // 12. Shutdown.
  KYR_LOG_INFO(kTarget, "Shutdown signal received, initiating graceful shutdown...");
  auto stopped = core::block_on(runtime, shutdown_gracefully(host));
  if (!stopped) return core::fail(stopped.error().to_chain().context("Failed to shutdown runtime"));

  // 13. Pid file removal.
  if (auto removed = pid_file->remove(); !removed) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to remove PID file: {}", removed.error().message()));
  } else if (*removed) {
    KYR_LOG_INFO(kTarget, "PID file removed");
  }

  // 14. Status file removal.
  if (status_file) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*status_file, ec))) {
      if (std::filesystem::remove(*status_file, ec); ec) {
        KYR_LOG_WARN(kTarget, fmt::format("Failed to remove status file: {}", ec.message()));
      } else {
        KYR_LOG_INFO(kTarget, "Status file removed");
      }
    }
  }

  // 15, 16. The host handle is released on return.
  KYR_LOG_INFO(kTarget, "Runtime shutdown complete");
  return 0;
}

int host_main(int argc, char** argv) {
  open_closed_standard_streams();
  // A write to a closed pipe or socket fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  core::Runtime runtime;
  if (auto started = runtime.start(); !started) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", started.error().to_string().c_str());
    std::abort();
  }
  auto result = run_host(runtime, args);
  runtime.stop();
  runtime.join();
  core::log::global().flush();
  if (!result) {
    std::fflush(stdout);
    write_text(stderr, result.error().report());
    return 1;
  }
  return *result;
}

}  // namespace kyr::host
