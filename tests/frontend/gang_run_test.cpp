/*
 * Pins down what a run over several ports leaves behind, first as pure functions of hand-built
 * results and then as a real run on threads. Each PortResult pairs a label and an elapsed time
 * with the outcome of the port's job, and the exit status, the summary table and the JSON lines
 * are all derived from such results. The last test drives runGang itself with a fake output and a
 * fake clock, so nothing there depends on a device or on real elapsed time. Expected texts are
 * compared byte for byte, so a changed space or field order fails here.
 */
#include "frontend/batch/gang_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "frontend/batch/gang_board.h"
#include "common/version.h"
#include "frontend/batch/run_report.h"
#include "serial/clock.h"

namespace kovran {
namespace {

// Sets only the first four fields of the outcome; the rest keep their defaults, which is why the
// JSON test below expects one attempt, null times and an empty identity.
PortResult result(Text label, int status, Text cause = {}, std::uint64_t bytes = 0,
                  std::int64_t ms = 0, std::vector<Text> files = {}) {
  return {std::move(label), PortOutcome{status, std::move(cause), bytes, std::move(files)}, ms};
}

TEST(GangStatus, IsTheFirstFailureInTheOrderNamed) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int expected;
  };
  // Position decides, not size: 0, 4, 3, 1 gives 4, though 1 is smaller and 3 comes later. Zeros
  // are passed over, and with nothing but zeros the result is 0.
  for (const Case& c : {Case{"all sent", {0, 0, 0}, 0}, Case{"one failed", {0, 5, 0}, 5},
                        Case{"the first named wins", {0, 4, 3, 1}, 4},
                        Case{"a signal", {130, 130}, 130}}) {
    std::vector<PortResult> results;
    for (int status : c.statuses) results.push_back(result("P", status));
    EXPECT_EQ(gangStatus(results), c.expected) << c.name;
  }
}

TEST(GangSummary, TabulatesEveryPortAndNamesTheFailedOnes) {
  std::vector<PortResult> results = {
      result("COM1", 0, "", 65536, 12345),
      result("/dev/ttyUSB0", 5, "/dev/ttyUSB0: no request came for 3 seconds after 10 bytes",
             10, 3002),
      result("COM3", 3, "COM3: no such\ndevice", 0, 1),
  };
  // Each column is as wide as its widest cell or heading, and milliseconds print as seconds with
  // three decimals, so 3002 becomes 3.002. The newline inside COM3's cause must come out as \x0a,
  // or one port would take two rows. A row without a cause ends at its status, with no trailing
  // blanks.
  EXPECT_EQ(gangSummary(results),
            "PORT          BYTES  SECONDS  STATUS  CAUSE\n"
            "COM1          65536   12.345       0\n"
            "/dev/ttyUSB0     10    3.002       5  /dev/ttyUSB0: no request came for 3 seconds "
            "after 10 bytes\n"
            "COM3              0    0.001       3  COM3: no such\\x0adevice\n"
            "kovran: 2 of 3 ports failed: /dev/ttyUSB0, COM3\n");
  EXPECT_EQ(gangSummary({result("COM1", 0, "", 3, 1000)}),
            "PORT  BYTES  SECONDS  STATUS  CAUSE\n"
            "COM1      3    1.000       0\n"
            "all 1 ports got every file\n");
}

// On a terminal too narrow for the table's columns each port's fields are stacked; a table
// that fits stays one, and names in UTF-8 pad by their columns.
TEST(GangSummary, StacksTheFieldsOnATerminalTooNarrowForTheTable) {
  std::vector<PortResult> results = {
      result("/dev/ttyUSB0", 4, "/dev/ttyUSB0: the device hung up after 100 bytes", 100, 412),
      result("/dev/\u00e9", 0, "", 5000, 2000),
  };
  Text table =
      "PORT          BYTES  SECONDS  STATUS  CAUSE\n"
      "/dev/ttyUSB0    100    0.412       4  /dev/ttyUSB0: the device hung up after 100 bytes\n"
      "/dev/\u00e9         5000    2.000       0\n"
      "kovran: 1 of 2 ports failed: /dev/ttyUSB0\n";
  // A width of 0 sets no limit, as for an output that is not a terminal.
  EXPECT_EQ(gangSummary(results, 0), table);
  // The widest row takes 86 columns: 38 up to the cause (12+2+5+2+7+2+6+2) and 48 for the cause
  // itself. The table needs one column more than that, so 87 keeps it and 86 stacks the fields.
  EXPECT_EQ(gangSummary(results, 87), table);
  EXPECT_EQ(gangSummary(results, 86),
            "/dev/ttyUSB0\n"
            "  bytes 100, seconds 0.412, status 4\n"
            "  /dev/ttyUSB0: the device hung up after 100 bytes\n"
            "/dev/\u00e9\n"
            "  bytes 5000, seconds 2.000, status 0\n"
            "kovran: 1 of 2 ports failed: /dev/ttyUSB0\n");
}

