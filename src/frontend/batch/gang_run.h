#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "frontend/batch/gang_summary.h"

namespace kovran {

class BoardOutput;
class Clock;
class ReportStream;

// Runs one port's whole batch, reporting on the stream given; called on the port's own thread.
using PortRun = std::function<PortOutcome(std::size_t port, ReportStream& report)>;

// Runs every port at once, each on a thread of its own, so that each goes at its own device's
// pace and a failure ends only its own port; their rows are drawn on the output, and the
// summary below them once all have ended. The results come in the order of the labels.
std::vector<PortResult> runGang(const std::vector<Text>& labels, BoardOutput& output,
                                Clock& clock, const PortRun& run);

}  // namespace kovran
