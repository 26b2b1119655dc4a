#pragma once

#include "common/wait.h"

namespace kovran {

// Whether a port is there to be tried, and what to sleep on until that may have changed.
class PortPresence {
 public:
  virtual ~PortPresence() = default;
  // A local node: it exists now (a link that leads nowhere does not count). A server: it takes
  // a connection now, which is made and closed again at once without a byte sent.
  virtual bool present() = 0;
  // Whether the node or the link to it was taken away since the last call, even when it is back
  // by now: an adapter swapped faster than a look would tell. Never for a server.
  virtual bool wentAway() = 0;
  // Knowing costs a connection: a wait for the port to come back tries the port itself instead.
  virtual bool asksByConnecting() const = 0;
  // Ready when presence may have changed; fd -1 when only asking again tells.
  virtual WaitHandle changeHandle() const = 0;
  // Takes what made the handle ready, and watches anew what has come or gone meanwhile.
  virtual void takeChanges() = 0;
};

}  // namespace kovran
