/*
 * Feeds typed names to prepareName and compares the result, flattened to one string by outcome,
 * with what the name rules should give. Separate tests then measure the length limit, the part the
 * current directory plays, and the rule that nameRefusal reports. The case table serves two tests,
 * once from /home/user and once from the root, so a new row has to hold in both.
 */
#include "transfer/name_preparation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kovran {
namespace {

// The switch has no default; a value outside the enumerators falls through to "?", which no
// expected text contains.
const char* deviceWord(BuiltInDevice device) {
  switch (device) {
    case BuiltInDevice::Keyboard: return "KYBD";
    case BuiltInDevice::Screen: return "SCRN";
    case BuiltInDevice::Console: return "CONS";
    case BuiltInDevice::Serial1: return "COM1";
    case BuiltInDevice::Serial2: return "COM2";
    case BuiltInDevice::Printer1: return "LPT1";
    case BuiltInDevice::Printer2: return "LPT2";
    case BuiltInDevice::Printer3: return "LPT3";
    case BuiltInDevice::Pipe: return "PIPE";
  }
  return "?";
}

// One line per outcome: the prepared name, "device NAME", or "error N".
std::string outcome(const PreparedName& prepared) {
  if (const auto* file = std::get_if<PreparedFile>(&prepared)) return file->name;
  if (const auto* form = std::get_if<DeviceForm>(&prepared)) {
    return std::string("device ") + deviceWord(form->device);
  }
  // With file and device ruled out, an error number is left; std::get would throw for anything
  // else.
  return "error " + std::to_string(static_cast<int>(std::get<ErrorNumber>(prepared)));
}

// Passing std::nullopt stands for a current directory that could not be had, which is different
// from the default.
std::string prepared(const Text& line, std::optional<Text> directory = Text("/home/user")) {
  return outcome(prepareName(line, kOnlyDrive, directory));
}

struct Case {
  const char* line;
  const char* expected;
};

// Expected results assume the current directory /home/user. It is two levels deep, so "../../X"
// still reaches C:\X while a third ".." climbs above the root and gives 64. "C:" alone keeps a
// trailing backslash, since nothing follows the directory. A device needs its colon: "KYBD"
// without one is an ordinary file name.
const Case kCases[] = {
    // upper-casing of a to z only; blanks and bytes 128-255 as typed
    {"data.bin", R"(C:\home\user\DATA.BIN)"},
    {"MY FILE", R"(C:\home\user\MY FILE)"},
    {"\xe9t\xe9", "C:\\home\\user\\\xe9T\xe9"},
    // eight plus three
    {"ABCDEFGHIJ", R"(C:\home\user\ABCDEFGH.IJ)"},
    {"REPORT.TEXT", R"(C:\home\user\REPORT.TEX)"},
    {"FILE.TXT ", R"(C:\home\user\FILE.TXT)"},
    {"FILE .TXT", R"(C:\home\user\FILE .TXT)"},
    {"ABCDEFGHIJKLMN", R"(C:\home\user\ABCDEFGH.IJK)"},
    {"ABCDEFGH.IJKLMN", R"(C:\home\user\ABCDEFGH.IJK)"},
    {"LONGNAMEDIR\\F", R"(C:\home\user\LONGNAME.DIR\F)"},
    {"FILE.", R"(C:\home\user\FILE.)"},
    // dropped characters are still checked, and a shaped name holds one dot only
    {"REPORT.TEXT*", "error 64"},
    {"REPORT.TEXT.X", "error 64"},
    {"ABCDEFGHIJ.X", "error 64"},
    // wildcards, refused characters, dots
    {"*.TXT", "error 64"},
    {"A?C", "error 64"},
    {"A+B", "error 64"},
    {"A.B.C", "error 64"},
    {".X", "error 64"},
    {"..X", "error 64"},
    {"...", "error 64"},
    {"A\\...\\B", "error 64"},
    {"\\..\\X", "error 64"},
    {"..\\..\\..\\X", "error 64"},
    {"com3:", "error 64"},
    {"COM3:9600", "error 64"},
    {"LPT4:", "error 64"},
    {"KYBDX:", "error 64"},
    // "." and ".."
    {".", R"(C:\home\user)"},
    {".\\X", R"(C:\home\user\X)"},
    {"..", R"(C:\home)"},
    {"..\\X", R"(C:\home\X)"},
    {"../../X", R"(C:\X)"},
    {"A\\..\\B", R"(C:\home\user\B)"},
    {"A\\.\\B", R"(C:\home\user\A\B)"},
    {"\\A\\..", R"(C:\)"},
    // separators and drives
    {"A/B\\C", R"(C:\home\user\A\B\C)"},
    {"\\X", R"(C:\X)"},
    {"/x", R"(C:\X)"},
    {"\\", R"(C:\)"},
    {"c:x", R"(C:\home\user\X)"},
    {"C:\\X", R"(C:\X)"},
    {"c:/x", R"(C:\X)"},
    {"C:", R"(C:\home\user\)"},
    {"D:X", "error 68"},
    {"d:\\X", "error 68"},
    {"1:X", "error 68"},
    // device forms: the first four letters in either case, a colon fifth, anything after it
    {"KYBD:", "device KYBD"},
    {"kybd:", "device KYBD"},
    {"Kybd:any text", "device KYBD"},
    {"SCRN:", "device SCRN"},
    {"cons:", "device CONS"},
    {"LPT1:", "device LPT1"},
    {"lpt2:", "device LPT2"},
    {"LPT3:", "device LPT3"},
    {"PIPE:", "device PIPE"},
    {"com1:", "device COM1"},
    {"COM2:1200,N,8,1", "device COM2"},
    {"cOm1:9600,n", "device COM1"},
    {"KYBD", R"(C:\home\user\KYBD)"},
};

TEST(NamePreparation, FollowsTheNameRules) {
  for (const Case& each : kCases) {
    EXPECT_EQ(prepared(each.line), each.expected) << "typed: " << each.line;
  }
}

TEST(NamePreparation, RefusesEveryForbiddenCharacterWhereverItStands) {
  const std::string forbidden = "\"+,:;<=>[]|*?\x01\x1f";
  for (char c : forbidden) {
    // The three lines put the character at the end of a name, inside an extension and at the start
    // of a later component. It is never second in the line, so the colon cannot be taken for a
    // drive letter's, which would give 68 instead of 64.
    for (const std::string& line : {"AB" + std::string(1, c), "A.B" + std::string(1, c) + "C",
                                    "DIR\\" + std::string(1, c) + "X"}) {
      EXPECT_EQ(prepared(line), "error 64") << "character " << static_cast<int>(c);
    }
  }
}

TEST(NamePreparation, LimitsThePreparedNameTo128Characters) {
  std::string directories = "\\";
  // The leading backslash and 13 times 9 characters make 118, and "C:" makes 120. Eight more
  // letters reach 128 exactly; "ABCDEFG.X" has nine and gives 129, though its shape is allowed.
  for (int count = 0; count < 13; ++count) directories += "ABCDEFGH\\";
  std::string at128 = prepared(directories + "ABCDEFGH");
  EXPECT_EQ(at128.size(), 128u);
  EXPECT_EQ(prepared(directories + "ABCDEFG.X"), "error 64");
}

TEST(NamePreparation, CountsTheCurrentDirectoryInTheLimit) {
  // "C:\", 120 letters and a backslash take 124 characters, leaving room for four. The rooted name
  // in the last check leaves the directory out, so its length no longer counts.
  std::string directory = "/" + std::string(120, 'd');
  EXPECT_EQ(prepared("ABCD", directory).size(), 128u);
  EXPECT_EQ(prepared("ABCDE", directory), "error 64");
  EXPECT_EQ(prepared("\\ABCDE", directory), "C:\\ABCDE");
}

TEST(NamePreparation, InsertsTheCurrentDirectoryAsTheSystemGivesIt) {
  // The "+" and the lower case would not survive in a typed name; here only the separators change.
  // The root directory must not add a second backslash.
  EXPECT_EQ(prepared("f", Text("/Home/my.dir+x")), R"(C:\Home\my.dir+x\F)");
  EXPECT_EQ(prepared("f", Text("/")), R"(C:\F)");
}

TEST(NamePreparation, NeedsTheCurrentDirectoryOnlyForARelativeName) {
  EXPECT_EQ(prepared("X", std::nullopt), "error 68");
  EXPECT_EQ(prepared("\\X", std::nullopt), R"(C:\X)");
}

TEST(NamePreparation, KeepsCurrentDirectoryComponentsApartFromTypedOnes) {
  // The ".." removes "user" from the kept part, and what remains keeps its spelling while typed
  // components are upper-cased.
  auto file = std::get<PreparedFile>(prepareName("..\\a\\b", kOnlyDrive, Text("/home/user")));
  EXPECT_THAT(file.keptDirectories, testing::ElementsAre("home"));
  EXPECT_THAT(file.typedComponents, testing::ElementsAre("A", "B"));
}

// An empty refusal means that no name rule was broken, not that the name can be opened.
struct RefusalCase {
  std::string line;
  std::optional<NameRefusal> refusal;
};

TEST(NamePreparation, ReportsTheRuleThatRefusedAName) {
  std::string deep = "\\";
  for (int count = 0; count < 13; ++count) deep += "ABCDEFGH\\";
  // nameRefusal gets no current directory and judges from the root, so "..\X" is above it here
  // although it is fine from /home/user. In "ABCDEFGHIJ.X.Y" the first dot already breaks a rule,
  // so the second is not what gets reported.
  const RefusalCase cases[] = {
      {"DATA.BIN", std::nullopt},
      {"D:X", std::nullopt},  // refused, but not by a name rule
      {"COM1:", std::nullopt},
      {"*.TXT", NameRefusal{NameRule::Wildcard}},
      {"A?C", NameRefusal{NameRule::Wildcard}},
      {"A+B", NameRefusal{NameRule::RefusedCharacter, '+'}},
      {"com3:", NameRefusal{NameRule::RefusedCharacter, ':'}},
      {"DIR\\A\x1f", NameRefusal{NameRule::ControlCharacter}},
      {".X", NameRefusal{NameRule::StartsWithDot}},
      {"A\\...\\B", NameRefusal{NameRule::StartsWithDot}},
      // the first rule broken from the left, not the worst one
      {".A*", NameRefusal{NameRule::StartsWithDot}},
      {"A.B.C", NameRefusal{NameRule::TwoDots}},
      {"REPORT.TEXT.X", NameRefusal{NameRule::TwoDots}},
      {"ABCDEFGHIJ.X", NameRefusal{NameRule::LongBeforeExtension}},
      {"ABCDEFGHIJ.X.Y", NameRefusal{NameRule::LongBeforeExtension}},
      {"\\..\\X", NameRefusal{NameRule::AboveRoot}},
      {"..\\X", NameRefusal{NameRule::AboveRoot}},
      {deep + "ABCDEFG.X", NameRefusal{NameRule::TooLong}},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(nameRefusal(c.line), c.refusal) << "typed: " << c.line;
  }
}

// From the root, a line gets 64 exactly when a rule is reported for it.
TEST(NamePreparation, ReportsARuleForEveryBadFileNameAndNoOther) {
  for (const Case& each : kCases) {
    // The root stands in for the directory that nameRefusal does not take; from /home/user, "..\X"
    // would be accepted and the two would disagree. A foreign drive gives 68 and so counts as no
    // bad name.
    bool badName = prepared(each.line, Text("/")) == "error 64";
    EXPECT_EQ(nameRefusal(each.line).has_value(), badName) << "typed: " << each.line;
  }
}

TEST(NamePreparation, KeepsTheWholeLineOfADeviceForm) {
  // The line keeps its lower case although the device was recognised without regard to case.
  auto form = std::get<DeviceForm>(prepareName("com2:1200,N,8,1", kOnlyDrive, Text("/")));
  EXPECT_EQ(form.line, "com2:1200,N,8,1");
}

}  // namespace
}  // namespace kovran
