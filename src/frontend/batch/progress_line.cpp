#include "frontend/batch/progress_line.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "common/printable.h"
#include "frontend/batch/text_width.h"

namespace kovran {

namespace {

// The fewest columns of a name kept, cut mark included, before figures give way.
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kBarCells = 20;
const Text kUnknownLeft = "--:-- left";
const Text kBarLeft = "\u2595", kBarRight = "\u258f", kFullCell = "\u2588";
// A cell an eighth to seven eighths full.
const std::array<Text, 8> kPartCells = {"",         "\u258f", "\u258e", "\u258d",
                                        "\u258c",   "\u258b", "\u258a", "\u2589"};

Text twoDigits(std::uint64_t value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(value % 100));
  return digits;
}

// A size of 0 says nothing for files such as those under /proc, which have data all the same.
bool sizeKnown(const ProgressSnapshot& progress) { return progress.total != 0; }

Text sentOfTotal(const ProgressSnapshot& progress) {
  return std::to_string(progress.sent) + " of " + std::to_string(progress.total) + " bytes";
}

Text bytesSent(const ProgressSnapshot& progress) {
  return std::to_string(progress.sent) + " bytes sent";
}

Text clockOfMs(std::int64_t ms) { return clockTime(static_cast<std::uint64_t>(ms / 1000)); }

std::optional<std::uint64_t> meanRate(const ProgressSnapshot& progress) {
  if (progress.elapsedMs <= 0 || progress.sent == 0) return std::nullopt;
  return (progress.sent - 1) * 1000 / static_cast<std::uint64_t>(progress.elapsedMs);
}

// The pieces of the line after the name, each whole or empty when there is nothing to show.
struct Figures {
  Text counts;  // "20480 of 65536 bytes", or "N bytes sent" when the size is unknown
  Text share;   // "31%"; the byte count when the size is unknown, the one figure left then
  Text rate;
  Text paused;
  Text left;
};

Text timeLeft(const ProgressSnapshot& progress, std::optional<std::uint64_t> rate) {
  if (!sizeKnown(progress) || progress.sent > progress.total) return {};
  if (progress.phase == ProgressPhase::Paused) return kUnknownLeft;
  if (!rate || *rate == 0) return {};
  std::uint64_t left = progress.total - progress.sent;
  return clockTime((left + *rate - 1) / *rate) + " left";
}

Figures figuresOf(const ProgressSnapshot& progress) {
  Figures figures;
  if (sizeKnown(progress)) {
    figures.share = std::to_string(progress.sent * 100 / progress.total) + "%";
    figures.counts = sentOfTotal(progress);
  } else {
    figures.counts = figures.share = bytesSent(progress);
  }
  std::optional<std::uint64_t> rate =
      progress.recentRate ? progress.recentRate : meanRate(progress);
  if (rate && progress.sent > 0) figures.rate = std::to_string(*rate) + " B/s";
  if (progress.phase == ProgressPhase::Paused) figures.paused = "paused " + clockOfMs(progress.phaseMs);
  figures.left = timeLeft(progress, rate);
  return figures;
}

Text joined(std::initializer_list<Text> parts, const Text& separator = ", ") {
  Text text;
  for (const Text& part : parts) {
    if (!part.empty()) text += (text.empty() ? "" : separator) + part;
  }
  return text;
}

Text countsWithShare(const Figures& f) {
  return f.counts == f.share ? f.counts : f.counts + " (" + f.share + ")";
}

// "name: figures" in `width`, the name cut from the left when it must be; none when the cut
// would leave fewer than a few of its characters.
std::optional<Text> namedLine(const Text& name, const Text& figures, std::size_t width) {
  const Text separator = ": ";
  std::size_t used = columnsOf(figures) + separator.size();
  if (used > width) return std::nullopt;
  std::size_t room = width - used;
  if (columnsOf(name) > room && room < kShortestName) return std::nullopt;
  return nameInColumns(name, room) + separator + figures;
}

// The first of the texts that fits the width, or none.
std::optional<Text> firstFitting(std::initializer_list<Text> texts, std::size_t width) {
  for (const Text& text : texts) {
    if (!text.empty() && columnsOf(text) <= width) return text;
  }
  return std::nullopt;
}

Text barOf(std::uint64_t sent, std::uint64_t total) {
  std::uint64_t eighths = std::min(sent, total) * kBarCells * 8 / total;
  Text bar;
  for (std::uint64_t cell = 0; cell < eighths / 8; ++cell) bar += kFullCell;
  bar += kPartCells[eighths % 8];
  std::size_t drawn = eighths / 8 + (eighths % 8 != 0 ? 1 : 0);
  return kBarLeft + bar + Text(kBarCells - drawn, ' ') + kBarRight;
}

// The bar beside every figure, the name whole; none unless all of it fits.
std::optional<Text> barLine(const Text& name, const ProgressSnapshot& progress,
                            const Figures& f, std::size_t width) {
  if (!sizeKnown(progress)) return std::nullopt;
  Text line = name + " " + barOf(progress.sent, progress.total) + " " +
              joined({f.share, f.counts, f.rate, f.paused, f.left}, "  ");
  if (columnsOf(line) > width) return std::nullopt;
  return line;
}

}  // namespace

