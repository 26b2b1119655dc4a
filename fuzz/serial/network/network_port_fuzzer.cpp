// Whatever a server sends once the line is up, cut into any segments and read with any room,
// the port hands over exactly the data the telnet decoder finds in it (raw: the bytes as they
// are), and what it sends decodes back to what it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/port_description.h"
#include "serial/clock.h"
#include "serial/network/com_port_control.h"
#include "serial/network/network_port.h"
#include "serial/network/socket_connection.h"
#include "serial/network/telnet_codec.h"

namespace {

using namespace kovran;
using Bytes = std::vector<std::uint8_t>;

// Aborts, which the fuzzer reports as a crash, and unlike assert it also works in builds with
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// The server's bytes, given out in segments whose lengths a small generator picks.
struct Server {
  Bytes incoming;
  std::size_t at = 0;
  // Must never be 0: the shifts and xors below would then yield 0 forever and no byte would be
  // handed out.
  std::uint32_t state = 1;
  Bytes written;

  // Gives 0 to 8. A length of 0 plays a read that finds nothing waiting on an open line.
  std::size_t nextLength() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % 9;
  }
};

class ScriptedConnection final : public StreamConnection {
 public:
  // Keeps only a reference, so the Server must outlive the port that owns this connection.
  explicit ScriptedConnection(Server& server) : server_(server) {}
  State advance() override { return State::Open; }
  ConnectFailure failure() const override { return {}; }
  StreamIo read(std::span<std::uint8_t> into) override {
    // The smallest of the room, the bytes left and the drawn length, so neither buffer is overrun;
    // at the end of the input reads just return 0 bytes.
    std::size_t count = std::min({into.size(), server_.incoming.size() - server_.at,
                                  server_.nextLength()});
    std::copy_n(server_.incoming.begin() + static_cast<std::ptrdiff_t>(server_.at), count,
                into.begin());
    server_.at += count;
    return {count, false, 0};
  }
  StreamIo write(std::span<const std::uint8_t> bytes) override {
    server_.written.insert(server_.written.end(), bytes.begin(), bytes.end());
    return {bytes.size(), false, 0};
  }
  std::size_t unsentBytes() override { return 0; }
  void wakeAfter(int) override {}
  WaitHandle waitHandle(bool) override { return {}; }

 private:
  Server& server_;
};

// Time stands still, so no outcome depends on how long a run takes.
class StillClock final : public Clock {
 public:
  std::int64_t nowMs() override { return 0; }
  void sleepMs(int) override {}
};

// The server's side of the line-up: it agrees to the com port option and then reports a purge as
// done.
Bytes lineUpAnswers() {
  Bytes out;
  appendTelnetNegotiation({TelnetVerb::Do, kTelnetComPortOption}, out);
  const std::uint8_t purged[] = {
      static_cast<std::uint8_t>(ComPortCommand::PurgeData) + kComPortServerOffset, 1};
  appendTelnetSubnegotiation(kTelnetComPortOption, purged, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool telnet = (data[0] & 1) != 0;
  std::span<const std::uint8_t> stream(data + 2, size - 2);
  Server server;
  // The added bit keeps the generator's state from being 0 when data[1] is.
  server.state = data[1] | 0x100u;
  if (telnet) server.incoming = lineUpAnswers();
  std::size_t streamStart = server.incoming.size();
  server.incoming.insert(server.incoming.end(), stream.begin(), stream.end());

  PortDescription address;
  address.kind = telnet ? PortKind::Rfc2217 : PortKind::RawTcp;
  address.text = "fuzz";
  StillClock clock;
  std::unique_ptr<SerialPort> port =
      openNetworkPort(address, std::make_unique<ScriptedConnection>(server), &clock);
  Bytes delivered;
  // Room for 1 to 17 bytes, so reads can be both smaller and larger than the segments of up to 8.
  std::vector<ReceivedByte> room(1 + data[1] % 17);
  // A bounded loop, so a port that stops taking bytes fails the check after it instead of hanging.
  for (std::size_t reads = 0; reads < 4 * size + 64; ++reads) {
    ReceiveResult result = port->receive(room);
    check(result.count <= room.size());
    for (std::size_t i = 0; i < result.count; ++i) {
      // Entries marked with a fault are left out, as they are not part of the data being compared.
      if (room[i].faults == kNoFault) delivered.push_back(room[i].value);
    }
  }
  check(server.at == server.incoming.size());

  Bytes expected(stream.begin(), stream.end());
  if (telnet) {
    // The line-up answers hold no data and leave the decoder between commands.
    TelnetDecoder decoder;
    TelnetDecoded decoded;
    decoder.feed(std::span(server.incoming).first(streamStart), decoded);
    // Drops what the line-up produced but keeps the decoder's state, just as the port meets the
    // stream.
    decoded = {};
    decoder.feed(stream, decoded);
    expected = decoded.data;
  }
  check(delivered == expected);

  // Forgets what the port sent while reading, so that only the output of send is compared.
  server.written.clear();
  check(port->send(stream) == stream.size());
  if (telnet) {
    TelnetDecoded sent;
    TelnetDecoder().feed(server.written, sent);
    // A data byte of 0xFF also starts telnet commands, so it must go out escaped; otherwise the
    // decoder would lose data or see an event.
    check(sent.data == Bytes(stream.begin(), stream.end()) && sent.events.empty());
  } else {
    check(server.written == Bytes(stream.begin(), stream.end()));
  }
  return 0;
}
