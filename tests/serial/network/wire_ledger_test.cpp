#include "serial/network/wire_ledger.h"

#include <gtest/gtest.h>

#include <vector>

#include "serial/network/com_port_control.h"
#include "serial/network/telnet_codec.h"
#include "serial/network/telnet_bytes.h"

namespace kovran {
namespace {

Bytes telnetData(const Bytes& data) {
  Bytes out;
  appendTelnetData(data, out);
  return out;
}

TEST(WireLedgerTest, CountsFileBytesAmongTheUnacknowledgedWireBytes) {
  Bytes reply;
  appendTelnetNegotiation({TelnetVerb::Wont, 99}, reply);
  // A command's value holds IAC IAC too; it is no file byte.
  Bytes command = comPortSetBaudRate(0xFF00FF);
  struct Case {
    const char* what;
    bool telnet;
    Bytes wire;
    std::size_t unacknowledged;
    std::size_t taken;
    std::size_t left;
  };
  const Case cases[] = {
      {"raw bytes count one each", false, {0xFF, 0xFF, 'a'}, 1, 2, 1},
      {"a doubled 0xFF counts once", true, telnetData({0xFF, 'a', 0xFF}), 3, 1, 2},
      {"half a doubled 0xFF is not taken", true, telnetData({0xFF}), 1, 0, 1},
      {"commands count nothing", true, joined({reply, command, telnetData({'a', 0xFF})}), 4, 0, 2},
      {"all taken", true, joined({command, telnetData({0xFF, 'b'}), reply}), 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireLedger ledger(c.telnet);
    std::size_t before = ledger.fileBytesIn(c.wire);
    ledger.written(c.wire);
    EXPECT_EQ(ledger.fileBytes(), before);
    EXPECT_EQ(ledger.stillUnacknowledged(c.unacknowledged), c.taken);
    EXPECT_EQ(ledger.fileBytes(), c.left);
  }
}

}  // namespace
}  // namespace kovran
