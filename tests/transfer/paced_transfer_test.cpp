#include "transfer/paced_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>

#include "common/program_end.h"
#include "console/console.h"
#include "frontend/console_transfer_view.h"
#include "fake_file_system.h"
#include "recording_serial_check.h"
#include "serial/serial_channel.h"
#include "support/serial/fake_clock.h"
#include "support/serial/fake_serial_port.h"
#include "support/terminal/fake_terminal.h"
#include "transfer/word_byte_source.h"

namespace kovran {
namespace {

constexpr ReadyHandles kFirstHandle = 1;  // the line or the file, never the keyboard

class EndsAsException final : public ProgramEnds {
 public:
  [[noreturn]] void endProgram() override { throw ProgramEnd{}; }
  [[noreturn]] void breakEnd() override { throw ProgramEnd{}; }
};

class NoStages final : public StageKeeper {
 public:
  void enterStage(FailureStage) override {}
};

// Each wait runs the next step and answers with what it says became ready.
class ReportingWaiter final : public Waiter {
 public:
  struct Step {
    std::function<void()> action;
    ReadyHandles ready;
  };
  std::deque<Step> steps;

  ReadyHandles waitForAny(std::span<const WaitHandle>) override {
    if (steps.empty()) throw std::logic_error("the transfer sleeps with nothing left to happen");
    Step step = std::move(steps.front());
    steps.pop_front();
    step.action();
    return step.ready;
  }
};

// Stands still, or moves on by a millisecond whenever it is read.
class SteppingClock final : public Clock {
 public:
  bool moving = false;
  std::int64_t nowMs() override { return moving ? now_++ : now_; }
  void sleepMs(int ms) override { now_ += ms; }

 private:
  std::int64_t now_ = 0;
};

// The transfer over fakes, with a waiter that tells what woke it and a clock the test steers.
struct TransferRig {
  explicit TransferRig(bool inputRedirected = false) {
    terminal.redirectInput(inputRedirected);
    terminal.whenInputRunsDry([this](FakeTerminal&) { ++quietPolls; });
    console.start();
  }

  void send(const Text& name) { transfer.sendFile(name, kFirstPort); }
  long sends() const { return std::count(line.events.begin(), line.events.end(), "sent"); }

