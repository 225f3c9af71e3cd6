// Cross-node subscribers and the delivery of one event to the other nodes that hold some.
#include "core/events/remote_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/async/oneshot_channel.hpp"
#include "core/async/race.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/event_codec.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";
// Applies to one delivery, not to the process: two events going out together may have 1000 sends
// open between them.
constexpr std::size_t kMaxSendsInFlight = 500;

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

// One remote delivery: the nodes to reach with their subscriber counts, shared by the
// workers that send to them.
struct RemoteRun {
  // Filled before the first worker starts and left unchanged afterwards, because workers hold
  // references to its entries across awaits.
  std::vector<std::pair<std::string, std::size_t>> nodes;
  Payload payload;
  std::shared_ptr<mesh::MeshTransport> transport;
  std::string topic;
  // Set when each node's outcome goes into the event log.
  std::shared_ptr<EventLog> log;
  // Set together with `log`; send_to_node dereferences it whenever `log` is set.
  std::optional<EventLogId> log_id;
  // Index of the next node to claim. It runs past the end, since a worker stops on a claim that
  // finds no node: 3 nodes and 3 workers leave it at 6.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> succeeded{0};
  // Workers that have not ended yet; the one that takes it to 0 signals `done`.
  std::atomic<std::size_t> active{0};
  std::optional<OneshotSender<bool>> done;
};

// Makes one attempt and tells whether the node confirmed it. A timeout, a transport error, a
// negative acknowledgement and a reply of another type all count as failure; when the run has a
// log that supports pending entries, the node is queued there for run_retry_cycle to resend. `run`
// is taken by value so the coroutine frame keeps the references into `nodes` valid.
asio::awaitable<bool> send_to_node(std::shared_ptr<RemoteRun> run, std::size_t i) {
  const auto& [node, count] = run->nodes[i];
  auto publication = event_publication(run->payload);
  KYR_LOG_DEBUG(kTarget, "Sending event to remote node (parallel)",
                {{"target_node", node}, {"topic", run->topic}, {"subscribers", static_cast<std::uint64_t>(count)},
                 {"correlation_id", publication.correlation_id}});
  auto answer = co_await send_within(run->transport, node, std::move(publication), kRemoteDeliveryLimit);
  bool ok = false;
  // The answer has two layers, tested from the outside in: an empty optional means the time limit
  // passed, and a result without a value means the transport failed.
  if (!answer) {
    KYR_LOG_WARN(kTarget, fmt::format("Remote delivery timed out after {}ms", kRemoteDeliveryLimit.count()),
                 {{"target_node", node}, {"topic", run->topic}});
  } else if (!answer->has_value()) {
    KYR_LOG_ERROR(kTarget, "Failed to send event to remote node",
                  {{"target_node", node}, {"topic", run->topic}, {"error", answer->error().to_string()}});
  } else if (const auto* reply = std::get_if<mesh::EventPublicationAck>(&answer->value())) {
    if (reply->success) {
      KYR_LOG_DEBUG(kTarget, "Event successfully delivered to remote node",
                    {{"target_node", node}, {"topic", run->topic}, {"subscribers", static_cast<std::uint64_t>(count)}});
      ok = true;
    } else {
      KYR_LOG_ERROR(kTarget, "Remote node reported delivery failure",
                    {{"target_node", node}, {"topic", run->topic}, {"error", reply->message}});
    }
  } else {
    KYR_LOG_WARN(kTarget, "Unexpected response type from remote node", {{"target_node", node}, {"topic", run->topic}});
  }
  if (run->log) {
    // The outcome is recorded for the retry loop; the log's own failures change nothing here.
    if (ok) {
      (void)co_await run->log->mark_delivered(*run->log_id, node);
    } else if (run->log->supports_pending()) {
      // A full queue loses this node's resend: worth a line, since the guarantee is lost.
      if (auto added = co_await run->log->add_pending(*run->log_id, node); !added) {
        KYR_LOG_WARN(kTarget, "Event will not be resent to remote node",
                     {{"target_node", node}, {"topic", run->topic}, {"error", added.error().to_string()}});
      }
    }
  }
  co_return ok;
}

// Claims nodes one by one instead of getting a fixed share, so a slow node holds up one worker
// while the others carry on with the rest.
asio::awaitable<void> send_worker(std::shared_ptr<RemoteRun> run) {
  for (;;) {
    const auto i = run->next.fetch_add(1);
    if (i >= run->nodes.size()) co_return;
    if (co_await send_to_node(run, i)) run->succeeded.fetch_add(1);
  }
}

