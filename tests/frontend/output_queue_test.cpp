#include "frontend/batch/output_queue.h"

#include <gtest/gtest.h>

#include <deque>

namespace kovran {
namespace {

// Takes as many bytes per write as scripted (all once the script runs out), and gives room to
// a wait as many times as allowed.
class ScriptedSink final : public OutputSink {
 public:
  std::size_t writeSome(std::string_view bytes) override {
    std::size_t room = bytes.size();
    if (!rooms.empty()) {
      room = std::min(room, rooms.front());
      rooms.pop_front();
    }
    written += bytes.substr(0, room);
    return room;
  }
  bool waitForRoom() override {
    ++waits;
    if (roomAfterWaits == 0) return false;
    --roomAfterWaits;
    rooms.clear();
    return true;
  }
  std::deque<std::size_t> rooms;
  int roomAfterWaits = 0;
  int waits = 0;
  Text written;
};

TEST(OutputQueue, ProgressThatFindsNoRoomIsDroppedAndLinesAreKeptInOrder) {
  ScriptedSink sink;
  OutputQueue queue(sink);
  sink.rooms = {0, 0, 0};
  EXPECT_FALSE(queue.offer("progress 1"));
  queue.keep("line 1\n");  // no room: kept
  EXPECT_FALSE(queue.offer("progress 2")) << "offered ahead of a kept line";
  EXPECT_EQ(sink.written, "");
  EXPECT_TRUE(queue.offer("progress 3"));
  EXPECT_EQ(sink.written, "line 1\nprogress 3");
  EXPECT_EQ(sink.waits, 0);
}

// A write that went out in part is finished first: a torn line or terminal code would garble
// everything after it.
TEST(OutputQueue, AWriteTakenInPartIsFinishedBeforeAnythingElse) {
  ScriptedSink sink;
  OutputQueue queue(sink);
  sink.rooms = {4, 0};
  EXPECT_TRUE(queue.offer("\x1b[2Aabc"));
  EXPECT_FALSE(queue.offer("next")) << "the rest of the first found no room";
  EXPECT_TRUE(queue.offer("last"));
  EXPECT_EQ(sink.written, "\x1b[2Aabclast");
}

TEST(OutputQueue, FlushWaitsForRoomUntilThePatienceIsSpent) {
  struct Case {
    const char* name;
    int roomAfterWaits;
    Text written;
    int waits;
  };
  for (const Case& c : {Case{"room comes", 1, "a\nb\n", 1}, Case{"no room", 0, "", 1}}) {
    SCOPED_TRACE(c.name);
    ScriptedSink sink;
    OutputQueue queue(sink);
    sink.rooms = {0, 0, 0};
    sink.roomAfterWaits = c.roomAfterWaits;
    queue.keep("a\n");
    queue.keep("b\n");
    queue.flush();
    EXPECT_EQ(sink.written, c.written);
    EXPECT_EQ(sink.waits, c.waits);
  }
}

}  // namespace
}  // namespace kovran
