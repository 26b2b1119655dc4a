/*
 * Splits text into line breaks and runs that point into the caller's bytes, which must outlive the
 * layout.
 */
#include "console/print_layout.h"

#include <algorithm>

namespace kovran {

namespace {

bool startsNewRow(std::string_view text, int column, int width) {
  auto length = static_cast<long>(text.size());
  // At width 80 and column 75, five characters stay on the row and six start a new one.
  return column > 0 && length > width - column;
}

}  // namespace

PrintLayout layOutPrint(std::string_view text, int column, int width, bool wrap, bool endLine) {
  PrintLayout layout;
  if (startsNewRow(text, column, width)) {
    layout.steps.push_back({true, {}});
    column = 0;
  }
  while (!text.empty()) {
    if (wrap && column >= width) {
      layout.steps.push_back({true, {}});
      column = 0;
    }
    // With wrapping, width must be above 0 so that each pass takes at least one character.
    std::size_t room = wrap ? static_cast<std::size_t>(width - column) : text.size();
    std::string_view run = text.substr(0, std::min(room, text.size()));
    layout.steps.push_back({false, run});
    column += static_cast<int>(run.size());
    text.remove_prefix(run.size());
  }
  if (endLine) {
    layout.steps.push_back({true, {}});
    column = 0;
  }
  layout.columnAfter = column;
  return layout;
}

}  // namespace kovran
