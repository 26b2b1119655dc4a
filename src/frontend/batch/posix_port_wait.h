#pragma once

#include <map>

#include "common/port_description.h"
#include "frontend/batch/port_wait.h"

namespace kovran {

// A device node, watched by inotify on its folder: on the nearest folder that exists when the
// node's own is missing (a by-id folder goes with its last adapter), and on the folder a link
// leads to, where the node behind the link comes and goes.
class NodePresence final : public PortPresence {
 public:
  explicit NodePresence(Text path);
  ~NodePresence() override;
  NodePresence(const NodePresence&) = delete;
  NodePresence& operator=(const NodePresence&) = delete;

  bool present() override;
  bool wentAway() override;
  bool asksByConnecting() const override { return false; }
  WaitHandle changeHandle() const override;
  void takeChanges() override;

 private:
  void readEvents();
  void watchAnew();
  int watchNearestFolder(const Text& path);

  Text path_;
  int fd_ = -1;
  std::map<int, bool> watches_;  // each watch, and whether it is still wanted
  Text target_;                  // the node the link led to when last watched
  bool wentAway_ = false;
};

// A serial device server, asked by a connection made and closed again. One that takes the
// connection only to close it at once (a server whose device is missing) counts as away.
class ServerPresence final : public PortPresence {
 public:
  explicit ServerPresence(PortDescription address) : address_(std::move(address)) {}

  bool present() override;
  bool wentAway() override { return false; }
  bool asksByConnecting() const override { return true; }
  WaitHandle changeHandle() const override { return {}; }
  void takeChanges() override {}

 private:
  PortDescription address_;
};

}  // namespace kovran
