#include "core/services/kv_watch.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"

namespace kyr::core::services {


bool KvWatchScope::matches(std::string_view key) const {
  if (kind == Kind::Prefix) return key.starts_with(prefix);
  if (!key.starts_with(module_name_prefix)) return false;
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return user_key_prefix.empty();
  return key.substr(colon + 1).starts_with(user_key_prefix);
}

std::string KvWatchScope::debug_text() const {
  if (kind == Kind::Prefix) return fmt::format("Prefix({})", debug_quote(prefix));
  return fmt::format("ModuleScoped {{ module_name_prefix: {}, user_key_prefix: {} }}", debug_quote(module_name_prefix),
                     debug_quote(user_key_prefix));
}

std::optional<Result<KvChangeEvent>> KvWatchStream::accept(ResultOf<KvChangeEvent, RecvError> got) const {
  if (got) {
    if (scope_.matches(got->key)) return std::move(*got);
    return std::nullopt;
  }
  switch (got.error().kind) {
    case RecvError::Kind::Lagged: {
      const std::uint64_t skipped = got.error().missed;
      KYR_LOG_WARN(kKvWatchLogTarget, fmt::format("KV watch stream lagged, skipped {} events", skipped),
                   {{"skipped", skipped}, {"filter", scope_.debug_text()}});
      return std::nullopt;
    }
    case RecvError::Kind::Empty:
      return std::nullopt;
    case RecvError::Kind::Closed:
      break;
  }
  return std::unexpected(CoreError::runtime("KV watch channel closed"));
}

boost::asio::awaitable<Result<KvChangeEvent>> KvWatchStream::recv() {
  for (;;) {
    auto got = co_await receiver_.recv();
    if (auto answer = accept(std::move(got))) co_return std::move(*answer);
  }
}

std::optional<Result<KvChangeEvent>> KvWatchStream::try_recv() {
  for (;;) {
    auto got = receiver_.try_recv();
    if (!got && got.error().kind == RecvError::Kind::Empty) return std::nullopt;
    if (auto answer = accept(std::move(got))) return answer;
  }
}

}  // namespace kyr::core::services
