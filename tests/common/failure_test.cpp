/*
 * Checks what a Failure carries for its ordinary and its fatal kind, and that its place pairs a
 * part made from the file's base name with a line number.
 */
#include "common/failure.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

TEST(Failure, OrdinaryCarriesNumberWordsAndPlace) {
  // The place expectation below counts four lines back to this call, so adding or removing a line
  // in between breaks it.
  Failure failure = Failure::ordinary(ErrorNumber::InputPastEndOfFile);
  EXPECT_EQ(failure.kind(), FailureKind::Ordinary);
  EXPECT_EQ(failure.number(), 62);
  EXPECT_EQ(failure.words(), "Input past end of file");
  EXPECT_EQ(failure.place().second, __LINE__ - 4);
}

TEST(Failure, PlaceNamesTheFileByItsBaseNameAndDiffersBetweenFiles) {
  FailurePlace here = Failure::fatal("Out of stack space").place();
  // The file part is compared and not spelled out: another directory before the same base name
  // must give the same value.
  EXPECT_EQ(FailurePlace::of({"/elsewhere/tests/common/failure_test.cpp", 7}).first, here.first);
  EXPECT_EQ(FailurePlace::of({"failure_test.cpp", 7}), (FailurePlace{here.first, 7}));
  EXPECT_NE(FailurePlace::of({"prompt_loop.cpp", 7}).first, here.first);
  EXPECT_NE(FailurePlace::of({"console.cpp", 7}).first,
            FailurePlace::of({"serial_channel.cpp", 7}).first);
}

TEST(Failure, FatalCarriesWordsButNoNumber) {
  Failure failure = Failure::fatal("String space corrupt");
  EXPECT_EQ(failure.kind(), FailureKind::Fatal);
  EXPECT_EQ(failure.number(), 0);
  EXPECT_EQ(failure.words(), "String space corrupt");
}

}  // namespace
}  // namespace kovran
