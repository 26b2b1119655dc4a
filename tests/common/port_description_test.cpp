/*
 * Runs parsePortDescription over two tables, one of texts it must accept and one of texts it must
 * refuse. The parser returns a variant, so each test first asserts which alternative it holds and
 * then compares the fields or the reason. A new form or refusal needs just a new row in the
 * matching table.
 */
#include "common/port_description.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

struct DescriptionCase {
  Text text;
  PortKind kind;
  Text path;
  Text host;
  Text service;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its text.
void PrintTo(const DescriptionCase& c, std::ostream* out) { *out << c.text; }

class PortDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(PortDescriptionTest, ReadsWhatThePortStandsFor) {
  const DescriptionCase& c = GetParam();
  auto parsed = parsePortDescription(c.text);
  // This must be an ASSERT, because std::get below throws when the other alternative is held. The
  // streamed reason is evaluated just on failure.
  ASSERT_TRUE(std::holds_alternative<PortDescription>(parsed))
      << std::get<PortRefusal>(parsed).reason;
  const PortDescription& description = std::get<PortDescription>(parsed);
  EXPECT_EQ(description.kind, c.kind);
  EXPECT_EQ(description.text, c.text);
  EXPECT_EQ(description.path, c.path);
  EXPECT_EQ(description.host, c.host);
  EXPECT_EQ(description.service, c.service);
}

// Fields that a form does not use are expected empty: a device has no host or service, an address
// no path. The brackets of an IPv6 host are stripped, so "[fe80::1:2]:65535" gives the host
// "fe80::1:2" and the service "65535". Ports 1 and 65535 are the two ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Forms, PortDescriptionTest,
    ::testing::Values(DescriptionCase{"/dev/ttyUSB0", PortKind::Device, "/dev/ttyUSB0", "", ""},
                      // A relative path is a path too, even with a colon in it.
                      DescriptionCase{"ports/a:b", PortKind::Device, "ports/a:b", "", ""},
                      DescriptionCase{"rfc2217://server.lab-2.example:7000", PortKind::Rfc2217, "",
                                      "server.lab-2.example", "7000"},
                      DescriptionCase{"socket://10.0.0.7:1", PortKind::RawTcp, "", "10.0.0.7", "1"},
                      DescriptionCase{"socket://[fe80::1:2]:65535", PortKind::RawTcp, "",
                                      "fe80::1:2", "65535"},
                      DescriptionCase{"rfc2217://[::ffff:127.0.0.1]:2000", PortKind::Rfc2217, "",
                                      "::ffff:127.0.0.1", "2000"}));

struct RefusalCase {
  Text text;
  Text reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.text; }

class PortRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PortRefusalTest, SaysWhyAnAddressCannotBeUsed) {
  const RefusalCase& c = GetParam();
  auto parsed = parsePortDescription(c.text);
  ASSERT_TRUE(std::holds_alternative<PortRefusal>(parsed));
  EXPECT_EQ(std::get<PortRefusal>(parsed).reason, c.reason);
}

const Text kHostForms = "the host must be a name, an IPv4 address or an IPv6 address in brackets";
const Text kPortRange = "the port must be a number from 1 to 65535";

INSTANTIATE_TEST_SUITE_P(
    Refusals, PortRefusalTest,
    ::testing::Values(
        RefusalCase{"", "no port named"},
        RefusalCase{"telnet://host:23", "unknown kind of address (rfc2217:// or socket://)"},
        RefusalCase{"RFC2217://host:23", "unknown kind of address (rfc2217:// or socket://)"},
        RefusalCase{"socket://host", "no port after the host (HOST:PORT)"},
        RefusalCase{"socket://host:", kPortRange}, RefusalCase{"socket://host:0", kPortRange},
        RefusalCase{"socket://host:65536", kPortRange},
        RefusalCase{"socket://host:http", kPortRange},
        RefusalCase{"rfc2217://host:2000/", "nothing may follow the port number"},
        RefusalCase{"rfc2217://host:2000?ign_set_control", "nothing may follow the port number"},
        RefusalCase{"socket://:2000", "no host before the port"},
        RefusalCase{"socket://user@host:2000", kHostForms},
        RefusalCase{"socket://a b:2000", kHostForms},
        RefusalCase{"socket://::1:2000", "no host before the port"},
        RefusalCase{"socket://[::1:2000", "an IPv6 address goes in brackets, as [::1]"},
        RefusalCase{"socket://[host]:2000", "an IPv6 address goes in brackets, as [::1]"},
        RefusalCase{"socket://[::1]2000", "no port after the host (HOST:PORT)"}));

}  // namespace
}  // namespace kovran
