#pragma once
#include <cstddef>

namespace kyr::core {

// The CPUs this process may run on (a taskset, a container's cpuset), not every CPU of
// the machine: more threads busy than that only contend for the same cores.
std::size_t usable_cpus();

}  // namespace kyr::core
