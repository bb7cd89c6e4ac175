#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace zav::platform {

namespace {

unsigned cpus_in_affinity_mask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&mask));
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

// A group's quota: cgroup v2 keeps it in cpu.max, v1's cpu controller in two files.
std::optional<unsigned> cpus_in_group(bool unified, const std::string& group) {
  if (unified) return cpus_from_cpu_max(read_text("/sys/fs/cgroup" + group + "/cpu.max"));
  const std::string folder = "/sys/fs/cgroup/cpu" + group;
  return cpus_from_cpu_max(first_line(read_text(folder + "/cpu.cfs_quota_us")) + " " +
                           first_line(read_text(folder + "/cpu.cfs_period_us")));
}

// The tightest quota on the way from the process's own group up to the root (a parent's limit
// binds its children too), in the unified hierarchy ("0::<path>") or v1's cpu controller
// ("<id>:cpu,cpuacct:<path>").
std::optional<unsigned> cpus_in_cgroup_quota() {
  std::ifstream membership("/proc/self/cgroup");
  std::optional<unsigned> tightest;
  std::string line;
  while (std::getline(membership, line)) {
    const auto first_colon = line.find(':');
    const auto second_colon = line.find(':', first_colon + 1);
    if (first_colon == std::string::npos || second_colon == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first_colon + 1, second_colon - first_colon - 1) + ",";
    const bool unified = controllers == ",,";
    if (!unified && controllers.find(",cpu,") == std::string::npos) continue;
    for (std::string group = line.substr(second_colon + 1); !group.empty() && group != "/";
         group.resize(group.rfind('/'))) {
      if (const auto cpus = cpus_in_group(unified, group); cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    }
  }
  return tightest;
}

}  // namespace

unsigned usable_cpu_count() {
  unsigned cpus = cpus_in_affinity_mask();
  if (const auto quota = cpus_in_cgroup_quota(); quota && (cpus == 0 || *quota < cpus)) cpus = *quota;
  return std::max(cpus, 1u);
}

}  // namespace zav::platform
