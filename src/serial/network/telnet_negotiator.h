#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "serial/network/telnet_codec.h"

namespace kovran {

// Options this end enables on its own side (WILL) and asks the peer to enable (DO).
struct TelnetOptionPolicy {
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t> remote;
};

// The client's wishes: BINARY both ways, SUPPRESS-GO-AHEAD both ways, and the client side
// of COM-PORT-OPTION.
TelnetOptionPolicy comPortClientPolicy();

// Option negotiation without loops: a request for an option outside the policy is
// refused, an acknowledgement is never answered, and a reply goes out only when the
// state of an option changes or a request is refused. This end never turns an option
// off of its own accord, so no request of its own can cross another.
class TelnetNegotiator {
 public:
  explicit TelnetNegotiator(TelnetOptionPolicy policy);

  // The requests that open the session; an option already on or asked for is left out.
  std::vector<TelnetNegotiation> start();
  // The reply to a negotiation from the peer, if one is due.
  std::optional<TelnetNegotiation> answer(TelnetNegotiation received);

  bool enabledLocally(std::uint8_t option) const;
  bool enabledRemotely(std::uint8_t option) const;

 private:
  enum class State : std::uint8_t { No, Yes, WantYes };
  struct Side {
    std::array<State, 256> state{};
    std::array<bool, 256> wanted{};
  };

  // The reply wanted (true: agree, false: refuse), if any.
  static std::optional<bool> receive(Side& side, std::uint8_t option, bool on);

  TelnetOptionPolicy policy_;
  Side local_;
  Side remote_;
};

}  // namespace kovran