TEST(GangReport, WritesOneJsonObjectPerPort) {
  std::vector<PortResult> results = {
      result("COM1", 0, "", 7, 1500, {"a.bin", "b.bin"}),
      result("/dev/x", 4, "/dev/x: the device hung up after 2 bytes", 2, 20, {}),
  };
  // Nothing known of when, what and how: the record says so rather than leave fields out.
  const Text unknown = ",\"version\":\"" + Text(kVersion) +
                       "\",\"start\":null,\"end\":null,\"identity\":{},\"sent\":[],"
                       "\"pace\":{\"requests\":0,\"longest_pause_ms\":0,"
                       "\"longest_pause_before_byte\":0,\"median_gap_ms\":0},\"warning\":null}\n";
  // An empty cause becomes null rather than an empty string, while an empty file list stays an
  // empty array. Each object ends with its own newline, so the report can be read line by line.
  EXPECT_EQ(reportLines(results),
            "{\"port\":\"COM1\",\"files\":[\"a.bin\",\"b.bin\"],\"bytes_sent\":7,"
            "\"seconds\":1.500,\"exit_status\":0,\"cause\":null,\"attempts\":1" +
                unknown +
                "{\"port\":\"/dev/x\",\"files\":[],\"bytes_sent\":2,\"seconds\":0.020,"
                "\"exit_status\":4,\"cause\":\"/dev/x: the device hung up after 2 bytes\","
                "\"attempts\":1" +
                unknown);
}

