#include "core/runtime/native/native_delivery.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::runtime::native {

namespace {

using message_bus::Response;

bool is_identity_header(std::string_view key) {
  static constexpr std::string_view kUntrusted[] = {"x-identity", "authorization", "x-forwarded-for"};
  return std::ranges::any_of(kUntrusted, [&](std::string_view name) {
    return name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

Response error_response(std::string text) { return Response{Response::Error{std::move(text)}}; }

// A handler's failure comes back from the module as a reply under the topic "error"; on
// the bus it is the error answer, or every caller would read the error text as data.
Response as_bus_answer(Response answer) {
  auto* reply = std::get_if<Response::Message>(&answer.value);
  if (reply == nullptr || reply->message.topic != "error") return answer;
  const auto& payload = reply->message.payload;
  return error_response(payload ? std::string(payload->begin(), payload->end()) : std::string());
}

}  // namespace

MessageContext build_message_context(const message_bus::HandlerEnvelope& item, const ModuleId& target) {
  MessageContext context;
  context.context_id = Uuid::new_v4().as_bytes();
  context.security.level = 3;
  context.security.identity = item.sender.to_string();
  context.request_id = Uuid::new_v4().to_string();
  context.caller = ModuleId{"runtime", "1.0.0", Uuid::new_v4().to_string()};
  context.target = target.to_string();
  context.timestamp = std::chrono::system_clock::now();
  if (item.message.headers) {
    for (const auto& [key, value] : *item.message.headers) {
      if (!is_identity_header(key)) context.attributes.emplace(key, value);
    }
  }
  return context;
}

boost::asio::awaitable<void> deliver_native_message(ModuleId module_id, message_bus::HandlerEnvelope item,
                                                    std::shared_ptr<ModuleThreadTable> threads,
                                                    std::chrono::nanoseconds limit) {
  const auto shown = module_id.to_string();
  auto context = build_message_context(item, module_id);
  auto thread = threads->get(module_id);
  Response answer;
  if (!thread) {
    KYR_LOG_WARN(kRuntimeLogTarget, fmt::format("Module thread {} not found, skipping message", shown));
    answer = error_response(fmt::format("Module thread {} not found", shown));
  } else {
    auto handled = co_await (*thread)->handle(std::move(item.message), std::move(context), limit);
    if (handled) {
      answer = as_bus_answer(std::move(*handled));
    } else {
      const auto text = handled.error().to_string();
      KYR_LOG_ERROR(kRuntimeLogTarget, fmt::format("Module {} failed to handle message: {}", shown, text));
      answer = error_response(fmt::format("Module {} handler failed: {}", shown, text));
    }
  }
  (void)co_await item.reply.send(std::move(answer));
}

boost::asio::awaitable<void> relay_native_messages(ModuleId module_id, message_bus::HandlerReceiver inbox,
                                                   std::shared_ptr<ModuleThreadTable> threads,
                                                   std::chrono::nanoseconds limit,
                                                   runtime::ServiceDeadlines deadlines) {
  std::optional<message_bus::HandlerEnvelope> next;
  for (;;) {
    auto got = co_await inbox.recv_into(next);
    if (!got) break;
    const auto bound = deadlines.limit_for(next->message.topic, limit);
    co_await deliver_native_message(module_id, std::move(*next), threads, bound);
    next.reset();
  }
}

boost::asio::awaitable<void> kv_push_delivery(std::string module_name, services::KvPushReceiver events,
                                              ModuleCommandSender commands) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) break;
    ModuleCommand command{ModuleCommand::KvChange{std::move(*next)}};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
      KYR_LOG_DEBUG(kRuntimeLogTarget, "Module thread dead, stopping KV push delivery", {{"module", module_name}});
      break;
    }
  }
}

}  // namespace kyr::core::runtime::native
