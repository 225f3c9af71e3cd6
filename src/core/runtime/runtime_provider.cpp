/*
 * Supplies what a runtime inherits when it leaves the optional hooks alone: readiness succeeds at
 * once, queries give fixed answers and a record load goes through load_module.
 */
#include "core/runtime/runtime_provider.hpp"

namespace kyr::core::runtime {

boost::asio::awaitable<Result<void>> ModuleHandle::on_ready(Bytes payload) {
  (void)payload;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> RuntimeProvider::on_ready_module(const ModuleId& id) {
  (void)id;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> RuntimeProvider::load_module_record(
    ModuleLoadRecord record) {
  // `root`, `development` and `signature_verified` are not passed on, so a runtime that needs them
  // must override this.
  co_return co_await load_module(std::move(record.id), std::move(record.artefact), std::move(record.manifest));
}

bool RuntimeProvider::has_module(const ModuleId& id) const {
  (void)id;
  return true;
}

std::vector<ModuleId> RuntimeProvider::loaded_modules() const { return {}; }

std::optional<ModuleRuntimeStatus> RuntimeProvider::module_status(const ModuleId& id) const {
  (void)id;
  return std::nullopt;
}

}  // namespace kyr::core::runtime
