#pragma once

#include <string>

namespace kovran {

// A pseudo-terminal pair standing in for a serial device: the channel opens the far end by
// path, the test plays the device on the near end. A second handle on the far end keeps it
// alive between the channel's opens.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& portPath() const { return portPath_; }
  // The test's own handle on the port side, for reading the line's settings.
  int portHandle() const { return portHolder_; }
  // What the device sends.
  void send(const std::string& bytes);
  // What the device receives: up to count bytes, fewer only when timeoutMs passes first.
  std::string receive(std::size_t count, int timeoutMs = 5000);
  // Reads until stop has come (not included) or timeoutMs passes.
  std::string receiveUntil(char stop, int timeoutMs = 5000);
  // True once bytes the device sent wait at the port, unread.
  bool portHasInput(int timeoutMs = 5000);
  // Writes on the port side, as the channel would.
  void sendFromPort(const std::string& bytes);
  // The device goes away.
  void hangUp();

 private:
  int device_ = -1;
  int portHolder_ = -1;
  std::string portPath_;
};

}  // namespace kovran
