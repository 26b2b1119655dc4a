#pragma once

#include <string_view>
#include <vector>

namespace kovran {

// One step of printing: a line break, or a run of text that stays on one row.
struct PrintStep {
  bool lineBreak = false;
  std::string_view text;
  friend bool operator==(const PrintStep&, const PrintStep&) = default;
};

struct PrintLayout {
  std::vector<PrintStep> steps;
  int columnAfter = 0;
};

// Where a printed text goes, given the column count before it and the width W. A text that
// does not fit in the rest of a started row starts a new one; with wrapping, a row holds W
// characters and the break comes only when a further character arrives.
PrintLayout layOutPrint(std::string_view text, int column, int width, bool wrap, bool endLine);

}  // namespace kovran