  FakeTerminal terminal;
  EndsAsException ends;
  Console console{terminal, ends};
  NoStages stages;
  FakeFileSystem files;
  RecordingSerialCheck serialCheck;
  WordByteSource source{files, serialCheck};
  FakeClock lineClock;  // the close's bounded wait moves it on
  FakeSerialPorts ports{&lineClock};
  SerialChannel channel{ports, lineClock};
  CloseAll closeAll{source, channel};
  ReportingWaiter waiter;
  SteppingClock clock;
  ConsoleTransferView view{console};
  PacedTransfer transfer{view, stages, source, channel, closeAll, waiter, clock};
  FakeLine& line = ports.line(0);
  int quietPolls = 0;  // key polls that found no key
};

struct PollCase {
  const char* name;
  ReadyHandles wokenBy;
  bool clockMoves;
  int quietPolls;
  long sends;
};

// A burst of four requests: the poll before the first wait always looks; after it only a poll
// that cannot lean on an earlier look at the keyboard does, and sends what is held first. The
// first byte always goes out before its mark shows. The first word goes a byte at a time, with
// a poll after each byte; the second, a run of requests at hand, in one piece with one poll.
TEST(PacedTransfer, KeyPollsAfterABurstLookOnlyWhenTheLastLookCannotStand) {
  const PollCase cases[] = {
      {"keyboard quiet, no time passing", kFirstHandle, false, 1, 2},
      {"keyboard perhaps ready, no time passing", kAllMayBeReady, false, 1 + 1, 2},
      {"keyboard quiet, time passing", kFirstHandle, true, 1 + 3, 3},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    rig.clock.moving = c.clockMoves;
    rig.files.addFile("/F.BIN", Text("abcd"));
    rig.waiter.steps.push_back({[&] { rig.line.arrive("!!!!"); }, c.wokenBy});
    rig.send("F.BIN");
    EXPECT_EQ(rig.quietPolls, c.quietPolls);
    EXPECT_EQ(rig.line.sent, "abcd");
    EXPECT_EQ(rig.sends(), c.sends);
  }
}

// One request at a time: a read that left the line empty is not followed by another look
// before the wait, so each byte costs one read of the port (and the first look at the start).
TEST(PacedTransfer, OneRequestAtATimeReadsThePortOncePerRequest) {
  TransferRig rig;
  rig.files.addFile("/F.BIN", Text("abc"));
  for (int request = 0; request < 3; ++request) {
    rig.waiter.steps.push_back({[&] { rig.line.arrive("!"); }, kFirstHandle});
  }
  rig.send("F.BIN");
  EXPECT_EQ(rig.line.sent, "abc");
  EXPECT_EQ(rig.line.receives, 1 + 3);
}

// The first word is read before any request is there; the requests of the burst then make one
// read for the rest of it.
TEST(PacedTransfer, ABurstOfRequestsIsAnsweredFromOneReadOfTheFile) {
  TransferRig rig;
  Text content(64, '\0');
  for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>('A' + index % 26);
  rig.files.addFile("/F.BIN", content);
  rig.waiter.steps.push_back({[&] { rig.line.arrive(Text(64, '!')); }, kFirstHandle});
  rig.send("F.BIN");
  EXPECT_EQ(rig.line.sent, content);
  EXPECT_EQ(rig.files.deliveredCounts(), (std::vector<std::size_t>{2, 62}));
}

// A device that keeps requests in flight has sent the next ones by the time the last are
// answered: the line is read again without a wait, until the clock moves on; then a wait comes
// between reads, where the ending signals are seen. Those requests are taken before the end
// test, so the file is read once for each read of the line. After a single request the device
// is taken to wait for its answer, and the wait comes at once.
TEST(PacedTransfer, RequestsThatCameTogetherAreFollowedByAReadWithoutAWaitWhileTheClockStands) {
  struct Case {
    const char* name;
    Text chunk;
    bool clockMoves;
    int waits;
    std::vector<std::size_t> fileReads;
  };
  const Case cases[] = {
      {"bursts, clock standing", "!!!!", false, 1, {2, 2, 4}},
      {"bursts, clock moving", "!!!!", true, 2, {2, 2, 2, 2}},
      {"one request at a time", "!", false, 8, {2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    rig.clock.moving = c.clockMoves;
    rig.files.addFile("/F.BIN", Text("abcdefgh"));
    std::size_t chunksLeft = 8 / c.chunk.size();
    auto nextChunk = [&] {
      if (chunksLeft > 0 && rig.line.arrived.empty()) {
        --chunksLeft;
        rig.line.arrive(c.chunk);
      }
    };
    for (int wait = 0; wait < 8; ++wait) rig.waiter.steps.push_back({nextChunk, kFirstHandle});
    rig.line.afterReceive = [&](FakeLine& line) {
      if (!line.arrived.empty() || chunksLeft == 0 || c.chunk.size() == 1) return;
      --chunksLeft;
      line.arrive(c.chunk);  // sent while the last were answered, read by the next look
    };
    rig.send("F.BIN");
    EXPECT_EQ(rig.line.sent, "abcdefgh");
    EXPECT_EQ(8 - static_cast<int>(rig.waiter.steps.size()), c.waits);
    EXPECT_EQ(rig.files.deliveredCounts(), c.fileReads);
  }
}

// Requests at hand are answered as runs wherever no byte needs a step of its own; what the
// device gets and the marks shown are those of one byte at a time: every other byte dropped, a
// mark after the 1st, 1025th, ... byte wherever the runs begin and end, odd runs splitting a
// word, and the room in the transmit buffer bounding a run.
TEST(PacedTransfer, RunsOfRequestsAtHandSendWhatOneByteAtATimeSends) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  struct Step {
    Text arrives;          // what the device sends while the transfer waits
    std::size_t portRoom;  // what the port takes from then on
  };
  struct Case {
    const char* name;
    std::size_t fileSize;
    std::size_t portRoom;  // at the start
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"runs across the marks", 3001, kAll,
       {{Text(1500, '!'), kAll}, {Text(1500, '!'), kAll}, {"!!", kAll}}},
      {"a mark just inside a run", 2100, kAll,
       {{Text(1023, '!'), kAll}, {Text(3, '!'), kAll}, {Text(1075, '!'), kAll}}},
      {"odd runs", 9, kAll, {{"!!!", kAll}, {"!!!", kAll}, {"!!!!", kAll}}},
      {"other bytes among the requests", 10, kAll, {{"!!!x!!", kAll}, {"!!y!!!!!", kAll}}},
      // 800 queued after the first burst; after the mark at 2049 only 999 bytes of room.
      {"a run as long as the room left", 3100, 1000,
       {{Text(1800, '!'), 1000}, {Text(1300, '!'), 0}, {"", kAll}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig;
    Text content(c.fileSize, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
      content[index] = static_cast<char>(index * 7 % 251);
    }
    rig.files.addFile("/F.BIN", content);
    rig.line.sendRoom = c.portRoom;
    for (const Step& step : c.steps) {
      rig.waiter.steps.push_back({[&rig, step] {
                                    rig.line.arrive(step.arrives);
                                    rig.line.sendRoom = step.portRoom;
                                  },
                                  kFirstHandle});
    }
    rig.send("F.BIN");
    EXPECT_TRUE(rig.waiter.steps.empty());
    EXPECT_EQ(rig.line.sent, content);
    std::size_t marks = (c.fileSize + kProgressInterval - 1) / kProgressInterval;
    const Text& screen = rig.terminal.screenBytes();
    EXPECT_EQ(static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '*')), marks);
    EXPECT_TRUE(screen.ends_with("*\r\nEnd of file reached\r\n")) << screen;
  }
}

// Each poll of redirected input takes a byte of it, whatever the last wait said.
TEST(PacedTransfer, EveryKeyPollTakesAByteOfRedirectedInput) {
  TransferRig rig(true);
  rig.terminal.typeIn("qqqqq");
  rig.files.addFile("/F.BIN", Text("abcd"));
  rig.waiter.steps.push_back({[&] { rig.line.arrive("!!!!"); }, kFirstHandle});
  rig.send("F.BIN");
  EXPECT_EQ(rig.line.sent, "abcd");
  EXPECT_EQ(rig.terminal.bytesNotTaken(), 0u);
}

TEST(PacedTransfer, EscTypedWhileTheKeyboardWasQuietIsSeenOnceTimeHasPassed) {
  TransferRig rig;
  rig.files.addFile("/F.BIN", Text("abcdef"));
  rig.waiter.steps.push_back({[&] {
                                rig.line.arrive("!!!!");
                                rig.terminal.typeIn("\x1b");
                                rig.terminal.pause();
                              },
                              kFirstHandle});
  rig.clock.moving = true;
  rig.send("F.BIN");
  EXPECT_EQ(rig.line.sent, "a");
}

// A device with nothing to read yet is waited for like a line without a request: Esc stops the
// transfer and nothing is sent; otherwise its data goes out once it comes.
TEST(PacedTransfer, ASourceWithNoDataYetIsWaitedOnWithTheKeyboard) {
  for (bool escWhileWaiting : {true, false}) {
    SCOPED_TRACE(escWhileWaiting ? "Esc while waiting" : "data comes");
    TransferRig rig;
    rig.files.addDevice("/dev/slow", Bytes{'x', 'y'});
    rig.files.holdData("/dev/slow", 2);
    if (escWhileWaiting) {
      rig.waiter.steps.push_back({[&] {
                                    rig.terminal.typeIn("\x1b");
                                    rig.terminal.pause();
                                  },
                                  kAllMayBeReady});
    } else {
      rig.waiter.steps.push_back({[] {}, kFirstHandle});
      rig.waiter.steps.push_back({[] {}, kFirstHandle});
      rig.waiter.steps.push_back({[&] { rig.line.arrive("!!!"); }, kFirstHandle});
    }
    rig.send("\\DEV\\SLOW");
    EXPECT_EQ(rig.line.sent, escWhileWaiting ? "" : "xy");
    EXPECT_TRUE(rig.waiter.steps.empty());
    Text end = escWhileWaiting ? "press Esc to stop\r\n\r\n" : "*\r\nEnd of file reached\r\n";
    EXPECT_TRUE(rig.terminal.screenBytes().ends_with(end)) << rig.terminal.screenBytes();
    EXPECT_FALSE(rig.files.isOpen("/dev/slow"));
    EXPECT_FALSE(rig.line.taken);
  }
}

// A device that asks and then stops reading fills the port; the wait for room watches the
// keyboard, and the bounded close counts what the device never took.
TEST(PacedTransfer, EscStopsTheWaitForRoomOnAPortThatTakesNothingMore) {
  TransferRig rig;
  rig.files.addFile("/F.BIN", Text(4000, 'x'));
  rig.line.sendRoom = 100;
  rig.line.stalled = true;
  for (std::size_t requests : {2000, 1000}) {
    rig.waiter.steps.push_back({[&rig, requests] { rig.line.arrive(Text(requests, '!')); },
                                kFirstHandle});
  }
  rig.waiter.steps.push_back({[&] {
                                rig.terminal.typeIn("\x1b");
                                rig.terminal.pause();
                              },
                              kAllMayBeReady});
  rig.send("F.BIN");
  EXPECT_TRUE(rig.waiter.steps.empty());
  EXPECT_EQ(rig.line.sent, Text(100, 'x'));
  EXPECT_EQ(rig.channel.bytesDiscardedAtClose(), 2048u);
  EXPECT_TRUE(rig.terminal.screenBytes().ends_with("press Esc to stop\r\n***\r\n"))
      << rig.terminal.screenBytes();
  EXPECT_FALSE(rig.line.taken);
}

}  // namespace
}  // namespace kovran
