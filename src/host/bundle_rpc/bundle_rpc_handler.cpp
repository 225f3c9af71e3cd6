#include "host/bundle_rpc/bundle_rpc_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/log/log.hpp"
#include "host/bundle_rpc/bundle_metrics.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kRegisterTarget = "kyr_host::bundle_rpc";
constexpr std::string_view kTarget = "kyr_host::bundle_rpc::handler";

using core::mesh::BundleFetchResponse;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

struct MetadataFailed {
  std::string error;
};
struct TooLarge {
  std::uint64_t size;
};
struct ReadFailed {
  std::string error;
};
using ReadOutcome = std::variant<std::vector<std::uint8_t>, MetadataFailed, TooLarge, ReadFailed>;

// Reads the whole bundle, refusing one whose length is over the limit before reading.
ReadOutcome read_bundle(const std::filesystem::path& path) {
  // A cache entry is a regular file of the cache's own: a link or FIFO swapped in at its
  // name is neither followed nor waited on.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return MetadataFailed{errno_text(errno)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxServedBundleBytes) return TooLarge{size};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ReadFailed{errno_text(errno)};
  std::vector<std::uint8_t> data(size);
  std::size_t done = 0;
  // Never more than the length the size check saw: a file that grows in between is
  // served cut short and fails the requester's digest check.
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return ReadFailed{errno_text(e)};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

BundleFetchResponse not_found(std::string checksum) { return {{}, false, std::move(checksum)}; }

// Steps after admission: look up, size check, read. Counts the result.
boost::asio::awaitable<BundleFetchResponse> serve_bundle(std::shared_ptr<const BundleService> service,
                                                         std::string checksum) {
  const auto& node_id = service->node_id;
  auto found = co_await service->cache->get(checksum);
  if (!found) {
    KYR_LOG_ERROR(kTarget, "Cache error during fetch",
                  {{"node_id", node_id}, {"checksum", checksum}, {"error", found.error()}});
    bundle_metrics::count_fetch_request("error", node_id);
    co_return not_found(checksum);
  }
  if (!*found) {
    KYR_LOG_DEBUG(kTarget, "Bundle not found in cache", {{"node_id", node_id}, {"checksum", checksum}});
    bundle_metrics::count_fetch_request("not_found", node_id);
    co_return not_found(checksum);
  }
  auto permit = co_await service->read_slots->acquire();
  auto read = co_await core::run_blocking(service->cache->blocking_pool(), read_bundle, std::move(**found));
  if (!read) read = ReadOutcome(ReadFailed{read.error().to_string()});
  if (const auto* e = std::get_if<MetadataFailed>(&*read)) {
    KYR_LOG_ERROR(kTarget, "Failed to get bundle metadata", {{"checksum", checksum}, {"error", e->error}});
    bundle_metrics::count_fetch_request("error", node_id);
    co_return not_found(checksum);
  }
  if (const auto* big = std::get_if<TooLarge>(&*read)) {
    KYR_LOG_WARN(kTarget, "Bundle exceeds size limit",
                 {{"checksum", checksum}, {"size", big->size}, {"max_size", kMaxServedBundleBytes}});
    bundle_metrics::count_fetch_request("error", node_id);
    co_return not_found(checksum);
  }
  if (const auto* e = std::get_if<ReadFailed>(&*read)) {
    KYR_LOG_ERROR(kTarget, "Failed to read bundle from cache",
                  {{"node_id", node_id}, {"checksum", checksum}, {"error", e->error}});
    bundle_metrics::count_fetch_request("error", node_id);
    co_return not_found(checksum);
  }
  auto& data = std::get<std::vector<std::uint8_t>>(*read);
  KYR_LOG_INFO(kTarget, "Serving bundle to peer",
               {{"node_id", node_id}, {"checksum", checksum}, {"size", data.size()}});
  bundle_metrics::count_fetch_request("success", node_id);
  bundle_metrics::add_fetch_bytes("sent", node_id, data.size());
  co_return BundleFetchResponse{std::move(data), true, checksum};
}

}  // namespace

boost::asio::awaitable<bool> handle_bundle_has(std::shared_ptr<const BundleService> service, std::string checksum,
                                               std::string requester) {
  const auto key = rate_limit_key(requester);
  if (auto admitted = service->limiter->check(key); !admitted) {
    KYR_LOG_WARN(kTarget, "Rate limit exceeded for bundle has check", {{"peer_id", key}});
    co_return false;
  }
  bundle_metrics::ActiveFetch active;
  auto found = co_await service->cache->has(checksum);
  if (!found) {
    KYR_LOG_ERROR(kTarget, "Cache error during has check", {{"checksum", checksum}, {"error", found.error()}});
    co_return false;
  }
  co_return *found;
}

boost::asio::awaitable<BundleFetchResponse> handle_bundle_fetch(std::shared_ptr<const BundleService> service,
                                                                std::string checksum, std::string requester) {
  const auto& node_id = service->node_id;
  const auto key = rate_limit_key(requester);
  if (auto admitted = service->limiter->check(key); !admitted) {
    KYR_LOG_WARN(kTarget, "Rate limit exceeded for bundle fetch",
                 {{"peer_id", key}, {"node_id", node_id}, {"error", admitted.error()}});
    co_return not_found(std::move(checksum));
  }
  const auto start = std::chrono::steady_clock::now();
  bundle_metrics::ActiveFetch active;

  auto response = co_await serve_bundle(service, checksum);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  bundle_metrics::observe_fetch_duration(response.found ? "success" : "error", node_id,
                                         std::max(0.0, elapsed.count()));
  co_return response;
}

void register_bundle_rpc_handlers(core::mesh::MeshTransport& transport, std::shared_ptr<BundleCache> cache,
                                  std::string node_id, BundleServiceOptions options) {
  auto service = std::make_shared<const BundleService>(BundleService{
      std::move(node_id), std::move(cache), std::make_shared<BundleRateLimiter>(std::move(options.limiter)),
      ReadSlots::make(options.concurrent_reads)});
  auto fetch = std::make_shared<const core::mesh::BundleFetchHandler>(
      [service](std::string checksum, std::string requester) {
        return handle_bundle_fetch(service, std::move(checksum), std::move(requester));
      });
  auto has = std::make_shared<const core::mesh::BundleHasHandler>(
      [service](std::string checksum, std::string requester) {
        return handle_bundle_has(service, std::move(checksum), std::move(requester));
      });
  transport.set_bundle_fetch_handler(std::move(fetch));
  transport.set_bundle_has_handler(std::move(has));
  KYR_LOG_INFO(kRegisterTarget, "Bundle RPC handlers registered on transport");
}

}  // namespace kyr::host
