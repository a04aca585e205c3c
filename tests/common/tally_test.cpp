/*
 * Checks that adding one tally to another sums each counter separately, by walking a table of
 * member pointers instead of naming the counters in every check.
 */
#include "common/tally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

namespace {

using events::Tally;

// Every counter of the tally, so that each is checked on its own.
constexpr std::uint64_t Tally::*COUNTERS[] = {
    &Tally::events,
    &Tally::rows,
    &Tally::skipped_older,
    &Tally::skipped_unmapped,
    &Tally::skipped_stream,
    &Tally::skipped_bad_time,
    &Tally::skipped_incomplete,
    &Tally::skipped_bounded,
    &Tally::no_event,
    &Tally::damaged,
    &Tally::failed_files,
    &Tally::stored,
    &Tally::already_stored,
    &Tally::refused,
    &Tally::expired,
};
// A std::uint64_t counter added to Tally but not to the table stops the build here.
static_assert(std::size(COUNTERS) * sizeof(std::uint64_t) == sizeof(Tally));

TEST(Tally, AddsEachCounterToItself) {
  Tally sum, part;
  std::uint64_t n = 0;
  for (auto counter : COUNTERS) {
    ++n;
    sum.*counter = n;
    // Distinct values expose crossed counters: the third must become 3 + 300 = 303, and no other
    // pair gives that sum.
    part.*counter = 100 * n;
  }
  Tally& result = (sum += part);
  EXPECT_EQ(&result, &sum);
  n = 0;
  for (auto counter : COUNTERS) {
    ++n;
    SCOPED_TRACE(n);
    EXPECT_EQ(sum.*counter, 101 * n);
    EXPECT_EQ(part.*counter, 100 * n);  // left as it was
  }
  EXPECT_EQ(Tally{} += part, part);
}

}  // namespace
