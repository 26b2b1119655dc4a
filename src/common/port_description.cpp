/*
 * Sorts a port name into a device path or a network address and takes the address apart. A text
 * without "://" becomes a path unchecked, unless it is empty. Otherwise the scheme is judged
 * first, then the host, then the port number, each step consuming the front of the same view. The
 * first refusal met is handed up unchanged, so the user reads one reason.
 */
#include "common/port_description.h"

#include <string_view>

namespace kovran {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr long kHighestService = 65535;

struct Address {
  Text host;
  Text service;
};

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isIpv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// True for an empty text, so callers must rule that out themselves.
bool allOf(std::string_view text, bool (*accepted)(char)) {
  for (char c : text) {
    if (!accepted(c)) return false;
  }
  return true;
}

bool isServiceNumber(std::string_view text) {
  // Five digits at most keep the sum below 100000, so it can't overflow. Leading zeros count:
  // 00080 passes, 000080 doesn't.
  if (text.empty() || text.size() > 5) return false;
  long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= kHighestService;
}

// The host part, up to the colon before the port; its end in `rest` on return.
std::variant<Text, PortRefusal> hostOf(std::string_view& rest) {
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    // For [::1]:23 the bracket closes at 4, so 3 characters are taken, and ":23" is left in rest.
    std::string_view inside = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
    if (close == std::string_view::npos || inside.find(':') == std::string_view::npos ||
        !allOf(inside, isIpv6Character)) {
      return PortRefusal{"an IPv6 address goes in brackets, as [::1]"};
    }
    rest.remove_prefix(close + 1);
    return Text(inside);
  }
  std::size_t colon = rest.find(':');
  // Without a colon the whole rest is the host, and the caller then finds the port missing.
  std::string_view host = rest.substr(0, colon);
  if (host.empty()) return PortRefusal{"no host before the port"};
  if (!allOf(host, isNameCharacter)) {
    return PortRefusal{"the host must be a name, an IPv4 address or an IPv6 address in brackets"};
  }
  rest.remove_prefix(host.size());
  return Text(host);
}

std::variant<Address, PortRefusal> addressOf(std::string_view rest) {
  std::variant<Text, PortRefusal> host = hostOf(rest);
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&host)) return *refusal;
  if (rest.empty() || rest.front() != ':') return PortRefusal{"no port after the host (HOST:PORT)"};
  rest.remove_prefix(1);
  std::size_t end = rest.find_first_not_of("0123456789");
  // Picks the better reason: 80/x has digits first, so its tail is at fault, while x80 falls
  // through to the number check.
  if (end != std::string_view::npos && end > 0) {
    return PortRefusal{"nothing may follow the port number"};
  }
  if (!isServiceNumber(rest)) return PortRefusal{"the port must be a number from 1 to 65535"};
  return Address{std::get<Text>(host), Text(rest)};
}

std::variant<PortKind, PortRefusal> schemeKind(std::string_view scheme) {
  if (scheme == "rfc2217") return PortKind::Rfc2217;
  if (scheme == "socket") return PortKind::RawTcp;
  return PortRefusal{"unknown kind of address (rfc2217:// or socket://)"};
}

}  // namespace

std::variant<PortDescription, PortRefusal> parsePortDescription(const Text& text) {
  PortDescription description;
  description.text = text;
  std::size_t schemeEnd = text.find(kSchemeEnd);
  if (schemeEnd == Text::npos) {
    if (text.empty()) return PortRefusal{"no port named"};
    description.path = text;
    return description;
  }
  std::variant<PortKind, PortRefusal> kind =
      schemeKind(std::string_view(text).substr(0, schemeEnd));
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&kind)) return *refusal;
  std::variant<Address, PortRefusal> address =
      addressOf(std::string_view(text).substr(schemeEnd + kSchemeEnd.size()));
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&address)) return *refusal;
  // Set only once both parts have passed; the path stays empty for a network port.
  description.kind = std::get<PortKind>(kind);
  description.host = std::get<Address>(address).host;
  description.service = std::get<Address>(address).service;
  return description;
}

}  // namespace kovran
