#pragma once


#include <map>
#include <memory>
#include <string>

#include "guest_image.h"
#include "guest_lines.h"
#include "qemu_guest.h"

namespace kovran::guest {

inline constexpr milliseconds kBootLimit{90000};
inline constexpr milliseconds kStepLimit{30000};
inline constexpr const char* kPrompt = "File to send: ";

// All 256 values over and over: ALL.BIN (20 KB), LARGE.BIN (60,000 bytes), SMALL.BIN (256).
std::string everyByteValue(std::size_t size);
// The same without "!" and 255, so every "!" that comes back is an echo and a telnet line
// needs no escapes: PLAIN.BIN.
std::string withoutRequestsOr255(std::size_t size);

struct BootOptions {
  std::string scenario;
  bool dataLineTakesBreaks = false;
  int usbAdapters = 0;
  bool fourUarts = false;
  bool withSer2net = false;  // the host's ser2net and the gensio modules it loads
};

// One booted guest for one test: its image, QEMU and kovran's terminal, in a folder of its own
// that keeps QEMU's output and the guest console for a failure's log.
class GuestSession {
 public:
  GuestSession(const std::string& name, const BootOptions& options);

  QemuGuest& qemu() { return *qemu_; }
  GuestTerminal& terminal() { return *terminal_; }
  // Waits for the prompt to have appeared `times` times.
  bool prompted(std::size_t times, milliseconds limit = kStepLimit);
  // An empty line ends kovran; the guest then powers off.
  bool endProgram();
  std::string evidence();

 private:
  std::unique_ptr<QemuGuest> qemu_;
  std::unique_ptr<GuestTerminal> terminal_;
};

std::map<std::string, std::string> guestFiles();

}  // namespace kovran::guest
