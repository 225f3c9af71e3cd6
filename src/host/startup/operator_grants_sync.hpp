#pragma once
// Keeps the host's copy of the operators' capability grants as the replicated overrides
// hold them: read whole at start, and a module's rows read again whenever a change to
// them is applied.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/events/operator_grants.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::host {

// Reads every override row into `grants`. A failed read leaves no grant, with a warning.
boost::asio::awaitable<void> load_operator_grants(core::mesh::SqliteStorage& storage, core::OperatorGrants& grants);

// Starts a read of `module_name`'s rows on `executor`; what it finds replaces that
// module's grants unless a later read has already done so.
void refresh_operator_grants(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<core::mesh::SqliteStorage> storage,
                             std::shared_ptr<core::OperatorGrants> grants, std::string module_name);

}  // namespace kyr::host
