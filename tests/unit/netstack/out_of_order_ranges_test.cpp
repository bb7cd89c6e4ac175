// The ranges a TCP receiver holds beyond the next expected byte: merging, the bound on their
// number and the renumbering when the gap before them fills.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/out_of_order_ranges.h"

namespace zav::netstack {
namespace {

using Ranges = std::vector<OutOfOrderRanges::Range>;

// Ranges are half-open: {100, 200} and {200, 300} share no byte yet join into {100, 300}, because
// the end is one past the last byte held.
TEST(OutOfOrderRanges, ArrivalsMergeIntoSortedDisjointRangesUpToTheBound) {
  struct Case {
    const char* name;
    Ranges arrivals;
    Ranges held;
  };
  const Case cases[] = {
      {"one", {{100, 200}}, {{100, 200}}},
      {"sorted whatever the order", {{500, 600}, {100, 200}, {300, 400}}, {{100, 200}, {300, 400}, {500, 600}}},
      {"touching ends join", {{100, 200}, {200, 300}}, {{100, 300}}},
      {"touching starts join", {{200, 300}, {100, 200}}, {{100, 300}}},
      {"overlap extends", {{100, 200}, {150, 250}, {50, 120}}, {{50, 250}}},
      {"inside adds nothing", {{100, 400}, {200, 300}}, {{100, 400}}},
      {"duplicate", {{100, 200}, {100, 200}}, {{100, 200}}},
      {"one filling the gaps of three", {{100, 200}, {300, 400}, {500, 600}, {150, 550}}, {{100, 600}}},
      {"bridging two", {{100, 200}, {300, 400}, {200, 300}}, {{100, 400}}},
      {"a fourth is forgotten", {{100, 200}, {300, 400}, {500, 600}, {700, 800}}, {{100, 200}, {300, 400}, {500, 600}}},
      {"a fourth that merges is kept", {{100, 200}, {300, 400}, {500, 600}, {550, 800}},
       {{100, 200}, {300, 400}, {500, 800}}},
      {"room again after a merge", {{100, 200}, {300, 400}, {500, 600}, {200, 300}, {700, 800}},
       {{100, 400}, {500, 600}, {700, 800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are written for a bound of three. With {100, 200}, {300, 400} and {500, 600} held,
    // {700, 800} would be a fourth range and is dropped, while {550, 800} overlaps the last one
    // and only grows it to {500, 800}.
    OutOfOrderRanges ranges(3);
    for (auto [start, end] : c.arrivals) ranges.add(start, end);
    // Compares element by element, so a wrong order fails as well as a wrong merge.
    EXPECT_EQ(ranges.ranges(), c.held);
    EXPECT_EQ(ranges.size(), c.held.size());
  }
}

TEST(OutOfOrderRanges, InOrderBytesTakeTheRangesTheyReach) {
  struct Case {
    const char* name;
    Ranges held;
    // Counted from the old next byte, like the held ranges.
    std::uint32_t in_order_end;
    // Where the unbroken run ends, still in the old numbering: 260 lands inside {250, 300}, so the
    // run goes on to 300. What is left shifts down by this value, so {400, 500} after a run to 300
    // becomes {100, 200}.
    std::uint32_t contiguous;
    Ranges left;  // renumbered from the new next byte
  };
  const Case cases[] = {
      {"nothing held", {}, 100, 100, {}},
      {"a gap stays", {{200, 300}}, 100, 100, {{100, 200}}},
      {"touching", {{100, 300}, {400, 500}}, 100, 300, {{100, 200}}},
      {"overlapping", {{50, 300}}, 100, 300, {}},
      {"reaching past a range", {{100, 200}, {250, 300}}, 260, 300, {}},
      {"covering a range whole", {{100, 200}, {400, 500}}, 300, 300, {{100, 200}}},
      {"every range in a row", {{100, 200}, {200, 300}, {300, 400}}, 100, 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case adds more than three ranges, so the bound never interferes here.
    OutOfOrderRanges ranges(8);
    for (auto [start, end] : c.held) ranges.add(start, end);
    EXPECT_EQ(ranges.advance(c.in_order_end), c.contiguous);
    EXPECT_EQ(ranges.ranges(), c.left);
  }
}

TEST(OutOfOrderRanges, ClearForgetsEverything) {
  // Two ranges fill this bound, so if clear() left either one counted, a later add would be
  // dropped and the last check would fail.
  OutOfOrderRanges ranges(2);
  ranges.add(100, 200);
  ranges.add(300, 400);
  ranges.clear();
  EXPECT_EQ(ranges.size(), 0u);
  ranges.add(500, 600);  // the bound counts from empty again
  ranges.add(700, 800);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(ranges.ranges(), (Ranges{{500, 600}, {700, 800}}));
}

}  // namespace
}  // namespace zav::netstack
