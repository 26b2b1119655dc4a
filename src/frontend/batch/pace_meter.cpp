/*
 * Tallies the gaps between requests by length as they arrive, so that the summary finds the median
 * in one walk up the tallies; MeteredView feeds the meter before passing the call on.
 */
#include "frontend/batch/pace_meter.h"

#include "serial/clock.h"

namespace kovran {

void PaceMeter::requests(std::int64_t nowMs, std::uint64_t count) {
  if (count == 0) return;
  if (lastMs_) {
    std::int64_t gap = nowMs - *lastMs_;
    if (gap >= 0 && gap < static_cast<std::int64_t>(shortGaps_.size())) {
      ++shortGaps_[static_cast<std::size_t>(gap)];
    } else {
      ++longGaps_[gap];
    }
    if (gap > longestMs_) {
      longestMs_ = gap;
      // Not yet raised by this batch, so it is the index of the byte after the pause.
      longestAt_ = requests_;
    }
  }
  lastMs_ = nowMs;
  // Keeps the gaps one fewer than the requests: a first call with 3 adds two.
  shortGaps_[0] += count - 1;
  requests_ += count;
}

PaceSummary PaceMeter::summary() const {
  PaceSummary summary{requests_, longestMs_, longestAt_, 0};
  std::uint64_t total = requests_ > 0 ? requests_ - 1 : 0;
  std::uint64_t seen = 0;
  // The lower median for an even count.
  for (std::size_t gapMs = 0; gapMs < shortGaps_.size(); ++gapMs) {
    seen += shortGaps_[gapMs];
    // Gaps of 1, 2, 5 and 9 ms stop at 2, with 2 of 4 seen.
    if (total > 0 && seen * 2 >= total) {
      summary.medianGapMs = static_cast<std::int64_t>(gapMs);
      return summary;
    }
  }
  // Keys ascend, so the count carries on from the short gaps.
  for (const auto& [gapMs, count] : longGaps_) {
    seen += count;
    if (seen * 2 >= total) {
      summary.medianGapMs = gapMs;
      break;
    }
  }
  return summary;
}

Text paceText(const PaceSummary& pace) {
  Text text = std::to_string(pace.requests) + (pace.requests == 1 ? " request" : " requests");
  if (pace.requests < 2) return text;
  return text + ", longest pause " + std::to_string(pace.longestPauseMs) + " ms before byte " +
         std::to_string(pace.longestPauseAtByte) + ", median gap " +
         std::to_string(pace.medianGapMs) + " ms";
}

void MeteredView::bytesSent(std::uint64_t count, std::size_t answered) {
  // The reading is reused until lineRead clears the flag.
  if (!timeTaken_) {
    nowMs_ = clock_.nowMs();
    timeTaken_ = true;
  }
  meter_.requests(nowMs_, answered);
  view_.bytesSent(count, answered);
}

}  // namespace kovran
