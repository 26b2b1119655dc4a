#pragma once

#include <memory>

#include "common/port_description.h"
#include "serial/clock.h"
#include "serial/network/socket_connection.h"
#include "serial/serial_port.h"

namespace kovran {

// A port on a serial device server. The open returns at once; the lookup, the connect and
// (with COM-PORT-OPTION) the line setup go on inside receive() and send(), which take and give
// nothing until the line is ready. A connection that fails or ends before the first byte was
// sent is a port that could not be opened: receive() throws that failure. After it, an end is
// a hang-up.
std::unique_ptr<SerialPort> openNetworkPort(const PortDescription& address);
std::unique_ptr<SerialPort> openNetworkPort(const PortDescription& address,
                                            std::unique_ptr<StreamConnection> connection,
                                            Clock* clock);  // none: the steady clock

}  // namespace kovran