// Sends to every node, at most kMaxSendsInFlight at a time; the number that confirmed.
asio::awaitable<std::size_t> send_to_all(std::shared_ptr<RemoteRun> run) {
  // One strand for all workers: their own code never runs in parallel, and the sends overlap while
  // they are awaited.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // With 3 nodes this starts 3 workers, with 800 it starts 500. The list must not be empty,
  // because without a worker nobody would signal `done`; deliver_remote returns early in that
  // case.
  const auto workers = std::min(kMaxSendsInFlight, run->nodes.size());
  // Joined by a count: the last worker to end tells the caller.
  auto done = oneshot_channel<bool>();
  run->done.emplace(std::move(done.first));
  // Set to the full number before the first spawn. Counting up while spawning could let an early
  // worker reach 0 before the others had started.
  run->active.store(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // The completion handler also runs when a worker ends by an exception, so the join below still
    // finishes. fetch_sub returns the old value, hence 1 marks the last worker.
    asio::co_spawn(strand, send_worker(run), [run](std::exception_ptr) {
      if (run->active.fetch_sub(1) == 1) (void)std::move(*run->done).send(true);
    });
  }
  (void)co_await done.second.recv();
  co_return run->succeeded.load();
}

}  // namespace

// The set holds views into `subscribers`, so no node id is copied.
std::size_t distinct_nodes(const std::vector<SubscriptionMetadata>& subscribers) {
  std::unordered_set<std::string_view> nodes;
  for (const auto& s : subscribers) nodes.insert(s.node_id);
  return nodes.size();
}

// Each call makes its own correlation id, so two nodes, or two attempts at one node, never share
// one. The payload bytes are shared through the pointer, not copied.
mesh::EventPublication event_publication(Payload payload) {
  return mesh::EventPublication{Uuid::new_v4().to_string(), std::move(payload)};
}

