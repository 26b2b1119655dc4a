#include "frontend/batch/pace_meter.h"

#include "serial/clock.h"

namespace kovran {

void PaceMeter::request(std::int64_t nowMs) {
  if (lastMs_) {
    std::int64_t gap = nowMs - *lastMs_;
    ++gaps_[gap];
    if (gap > longestMs_) {
      longestMs_ = gap;
      longestAt_ = requests_;
    }
  }
  lastMs_ = nowMs;
  ++requests_;
}

PaceSummary PaceMeter::summary() const {
  PaceSummary summary{requests_, longestMs_, longestAt_, 0};
  std::uint64_t total = requests_ > 0 ? requests_ - 1 : 0;
  std::uint64_t seen = 0;
  // The lower median for an even count.
  for (const auto& [gapMs, count] : gaps_) {
    seen += count;
    if (seen * 2 >= total) {
      summary.medianGapMs = gapMs;
      break;
    }
  }
  return summary;
}

void MeteredView::bytesSent(std::uint64_t count) {
  if (!timeTaken_) {
    nowMs_ = clock_.nowMs();
    timeTaken_ = true;
  }
  meter_.request(nowMs_);
  view_.bytesSent(count);
}

}  // namespace kovran
