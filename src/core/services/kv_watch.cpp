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

boost::asio::awaitable<Result<KvChangeEvent>> KvWatchStream::recv() {
  for (;;) {
    auto got = co_await receiver_.recv();
    if (got) {
      if (scope_.matches(got->key)) co_return std::move(*got);
      continue;
    }
    if (got.error().kind == RecvError::Kind::Lagged) {
      const std::uint64_t skipped = got.error().missed;
      KYR_LOG_WARN(kKvWatchLogTarget, fmt::format("KV watch stream lagged, skipped {} events", skipped),
                   {{"skipped", skipped}, {"filter", scope_.debug_text()}});
      continue;
    }
    co_return std::unexpected(CoreError::runtime("KV watch channel closed"));
  }
}

}  // namespace kyr::core::services
