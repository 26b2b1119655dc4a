/*
 * Lets a WordByteSource check serial device forms through a SerialChannel, by wrapping the channel
 * in an adapter that the source itself owns.
 */
#include "serial/serial_channel.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

class ChannelDeviceCheck final : public SerialDeviceCheck {
 public:
  explicit ChannelDeviceCheck(SerialChannel& channel) : channel_(channel) {}

  void openAndClose(const PortSpec& portSpec) override {
    channel_.open(portSpec);
    channel_.close();
  }

 private:
  SerialChannel& channel_;
};

}  // namespace

// Members are initialised in declaration order, so ownedCheck_ is filled before serialCheck_ is
// bound to what it points at.
WordByteSource::WordByteSource(FileSystem& files, SerialChannel& serialCheck)
    : files_(files),
      ownedCheck_(std::make_unique<ChannelDeviceCheck>(serialCheck)),
      serialCheck_(*ownedCheck_) {}

}  // namespace kovran