Text clockTime(std::uint64_t seconds) {
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  Text tail = twoDigits(seconds % 60);
  if (hours == 0) return std::to_string(minutes) + ":" + tail;
  return std::to_string(hours) + ":" + twoDigits(minutes) + ":" + tail;
}

Text progressLine(const ProgressSnapshot& progress, std::size_t columns) {
  // Measured as the report stream shows it, with the name's controls escaped.
  Text name = printable(progress.file);
  if (progress.phase == ProgressPhase::WaitingForFirstRequest) {
    return waitingLine(progress.file, "waiting for the first request", progress.phaseMs, columns);
  }
  Figures f = figuresOf(progress);
  Text all = joined({countsWithShare(f), f.rate, f.paused, f.left});
  if (columns == 0) return name + ": " + all;
  // The last column stays free: a line that fills the row wraps on some terminals.
  std::size_t width = columns - 1;
  if (std::optional<Text> line = barLine(name, progress, f, width)) return *line;
  // What goes first: room in the name, then the rate, then the byte counts, then the name.
  for (const Text& figures : {all, joined({countsWithShare(f), f.paused, f.left}),
                              joined({f.share, f.paused, f.left}), joined({f.share, f.left})}) {
    if (std::optional<Text> line = namedLine(name, figures, width)) return *line;
  }
  // Too narrow for a whole figure: a cut number would mislead.
  return firstFitting({joined({f.share, f.left}), f.share}, width).value_or(Text());
}

Text waitingLine(const Text& subject, const Text& what, std::int64_t waitedMs,
                 std::size_t columns) {
  Text name = printable(subject), clock = clockOfMs(waitedMs);
  Text figures = printable(what) + ", " + clock;
  if (columns == 0) return name.empty() ? figures : name + ": " + figures;
  std::size_t width = columns - 1;
  if (!name.empty()) {
    if (std::optional<Text> line = namedLine(name, figures, width)) return *line;
  }
  return firstFitting({figures, "waiting, " + clock, clock}, width).value_or(Text());
}

Text finalLine(const ProgressSnapshot& progress) {
  Text line = printable(progress.file) + ": ";
  if (!sizeKnown(progress) || progress.sent == progress.total) {
    line += bytesSent(progress);
  } else {
    line += sentOfTotal(progress) + " sent";
  }
  if (progress.sent == 0) return line;
  line += " in " + clockOfMs(progress.elapsedMs);
  if (std::optional<std::uint64_t> rate = meanRate(progress)) {
    line += ", " + std::to_string(*rate) + " B/s";
  }
  return line;
}

Text startLine(const Text& file, std::uint64_t total) {
  Text line = printable(file) + ": sending";
  return total == 0 ? line : line + " " + std::to_string(total) + " bytes";
}

}  // namespace kovran
