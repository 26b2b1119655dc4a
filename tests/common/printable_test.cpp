/*
 * Checks with two tables how text is made fit to show on a terminal: printable reads it as UTF-8,
 * printableBytes judges each byte alone. Each result goes through printable once more and must
 * come back unchanged, so text escaped twice reads the same as text escaped once.
 */
#include "common/printable.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

struct PrintableCase {
  const char* what;
  Text text;
  Text shown;
};

// Backslashes pass unescaped, which keeps the second pass stable: otherwise the backslash in an
// escape already written would be escaped again.
TEST(Printable, EscapesWhatATerminalActsOnAndNothingElse) {
  const PrintableCase cases[] = {
      {"plain", "FW.BIN", "FW.BIN"},
      {"empty", "", ""},
      {"a clear screen", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"the line ends", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"NUL", Text("a\0b", 3), "a\\x00b"},
      {"the C0 edges", "\x01\x1f\x20", "\\x01\\x1f "},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"C1 CSI, UTF-8 encoded", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"the C1 edges", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"NBSP, just past the C1s", "\xc2\xa0", "\xc2\xa0"},
      {"UTF-8 letters", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"a C1 second byte inside a longer letter", "\xe2\x9b\x80", "\xe2\x9b\x80"},
      {"a lead byte at the end", "a\xc2", "a\xc2"},
      {"a backslash", "DIR\\F.BIN", "DIR\\F.BIN"},
  };
  for (const PrintableCase& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.what;
    EXPECT_EQ(printable(c.shown), c.shown) << c.what << ": a second pass changes nothing";
  }
}

TEST(Printable, BytesOfUnknownEncodingHaveEveryControlEscaped) {
  // Literals such as "\x9b" "2J" are split because a hex escape swallows every hex digit after it.
  const PrintableCase cases[] = {
      {"plain", "Port busy", "Port busy"},
      {"C0 and DEL", "a\r\n\x7f", "a\\x0d\\x0a\\x7f"},
      {"a lone 8-bit CSI", "\x9b" "2J", "\\x9b2J"},
      {"the C1 edges", "\x80\x9f\xa0", "\\x80\\x9f\xa0"},
  };
  for (const PrintableCase& c : cases) {
    EXPECT_EQ(printableBytes(c.text), c.shown) << c.what;
    EXPECT_EQ(printable(printableBytes(c.text)), c.shown) << c.what << ": shown once more as is";
  }
}

}  // namespace
}  // namespace kovran
