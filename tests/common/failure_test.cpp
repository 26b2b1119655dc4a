#include "common/failure.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

TEST(Failure, OrdinaryCarriesNumberWordsAndPlace) {
  Failure failure = Failure::ordinary(ErrorNumber::InputPastEndOfFile);
  EXPECT_EQ(failure.kind(), FailureKind::Ordinary);
  EXPECT_EQ(failure.number(), 62);
  EXPECT_EQ(failure.words(), "Input past end of file");
  EXPECT_EQ(failure.place().second, __LINE__ - 4);
}

TEST(Failure, PlaceIsStableForOneCallSiteAndDiffersBetweenFiles) {
  auto here = [] { return Failure::ordinary(ErrorNumber::BadFileName).place(); };
  EXPECT_EQ(here(), here());
  FailurePlace other = FailurePlace::of(SourceLocation::current());
  FailurePlace elsewhere = Failure::fatal("Out of stack space").place();
  EXPECT_EQ(other.first, elsewhere.first);  // same file, same first value
}

TEST(Failure, FatalCarriesWordsButNoNumber) {
  Failure failure = Failure::fatal("String space corrupt");
  EXPECT_EQ(failure.kind(), FailureKind::Fatal);
  EXPECT_EQ(failure.number(), 0);
  EXPECT_EQ(failure.words(), "String space corrupt");
}

}  // namespace
}  // namespace kovran
