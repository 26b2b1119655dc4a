/*
 * Checks the small helpers that read a whole file, split text into lines and words, and turn text
 * into a number. Missing files and text that is not a number throughout give nullopt.
 */
#include "serial/local/small_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_directory.h"

namespace kovran {
namespace {

TEST(ReadWholeFile, TakesAFileLongerThanOneReadAndNothingOfAMissingOne) {
  TempDirectory directory;
  std::string path = (directory.path() / "locks").string();
  std::string text;
  // The 400 lines come to 7890 bytes.
  for (int line = 0; line < 400; ++line) text += std::to_string(line) + ": FLOCK ADVISORY\n";
  std::ofstream(path) << text;
  EXPECT_EQ(readWholeFile(path), text);
  EXPECT_EQ(readWholeFile(path + ".none"), std::nullopt);
}

struct SplitCase {
  std::string text;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> words;
};

// A final line end does not start another line, but an empty line in the middle is kept. Runs of
// blanks, tabs and line ends separate words without producing empty ones.
TEST(SplitText, LinesAsGetlineGivesThemAndWordsBetweenBlanks) {
  const SplitCase cases[] = {
      {"", {}, {}},
      {"a b\n", {"a b"}, {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "b"}},
      {"  x\t y  \n", {"  x\t y  "}, {"x", "y"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(linesOf(c.text), c.lines) << c.text;
    EXPECT_EQ(wordsOf(c.text), c.words) << c.text;
  }
}

// Blanks on either side, trailing letters and values that do not fit the type are all refused;
// nothing is trimmed or cut short.
TEST(WholeNumber, TakesOnlyTextThatIsANumberThroughout) {
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"4242", 4242},
      {"-1", -1},
      {"", std::nullopt},
      {"42 ", std::nullopt},
      {" 42", std::nullopt},
      {"4x", std::nullopt},
      {"99999999999", std::nullopt},  // beyond an int
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(wholeNumber<int>(text), number) << text;
}

}  // namespace
}  // namespace kovran
