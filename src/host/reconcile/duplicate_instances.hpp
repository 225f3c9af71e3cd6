#pragma once
// A node runs one instance per name@version: of several placed here (left by an older
// host, or by a start and a deployment racing), one stays and the others leave the
// registry and the runtimes.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::host {

class HostRuntime;

// `placed` is what the registry places on this node. Returns the instances removed, each
// announced with a warning naming the kept one; a failed removal is a warning too and
// the instance stays listed for the next pass.
boost::asio::awaitable<std::vector<core::ModuleId>> remove_duplicate_instances(std::shared_ptr<HostRuntime> host,
                                                                               std::vector<core::ModuleId> placed);

}  // namespace kyr::host