asio::awaitable<std::optional<mesh::TransportResult<mesh::MeshMessage>>> send_within(
    std::shared_ptr<mesh::MeshTransport> transport, std::string target_node, mesh::MeshMessage message,
    std::chrono::milliseconds limit) {
  // The timer is set before the send is made, so `limit` covers the whole exchange up to the
  // reply.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto send = transport->send_mesh_message(std::move(target_node), std::move(message));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto first = co_await race(std::move(send), std::move(expiry));
  // The index follows the argument order of race: 0 is the send, 1 the timer.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

bool confirms_delivery(const mesh::TransportResult<mesh::MeshMessage>& answer) {
  // Comes first because a failed result holds no message to look into.
  if (!answer) return false;
  const auto* reply = std::get_if<mesh::EventPublicationAck>(&*answer);
  return reply != nullptr && reply->success;
}

// Answers from the cache while the entry is fresh, even without a registry, and otherwise asks the
// registry. An empty list is cached like any other, but an error is not, so the next call after a
// failure asks again.
asio::awaitable<Result<EventBus::SubscriberList>> EventBus::find_cross_node_subscribers(std::string topic) {
  const auto now = clock_->now();
  auto cached = registry_subscriber_cache_.get(topic);
  // A stored instant after now counts as fresh.
  if (cached && (cached->stored_at >= now || now - cached->stored_at < kCrossNodeCacheLifetime)) {
    KYR_LOG_TRACE(kTarget, "Registry cache hit for event subscribers",
                  {{"topic", topic}, {"subscribers", static_cast<std::uint64_t>(cached->list->size())}});
    co_return cached->list;
  }
  if (!registry_) co_return std::unexpected(CoreError::runtime("Registry not configured for cross-node events"));
  auto found = co_await registry_->find_event_subscribers(topic);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto list = std::make_shared<const std::vector<SubscriptionMetadata>>(std::move(*found));
  KYR_LOG_DEBUG(kTarget, "Registry cache miss - queried and cached event subscribers",
                {{"topic", topic}, {"subscribers", static_cast<std::uint64_t>(list->size())}});
  // The clock is read again because the query may have taken a while; the entry's age counts from
  // the answer, not from the request.
  const auto stored_at = clock_->now();
  // Topics come from modules, so the cache is bounded: a long topic is never kept, and at
  // the bound stale entries make room or a new topic goes uncached.
  if (topic.size() > kMaxCachedTopicBytes) co_return list;
  // Refreshing a topic already in the cache does not make it grow, so that is allowed even at the
  // bound.
  if (!registry_subscriber_cache_.contains(topic) && registry_subscriber_cache_.size() >= kMaxCachedTopics) {
    // Mirrors the freshness test above: an entry stored after this instant is kept, and one
    // exactly kCrossNodeCacheLifetime old is removed.
    registry_subscriber_cache_.remove_if([&](const std::string&, const CachedSubscribers& c) {
      return c.stored_at < stored_at && stored_at - c.stored_at >= kCrossNodeCacheLifetime;
    });
    if (registry_subscriber_cache_.size() >= kMaxCachedTopics) co_return list;
  }
  registry_subscriber_cache_.insert(std::move(topic), CachedSubscribers{list, stored_at});
  co_return list;
}

// Sorts the registry's subscribers into a count for this node and a list for the others. With no
// registry or a failed query the split comes back empty, which a caller cannot tell from a topic
// without subscribers; for a failed query the warning is the trace left.
asio::awaitable<EventBus::CrossNodeSplit> EventBus::cross_node_subscribers(const std::string& topic,
                                                                          std::string_view found_message) {
  CrossNodeSplit split;
  if (!registry_) co_return split;
  auto found = co_await find_cross_node_subscribers(topic);
  if (!found) {
    KYR_LOG_WARN(kTarget, "Failed to query registry for cross-node subscribers",
                 {{"topic", topic}, {"error", found.error().to_string()}});
    co_return split;
  }
  const auto& list = **found;
  // `found_message` is a format string known only at run time, with the list size as its one
  // argument. A malformed pattern, or one that needs more arguments, throws here instead of
  // failing to compile.
  KYR_LOG_DEBUG(kTarget, fmt::format(fmt::runtime(found_message), list.size()),
                {{"topic", topic}, {"subscribers", static_cast<std::uint64_t>(list.size())}});
  // Without a node id of its own, this node counts entries registered under "local" as its own.
  const std::string_view local = node_id_ ? std::string_view(*node_id_) : std::string_view("local");
  for (const auto& s : list) {
    if (s.node_id == local) {
      ++split.local_from_registry;
    } else {
      split.remote.push_back(s);
    }
  }
  co_return split;
}

// Success means that the sends were tried or that there was nothing to send, not that nodes
// confirmed. An error comes from encoding or from the size limit, before anything has been sent.
// Failures of single nodes show up in the log lines and, where `run->log` is set, as pending
// entries.
asio::awaitable<Result<void>> EventBus::deliver_remote(std::optional<EventLogId> log_id,
                                                       std::shared_ptr<const Event> event,
                                                       std::vector<SubscriptionMetadata> subscribers) {
  if (!node_id_) {
    KYR_LOG_DEBUG(kTarget, "Single-node mode: skipping remote delivery");
    co_return Result<void>{};
  }
  auto transport = router_ ? router_->transport() : nullptr;
  if (!transport) {
    KYR_LOG_WARN(kTarget, "No router available for cross-node event delivery");
    co_return Result<void>{};
  }
  auto run = std::make_shared<RemoteRun>();
  {
    // Nodes in the order they first appear, each with its subscriber count.
    std::unordered_map<std::string_view, std::size_t> slot;
    for (const auto& s : subscribers) {
      if (s.node_id == *node_id_) continue;
      // `slot` maps a node to its index in `run->nodes`; the size taken here is the index the next
      // line fills. Subscribers on a, b, a give slots a=0 and b=1 and nodes (a, 2), (b, 1), so a
      // node with several subscribers gets one send.
      const auto [it, fresh] = slot.try_emplace(s.node_id, run->nodes.size());
      if (fresh) run->nodes.emplace_back(s.node_id, 0);
      ++run->nodes[it->second].second;
    }
  }
  if (run->nodes.empty()) {
    KYR_LOG_DEBUG(kTarget, fmt::format("No remote subscribers for event: {}", event->topic));
    co_return Result<void>{};
  }
  // Encoded once, after it is clear that some node needs it; the workers then share the same
  // bytes.
  auto encoded = serialize_event(*event);
  if (!encoded) co_return std::unexpected(CoreError::runtime(fmt::format("Failed to serialize event: {}", encoded.error())));
  // No node could take it, and a resend would fail the same way.
  if (encoded->size() > kMaxRemoteEventBytes) {
    co_return std::unexpected(CoreError::request_too_large(encoded->size(), kMaxRemoteEventBytes));
  }
  run->payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  run->transport = std::move(transport);
  run->topic = event->topic;
  // At-least-once and exactly-once events are sent again to the nodes that did not confirm.
  if (log_id && event_log_ && event->delivery_guarantee != DeliveryGuarantee::AtMostOnce) {
    run->log = event_log_;
    run->log_id = log_id;
  }
  KYR_LOG_DEBUG(kTarget, "Delivering event to remote nodes",
                {{"topic", run->topic}, {"remote_nodes", static_cast<std::uint64_t>(run->nodes.size())}});
  const auto total = run->nodes.size();
  const auto ok = co_await send_to_all(run);
  KYR_LOG_DEBUG(kTarget, "Parallel remote delivery complete",
                {{"topic", run->topic}, {"success", static_cast<std::uint64_t>(ok)},
                 {"total", static_cast<std::uint64_t>(total)}});
  co_return Result<void>{};
}

}  // namespace kyr::core
