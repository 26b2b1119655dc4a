#include "frontend/batch/pace_meter.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

PaceSummary paceOf(const std::vector<std::int64_t>& requestTimesMs) {
  PaceMeter meter;
  for (std::int64_t at : requestTimesMs) meter.requests(at);
  return meter.summary();
}

TEST(PaceMeter, TellsTheRequestsTheLongestPauseAndTheMedianGap) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> times;
    PaceSummary expected;
  };
  for (const Case& c : {
           Case{"none", {}, {0, 0, 0, 0}},
           Case{"one", {50}, {1, 0, 0, 0}},
           // A steady 2 ms a byte with one stall of 3 s before the fourth byte (byte 3).
           Case{"a stall", {0, 2, 4, 3004, 3006, 3008}, {6, 3000, 3, 2}},
           // The first of two equal pauses is the one named.
           Case{"two equal pauses", {0, 10, 11, 21}, {4, 10, 1, 10}},
           // An even count of gaps takes the lower of the middle two.
           Case{"lower median", {0, 1, 3, 6, 10}, {5, 4, 4, 2}},
           // Long gaps are counted apart from the short ones.
           Case{"long gaps", {0, 1500, 4000, 4001}, {4, 2500, 2, 1500}},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(paceOf(c.times), c.expected);
  }
}

// Requests answered together are each a request, with no gap between them.
TEST(PaceMeter, CountsRequestsThatCameTogetherOneByOne) {
  PaceMeter meter;
  meter.requests(0);
  meter.requests(5, 3);
  meter.requests(6);
  EXPECT_EQ(meter.summary(), paceOf({0, 5, 5, 5, 6}));
  EXPECT_EQ(meter.summary(), (PaceSummary{5, 5, 1, 0}));
}

TEST(PaceMeter, TellsThePaceInWords) {
  EXPECT_EQ(paceText({0, 0, 0, 0}), "0 requests");
  EXPECT_EQ(paceText({1, 0, 0, 0}), "1 request");
  EXPECT_EQ(paceText({2000, 840, 1577, 2}),
            "2000 requests, longest pause 840 ms before byte 1577, median gap 2 ms");
}

}  // namespace
}  // namespace kovran
