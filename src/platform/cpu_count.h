#pragma once
// How many CPUs the process may really use: the threads and the polling of the event loops are
// sized by it. The machine's count is not it: a process confined by its affinity mask (taskset, a
// container's cpuset) or by a CPU quota (a cgroup's cpu.max) that still sized itself by every CPU
// of the machine would poll on cores its peers need.
#include <optional>
#include <string_view>

namespace zav::platform {

// At least 1.
unsigned usable_cpu_count();

// The CPUs a cgroup quota "<quota> <period>" grants, rounded up (cgroup v2's `cpu.max`; v1's two
// files joined by a space); nullopt for no limit ("max" in v2, -1 in v1) or a text it cannot read.
std::optional<unsigned> cpus_from_cpu_max(std::string_view text);

}  // namespace zav::platform
