#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "transfer/paced_transfer.h"

namespace kovran {

class Clock;

// How a device asked: for the record of a station, where a device that stalls shows.
struct PaceSummary {
  std::uint64_t requests = 0;            // answered, over every file of the send
  std::int64_t longestPauseMs = 0;       // between two requests
  std::uint64_t longestPauseAtByte = 0;  // the byte, counted from 0 over the send, it preceded
  std::int64_t medianGapMs = 0;          // between one request and the next
  bool operator==(const PaceSummary&) const = default;
};

// "2000 requests, longest pause 840 ms before byte 4096, median gap 2 ms"; with fewer than
// two requests there is no gap to tell of.
Text paceText(const PaceSummary& pace);

// Counts the requests and the gaps between them; the gaps are kept per millisecond, so its
// memory stays small whatever the length of the send. It runs once per byte: the short gaps,
// nearly all of them, are counted in place.
class PaceMeter {
 public:
  // count requests at one moment: the gaps after the first are 0.
  void requests(std::int64_t nowMs, std::uint64_t count = 1);
  PaceSummary summary() const;

 private:
  std::uint64_t requests_ = 0;
  std::optional<std::int64_t> lastMs_;
  std::int64_t longestMs_ = 0;
  std::uint64_t longestAt_ = 0;
  std::array<std::uint64_t, 256> shortGaps_{};       // how often each gap under 256 ms
  std::map<std::int64_t, std::uint64_t> longGaps_;  // milliseconds, and how often
};

// The transfer's view, with every byte sent also counted by the meter. The clock is read once
// for the requests of one read of the line, which came together.
class MeteredView final : public TransferView {
 public:
  MeteredView(TransferView& view, PaceMeter& meter, Clock& clock)
      : view_(view), meter_(meter), clock_(clock) {}

  void attempting(const Text& fileName, const PortName& port) override {
    view_.attempting(fileName, port);
  }
  void sending(std::uint64_t fileSize) override { view_.sending(fileSize); }
  void progressMark() override { view_.progressMark(); }
  void bytesSent(std::uint64_t count, std::size_t answered) override;
  void lineRead() override {
    timeTaken_ = false;
    view_.lineRead();
  }
  void endOfFile() override { view_.endOfFile(); }
  void otherByteDropped() override { view_.otherByteDropped(); }
  void stoppedByKey() override { view_.stoppedByKey(); }
  Text pollKey() override { return view_.pollKey(); }
  WaitHandle keyboardWaitHandle() const override { return view_.keyboardWaitHandle(); }
  bool keyPollWaits() const override { return view_.keyPollWaits(); }

 private:
  TransferView& view_;
  PaceMeter& meter_;
  Clock& clock_;
  bool timeTaken_ = false;
  std::int64_t nowMs_ = 0;
};

}  // namespace kovran
