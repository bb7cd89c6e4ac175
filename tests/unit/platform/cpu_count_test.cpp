/*
 * Checks two sources of a CPU count: the text of a cgroup v2 quota, parsed from literal strings,
 * and the number of CPUs this process may use. On Linux the second check changes the real affinity
 * mask of the test process and puts it back; elsewhere it asks for no more than a count of at
 * least one.
 */
#include "platform/cpu_count.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace zav::platform {
namespace {

TEST(CpuCount, ReadsTheCgroupQuota) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  // The text is quota then period, and a part of a CPU rounds up: 150000 over 100000 is 1.5 and
  // gives 2, 50000 gives 1. A missing, zero or malformed number gives no count rather than zero.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},     {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},             {"100000 100000", 1u},   {"", std::nullopt},
      {"200000\n", std::nullopt},         {"0 100000", std::nullopt}, {"200000 0", std::nullopt},
      {"2x0000 100000", std::nullopt},    {"-1 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_from_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

#ifdef __linux__
// Confined to one CPU (as taskset or a cpuset confines a process), the count is that one CPU, not
// the machine's.
TEST(CpuCount, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  // CPU 0 may lie outside the allowed set, so the lowest allowed one is searched for.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = usable_cpu_count();
  // The mask is restored before the expectations so that later tests in this process are not left
  // on one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_GE(usable_cpu_count(), 1u);
  EXPECT_LE(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&original)));
}
#else
TEST(CpuCount, CountsAtLeastOne) { EXPECT_GE(usable_cpu_count(), 1u); }
#endif

}  // namespace
}  // namespace zav::platform
