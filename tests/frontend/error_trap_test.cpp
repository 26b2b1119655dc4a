/*
 * Checks the whole text of the report for a fatal failure, with the expected address taken from
 * the failure itself.
 */
#include "frontend/error_trap.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

TEST(FatalReport, LaysOutWordsModuleAndPlaceInUpperCaseHex) {
  Failure failure = Failure::fatal("Out of stack space");
  FailurePlace place = failure.place();
  // Four digits, a colon, four digits and the terminator: 4 + 1 + 4 + 1 = 10.
  char expectedPlace[10];
  std::snprintf(expectedPlace, sizeof expectedPlace, "%04X:%04X", place.first, place.second);
  EXPECT_EQ(fatalReport(failure),
            Text("Out of stack space in line No line number in module KOVRAN   at address ") +
                expectedPlace);
}

}  // namespace
}  // namespace kovran
