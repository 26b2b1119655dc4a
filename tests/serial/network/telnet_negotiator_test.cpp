#include "serial/network/telnet_negotiator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "serial/network/telnet_printers.h"

namespace kovran {
namespace {

using Options = std::vector<std::uint8_t>;
using V = TelnetVerb;

struct Step {
  TelnetNegotiation received;
  std::optional<TelnetNegotiation> reply;
};

struct NegotiateCase {
  std::string name;
  bool started;
  std::vector<Step> steps;
  Options localOn;
  Options remoteOn;
};

void PrintTo(const NegotiateCase& c, std::ostream* out) { *out << c.name; }

Options enabled(const TelnetNegotiator& n, bool local) {
  Options on;
  for (int option = 0; option < 256; ++option) {
    auto o = static_cast<std::uint8_t>(option);
    if (local ? n.enabledLocally(o) : n.enabledRemotely(o)) on.push_back(o);
  }
  return on;
}

class TelnetNegotiatorTest : public ::testing::TestWithParam<NegotiateCase> {};

TEST_P(TelnetNegotiatorTest, AnswersOnlyChangesAndRefusals) {
  const NegotiateCase& c = GetParam();
  TelnetNegotiator client(comPortClientPolicy());
  if (c.started) client.start();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(client.answer(c.steps[i].received), c.steps[i].reply) << "step " << i;
  }
  EXPECT_EQ(enabled(client, true), c.localOn);
  EXPECT_EQ(enabled(client, false), c.remoteOn);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TelnetNegotiatorTest,
    ::testing::Values(
        NegotiateCase{"acknowledgementsAreNotAnswered",
                      true,
                      {{{V::Do, 0}, {}},
                       {{V::Will, 0}, {}},
                       {{V::Do, 3}, {}},
                       {{V::Will, 3}, {}},
                       {{V::Do, 44}, {}},
                       {{V::Do, 0}, {}},
                       {{V::Will, 3}, {}}},
                      {0, 3, 44},
                      {0, 3}},
        NegotiateCase{"unknownRequestsRefused",
                      true,
                      {{{V::Do, 1}, {{V::Wont, 1}}},
                       {{V::Will, 1}, {{V::Dont, 1}}},
                       {{V::Do, 24}, {{V::Wont, 24}}},
                       {{V::Will, 44}, {{V::Dont, 44}}},
                       {{V::Do, '!'}, {{V::Wont, '!'}}},
                       {{V::Do, 255}, {{V::Wont, 255}}}},
                      {},
                      {}},
        NegotiateCase{"repeatedUnknownRequestRefusedEachTime",
                      false,
                      {{{V::Do, 5}, {{V::Wont, 5}}}, {{V::Do, 5}, {{V::Wont, 5}}}},
                      {},
                      {}},
        NegotiateCase{
            "refusalsOfWhatWasNeverOnAreNotAnswered",
            false,
            {{{V::Dont, 1}, {}}, {{V::Wont, 1}, {}}, {{V::Dont, 0}, {}}, {{V::Wont, 3}, {}}},
            {},
            {}},
        NegotiateCase{"unaskedWantedOptionsAccepted",
                      false,
                      {{{V::Will, 0}, {{V::Do, 0}}},
                       {{V::Do, 0}, {{V::Will, 0}}},
                       {{V::Do, 44}, {{V::Will, 44}}},
                       {{V::Will, 3}, {{V::Do, 3}}},
                       {{V::Will, 0}, {}},
                       {{V::Do, 44}, {}}},
                      {0, 44},
                      {0, 3}},
        NegotiateCase{"refusedRequestIsNotRetried",
                      true,
                      {{{V::Dont, 44}, {}},
                       {{V::Wont, 0}, {}},
                       {{V::Dont, 44}, {}},
                       {{V::Do, 44}, {{V::Will, 44}}}},
                      {44},
                      {}},
        NegotiateCase{"optionTurnedOffIsAcknowledgedOnce",
                      true,
                      {{{V::Do, 0}, {}},
                       {{V::Dont, 0}, {{V::Wont, 0}}},
                       {{V::Dont, 0}, {}},
                       {{V::Will, 3}, {}},
                       {{V::Wont, 3}, {{V::Dont, 3}}},
                       {{V::Wont, 3}, {}},
                       {{V::Do, 0}, {{V::Will, 0}}}},
                      {0},
                      {}}),
    [](const ::testing::TestParamInfo<NegotiateCase>& info) { return info.param.name; });

TEST(TelnetNegotiatorStart, AsksForEachWantedOptionOnce) {
  TelnetNegotiator client(comPortClientPolicy());
  const std::vector<TelnetNegotiation> expected{
      {V::Will, 0}, {V::Will, 3}, {V::Will, 44}, {V::Do, 0}, {V::Do, 3}};
  EXPECT_EQ(client.start(), expected);
  EXPECT_TRUE(client.start().empty());
  EXPECT_EQ(enabled(client, true), Options{});
}

TEST(TelnetNegotiatorStart, LeavesOutWhatThePeerOfferedFirst) {
  TelnetNegotiator client(comPortClientPolicy());
  client.answer({V::Will, 0});
  client.answer({V::Do, 44});
  const std::vector<TelnetNegotiation> expected{{V::Will, 0}, {V::Will, 3}, {V::Do, 3}};
  EXPECT_EQ(client.start(), expected);
}

bool turnsOn(TelnetVerb verb) { return verb == V::Will || verb == V::Do; }

// For every option and verb, before and after the opening requests: the same message twice
// is answered at most once, except a request the client refuses each time it comes.
TEST(TelnetNegotiatorRepeat, AnswersARepeatOnlyWithTheSameRefusal) {
  for (bool started : {false, true}) {
    for (V verb : {V::Will, V::Wont, V::Do, V::Dont}) {
      for (int option = 0; option < 256; ++option) {
        TelnetNegotiator client(comPortClientPolicy());
        if (started) client.start();
        const TelnetNegotiation received{verb, static_cast<std::uint8_t>(option)};
        auto first = client.answer(received);
        auto second = client.answer(received);
        if (!second) continue;
        EXPECT_EQ(second, first) << option;
        EXPECT_TRUE(turnsOn(verb) && !turnsOn(second->verb)) << option;
      }
    }
  }
}

struct PeerCase {
  std::string name;
  TelnetOptionPolicy peer;
  Options clientLocalOn;
  Options clientRemoteOn;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class TelnetNegotiatorPeerTest : public ::testing::TestWithParam<PeerCase> {};

// Delivers each side's messages to the other until both are quiet; returns the rounds taken.
int exchange(TelnetNegotiator& a, TelnetNegotiator& b, std::vector<TelnetNegotiation> toB,
             std::vector<TelnetNegotiation> toA) {
  int rounds = 0;
  while ((!toA.empty() || !toB.empty()) && rounds < 20) {
    std::vector<TelnetNegotiation> nextToA, nextToB;
    for (const auto& n : toB) {
      if (auto reply = b.answer(n)) nextToA.push_back(*reply);
    }
    for (const auto& n : toA) {
      if (auto reply = a.answer(n)) nextToB.push_back(*reply);
    }
    toA = std::move(nextToA);
    toB = std::move(nextToB);
    ++rounds;
  }
  return rounds;
}

// Both ends open at once, as a client and a server do; the talk ends, and both agree.
TEST_P(TelnetNegotiatorPeerTest, EndsQuietAndAgreed) {
  const PeerCase& c = GetParam();
  TelnetNegotiator client(comPortClientPolicy());
  TelnetNegotiator peer(c.peer);
  int rounds = exchange(client, peer, client.start(), peer.start());
  EXPECT_LE(rounds, 2);
  EXPECT_EQ(enabled(client, true), c.clientLocalOn);
  EXPECT_EQ(enabled(client, false), c.clientRemoteOn);
  EXPECT_EQ(enabled(client, true), enabled(peer, false));
  EXPECT_EQ(enabled(client, false), enabled(peer, true));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TelnetNegotiatorPeerTest,
    ::testing::Values(PeerCase{"comPortServer", {{0, 3}, {0, 3, 44}}, {0, 3, 44}, {0, 3}},
                      PeerCase{"refusesEverything", {{}, {}}, {}, {}},
                      PeerCase{"wantsOtherThings", {{0, 1, 44}, {24, 31, 3}}, {3}, {0}},
                      PeerCase{"sameWishesAsTheClient", comPortClientPolicy(), {0, 3}, {0, 3}}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kovran
