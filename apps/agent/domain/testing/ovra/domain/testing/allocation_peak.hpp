#pragma once

// The memory a piece of work costs, counted by the global allocation functions that this
// library replaces in every test program it is linked into.
//
//   AllocationPeak counting;  // from here on, what this thread allocates is counted
//   decode(frame);
//   EXPECT_LE(counting.peak(), 2 * frame.size());
//
// Only blocks the counting thread allocated while counting count, wherever they are freed: a
// peer's thread in the same program does not disturb the figure. Under AddressSanitizer and
// ThreadSanitizer the functions are left to the sanitizer, whose own allocator every other test
// relies on, and nothing is counted (`counts()`).

#include <cstddef>

namespace ovra::domain::testing {

class AllocationPeak {
 public:
  // One at a time in a program.
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // Whether this build counts at all; a test that measures skips when it does not.
  static bool counts();

  // The most bytes held at once since it began.
  std::size_t peak() const;
};

}  // namespace ovra::domain::testing