TEST(GangReport, RecordsWhenWhatAndHowADeviceWasFed) {
  PortResult fed = result("COM1", 0, "", 3, 2000, {"a.bin"});
  PortOutcome& outcome = fed.outcome;
  outcome.attempts = 2;
  // The last three digits are the milliseconds, 250, and must survive into the text; the end lies
  // 2000 ms later.
  outcome.startedAtMs = 1798761600250;  // 2027-01-01T00:00:00.250Z
  outcome.endedAtMs = 1798761602250;
  outcome.identity = {{"name", "COM1"}, {"node", "/dev/ttyUSB0"}, {"usb_serial", "A5\"0"}};
  // An empty digest is written as null, as for a.bin, of which only 3 of 4 bytes went out.
  outcome.sent = {{"a.bin", 4, 3, ""}, {"b.bin", 3, 3, "ba7816bf"}};
  outcome.pace = {3, 1200, 2, 5};
  outcome.warning = "warning: the server at rfc2217://h:1 never acknowledged SET-CONTROL.";
  Text line = reportLine(fed);
  // Compares from the start time on, since the fields before it are covered by the previous test.
  // The attempts come before that point, so they are looked up in the whole line at the end.
  Text tail = line.substr(line.find(",\"start\":"));
  EXPECT_EQ(tail,
            ",\"start\":\"2027-01-01T00:00:00.250Z\",\"end\":\"2027-01-01T00:00:02.250Z\","
            "\"identity\":{\"name\":\"COM1\",\"node\":\"/dev/ttyUSB0\",\"usb_serial\":\"A5\\\"0\"},"
            "\"sent\":[{\"file\":\"a.bin\",\"size\":4,\"bytes_sent\":3,\"sha256\":null},"
            "{\"file\":\"b.bin\",\"size\":3,\"bytes_sent\":3,\"sha256\":\"ba7816bf\"}],"
            "\"pace\":{\"requests\":3,\"longest_pause_ms\":1200,\"longest_pause_before_byte\":2,"
            "\"median_gap_ms\":5},"
            "\"warning\":\"warning: the server at rfc2217://h:1 never acknowledged SET-CONTROL.\"}\n");
  EXPECT_NE(line.find(",\"attempts\":2,"), Text::npos) << line;
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsUtf8) {
  struct Case {
    Text text;
    Text json;
  };
  // Bytes that are not valid UTF-8 are replaced one for one by U+FFFD: the cut-off sequence of two
  // bytes gives two, the encoded surrogate of three bytes gives three. 0x7F passes unchanged, as
  // JSON requires escapes only below 0x20. The explicit length in the "nul" case keeps the zero
  // byte, at which a plain literal would end.
  for (const Case& c : {
           Case{"plain", "\"plain\""},
           Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
           Case{"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
           Case{Text("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           Case{Text("nul\0", 4), "\"nul\\u0000\""},
           Case{"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
           Case{"bad\xFFname", "\"bad\xEF\xBF\xBDname\""},
           Case{"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
           Case{"overlong\xC0\xAF", "\"overlong\xEF\xBF\xBD\xEF\xBF\xBD\""},
           Case{"surrogate\xED\xA0\x80", "\"surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
       }) {
    EXPECT_EQ(jsonString(c.text), c.json) << c.text;
  }
}

// Collects the output as a pipe would: not a terminal, no size, and room for whatever is written.
class SilentOutput final : public BoardOutput {
 public:
  std::size_t writeSome(std::string_view bytes) override {
    // Ports report from their own threads, so appends are serialized here. The test reads the text
    // without the lock, which is sound only once runGang has returned.
    std::lock_guard<std::mutex> hold(mutex_);
    written += bytes;
    return bytes.size();
  }
  bool waitForRoom() override { return true; }
  bool isTerminal() const override { return false; }
  std::size_t columns() const override { return 0; }
  std::size_t rows() const override { return 0; }
  Text written;

 private:
  std::mutex mutex_;
};

// Time as a counter every reader moves on, safe across the ports' threads.
class TickingClock final : public Clock {
 public:
  // Returns the value before the addition, so successive reads give 0, 1000, 2000 and so on,
  // whichever thread asks. Any difference of two reads is therefore a multiple of 1000.
  std::int64_t nowMs() override { return ticks_.fetch_add(1000); }
  void sleepMs(int) override {}

 private:
  std::atomic<std::int64_t> ticks_{0};
};

// The first port cannot end before the last has: one after another, the run would never end.
TEST(RunGang, RunsThePortsAtOnceAndGivesTheirResultsInOrder) {
  SilentOutput output;
  TickingClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool lastEnded = false;
  std::vector<PortResult> results =
      runGang({"A", "B", "C"}, output, clock, [&](std::size_t port, ReportStream& report) {
        // Written before the mutex is taken, so a port waiting below does not hold up another's
        // line.
        report.writeLine("line of " + std::to_string(port));
        std::unique_lock<std::mutex> hold(mutex);
        if (port == 0) {
          // The wait releases the mutex, letting the other ports through. The predicate covers
          // both a last port that ended before the wait began and a wake-up from port 1, which
          // does not set the flag. If the ports ran in turn, the wait would time out after 20
          // seconds and status 99 would fail the test instead of hanging it.
          bool seen = changed.wait_for(hold, std::chrono::seconds(20), [&] { return lastEnded; });
          return PortOutcome{seen ? 0 : 99, "", 1, {}};
        }
        if (port == 2) lastEnded = true;
        changed.notify_all();
        return PortOutcome{port == 1 ? 4 : 0, port == 1 ? "hung up" : "", 2, {}};
      });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].label, "A");
  EXPECT_EQ(results[0].outcome.status, 0);
  EXPECT_EQ(results[1].outcome.status, 4);
  EXPECT_EQ(results[2].label, "C");
  for (const PortResult& each : results) EXPECT_EQ(each.elapsedMs % 1000, 0);
  // Above zero only if the clock was read separately at the port's start and end.
  EXPECT_GT(results[0].elapsedMs, 0);
  EXPECT_NE(output.written.find("A  line of 0\n"), Text::npos) << output.written;
  // The summary comes after the ports' own lines, and only B, with status 4, counts as failed.
  EXPECT_TRUE(output.written.ends_with("kovran: 1 of 3 ports failed: B\n")) << output.written;
}

}  // namespace
}  // namespace kovran
