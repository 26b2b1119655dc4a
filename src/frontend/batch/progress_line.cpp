#include "frontend/batch/progress_line.h"

#include <cstdio>
#include <initializer_list>
#include <optional>

#include "common/printable.h"

namespace kovran {

namespace {

const Text kCutMark = "...";
// The fewest bytes of a name kept behind the cut mark before figures give way.
constexpr std::size_t kShortestNameTail = 4;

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

// The pieces of the line after the name, each whole or empty when there is nothing to show.
struct Figures {
  Text counts;  // "20480 of 65536 bytes (31%)", or "N bytes sent" when the size is unknown
  Text share;   // "31%"; the byte count when the size is unknown, the one figure left then
  Text rate;
  Text left;
};

Figures figuresOf(const ProgressSnapshot& progress) {
  Figures figures;
  if (sizeKnown(progress)) {
    figures.share = std::to_string(progress.sent * 100 / progress.total) + "%";
    figures.counts = sentOfTotal(progress) + " (" + figures.share + ")";
  } else {
    figures.counts = figures.share = bytesSent(progress);
  }
  if (progress.elapsedMs <= 0 || progress.sent == 0) return figures;
  std::uint64_t rate =
      (progress.sent - 1) * 1000 / static_cast<std::uint64_t>(progress.elapsedMs);
  figures.rate = std::to_string(rate) + " B/s";
  if (rate == 0 || !sizeKnown(progress) || progress.sent > progress.total) return figures;
  std::uint64_t left = progress.total - progress.sent;
  figures.left = clockTime((left + rate - 1) / rate) + " left";
  return figures;
}

Text joined(std::initializer_list<Text> parts) {
  Text text;
  for (const Text& part : parts) {
    if (!part.empty()) text += (text.empty() ? "" : ", ") + part;
  }
  return text;
}

bool continuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The last `room` bytes of the name behind the cut mark, not starting inside a UTF-8 character.
Text nameTail(const Text& name, std::size_t room) {
  std::size_t from = name.size() - (room - kCutMark.size());
  while (from < name.size() && continuationByte(name[from])) ++from;
  return kCutMark + name.substr(from);
}

// "name: figures" in `width`, the name cut from the left when it must be; none when the cut
// would leave fewer than a few of its characters.
std::optional<Text> namedLine(const Text& name, const Text& figures, std::size_t width) {
  const Text separator = ": ";
  if (figures.size() + separator.size() > width) return std::nullopt;
  std::size_t room = width - figures.size() - separator.size();
  if (name.size() <= room) return name + separator + figures;
  if (room < kCutMark.size() + kShortestNameTail) return std::nullopt;
  return nameTail(name, room) + separator + figures;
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
  Figures f = figuresOf(progress);
  if (columns == 0) return name + ": " + joined({f.counts, f.rate, f.left});
  // The last column stays free: a line that fills the row wraps on some terminals.
  std::size_t width = columns - 1;
  // What goes first: room in the name, then the rate, then the byte counts, then the name.
  for (const Text& figures : {joined({f.counts, f.rate, f.left}), joined({f.counts, f.left}),
                              joined({f.share, f.left})}) {
    if (std::optional<Text> line = namedLine(name, figures, width)) return *line;
  }
  for (const Text& figures : {joined({f.share, f.left}), f.share}) {
    if (figures.size() <= width) return figures;
  }
  // Too narrow for a whole figure: a cut number would mislead.
  return {};
}

Text finalLine(const ProgressSnapshot& progress) {
  if (!sizeKnown(progress) || progress.sent == progress.total) {
    return progress.file + ": " + bytesSent(progress);
  }
  return progress.file + ": " + sentOfTotal(progress) + " sent";
}

}  // namespace kovran
