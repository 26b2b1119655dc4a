// Any byte stream, cut anywhere, must decode alike without a crash; data encoded and
// decoded must come back unchanged; what was decoded, encoded again, must decode the same;
// the negotiator and the COM-PORT-OPTION reader must take every decoded command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "serial/network/com_port_control.h"
#include "serial/serial_port.h"
#include "serial/network/telnet_codec.h"
#include "serial/network/telnet_negotiator.h"

namespace {

using namespace kovran;

void check(bool ok) {
  if (!ok) std::abort();
}

// Pieces of 0 to 15 bytes, chosen by a small generator seeded from the input.
TelnetDecoded decodeInPieces(std::span<const std::uint8_t> stream, std::uint32_t seed) {
  TelnetDecoder decoder;
  TelnetDecoded out;
  std::uint32_t state = seed | 1;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t length = state % 16;
    if (length > stream.size()) length = stream.size();
    decoder.feed(stream.first(length), out);
    stream = stream.subspan(length);
  }
  return out;
}

std::vector<std::uint8_t> encode(const TelnetDecoded& decoded) {
  std::vector<std::uint8_t> wire;
  std::size_t from = 0;
  for (const auto& event : decoded.events) {
    appendTelnetData(std::span(decoded.data).subspan(from, event.at - from), wire);
    from = event.at;
    if (const auto* n = std::get_if<TelnetNegotiation>(&event.what)) {
      appendTelnetNegotiation(*n, wire);
    } else {
      const auto& sub = std::get<TelnetSubnegotiation>(event.what);
      appendTelnetSubnegotiation(sub.option, sub.payload, wire);
    }
  }
  appendTelnetData(std::span(decoded.data).subspan(from), wire);
  return wire;
}

bool turnsOn(TelnetVerb verb) { return verb == TelnetVerb::Will || verb == TelnetVerb::Do; }

bool sameVerbSide(TelnetVerb a, TelnetVerb b) {
  auto remote = [](TelnetVerb v) { return v == TelnetVerb::Will || v == TelnetVerb::Wont; };
  return remote(a) == remote(b);
}

void checkCommands(const TelnetDecoded& decoded) {
  TelnetNegotiator client(comPortClientPolicy());
  client.start();
  for (const auto& event : decoded.events) {
    if (const auto* n = std::get_if<TelnetNegotiation>(&event.what)) {
      auto reply = client.answer(*n);
      // A reply is about the same option and the other end's side of it.
      if (reply) check(reply->option == n->option && !sameVerbSide(reply->verb, n->verb));
      // A repeat is answered only by the same refusal of a request, so no talk loops.
      auto again = client.answer(*n);
      if (again) check(again == reply && turnsOn(n->verb) && !turnsOn(again->verb));
      continue;
    }
    const auto& sub = std::get<TelnetSubnegotiation>(event.what);
    if (sub.option != kTelnetComPortOption) continue;
    auto message = readComPortMessage(sub.payload);
    if (!message) continue;
    if (const auto* line = std::get_if<ComPortLineState>(&*message)) {
      check((line->faults & ~(kBreak | kFramingError | kParityError | kOverrun)) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  const std::uint32_t seed = size == 0 ? 1 : static_cast<std::uint32_t>(data[0]) * 2654435761U;

  TelnetDecoder oneFeed;
  TelnetDecoded single;
  oneFeed.feed(input, single);
  TelnetDecoded pieces = decodeInPieces(input, seed);
  check(single.data == pieces.data && single.events == pieces.events);
  TelnetDecoder byteByByte;
  TelnetDecoded bytes;
  for (std::size_t i = 0; i < size; ++i) byteByByte.feed(input.subspan(i, 1), bytes);
  check(bytes.data == single.data && bytes.events == single.events);
  check(single.data.size() <= size);
  std::size_t last = 0;
  for (const auto& event : single.events) {
    check(event.at >= last && event.at <= single.data.size());
    last = event.at;
  }

  TelnetDecoded again = decodeInPieces(encode(single), seed + 1);
  check(again.data == single.data && again.events == single.events);

  std::vector<std::uint8_t> wire;
  appendTelnetData(input, wire);
  TelnetDecoded back = decodeInPieces(wire, seed);
  check(back.events.empty() && back.data == std::vector<std::uint8_t>(input.begin(), input.end()));

  checkCommands(single);
  return 0;
}
