#pragma once

#include <optional>
#include <vector>

#include "common/failure.h"
#include "transfer/word_byte_source.h"

namespace kovran {

// Stands in for the serial channel in the open check of a serial device form.
class RecordingSerialCheck final : public SerialDeviceCheck {
 public:
  void openAndClose(const PortSpec& portSpec) override {
    specs.push_back(portSpec);
    if (failure) throw Failure::ordinary(*failure);
  }

  std::vector<PortSpec> specs;
  std::optional<ErrorNumber> failure;
};

}  // namespace kovran
