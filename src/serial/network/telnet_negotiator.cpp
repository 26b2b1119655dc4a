/*
 * Settles which telnet options are on, separately for this end and the peer. The constructor marks
 * the wanted options, start() asks for them and leaves each at WantYes, and answer() passes a
 * message from the peer to receive(), which updates the state and decides whether a reply is due.
 * Both hand their messages back to the caller to send.
 */
#include "serial/network/telnet_negotiator.h"

#include <utility>

namespace kovran {

TelnetOptionPolicy comPortClientPolicy() {
  return {{kTelnetBinary, kTelnetSuppressGoAhead, kTelnetComPortOption},
          {kTelnetBinary, kTelnetSuppressGoAhead}};
}

TelnetNegotiator::TelnetNegotiator(TelnetOptionPolicy policy) : policy_(std::move(policy)) {
  for (std::uint8_t option : policy_.local) local_.wanted[option] = true;
  for (std::uint8_t option : policy_.remote) remote_.wanted[option] = true;
}

std::vector<TelnetNegotiation> TelnetNegotiator::start() {
  std::vector<TelnetNegotiation> requests;
  auto ask = [&requests](Side& side, std::uint8_t option, TelnetVerb verb) {
    if (side.state[option] != State::No) return;
    // Set before the peer has answered, so that its agreement is taken as an acknowledgement and
    // gets no reply.
    side.state[option] = State::WantYes;
    requests.push_back({verb, option});
  };
  for (std::uint8_t option : policy_.local) ask(local_, option, TelnetVerb::Will);
  for (std::uint8_t option : policy_.remote) ask(remote_, option, TelnetVerb::Do);
  return requests;
}

std::optional<TelnetNegotiation> TelnetNegotiator::answer(TelnetNegotiation received) {
  const TelnetVerb verb = received.verb;
  // WILL and WONT speak of the peer's own side and are answered with DO or DONT; DO and DONT speak
  // of this side.
  const bool aboutRemote = verb == TelnetVerb::Will || verb == TelnetVerb::Wont;
  const bool on = verb == TelnetVerb::Will || verb == TelnetVerb::Do;
  auto reply = receive(aboutRemote ? remote_ : local_, received.option, on);
  if (!reply) return std::nullopt;
  if (aboutRemote)
    return TelnetNegotiation{*reply ? TelnetVerb::Do : TelnetVerb::Dont, received.option};
  return TelnetNegotiation{*reply ? TelnetVerb::Will : TelnetVerb::Wont, received.option};
}

std::optional<bool> TelnetNegotiator::receive(Side& side, std::uint8_t option, bool on) {
  State& state = side.state[option];
  if (on) {
    if (state == State::Yes) return std::nullopt;
    if (state == State::WantYes) {
      state = State::Yes;
      return std::nullopt;
    }
    if (!side.wanted[option]) return false;
    state = State::Yes;
    return true;
  }
  const bool wasOn = state == State::Yes;
  // The wish stays in wanted, so a later request to turn the option on is agreed to again.
  state = State::No;
  // A refusal of our request is its acknowledgement; only a change from on is answered.
  if (wasOn) return false;
  return std::nullopt;
}

bool TelnetNegotiator::enabledLocally(std::uint8_t option) const {
  return local_.state[option] == State::Yes;
}

bool TelnetNegotiator::enabledRemotely(std::uint8_t option) const {
  return remote_.state[option] == State::Yes;
}

}  // namespace kovran
