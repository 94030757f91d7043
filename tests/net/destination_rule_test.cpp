// The one rule on where a server's answers may send this client: a table of
// the addresses a lying server names, and of the pairs real servers use.
#include "net/destination_rule.h"

#include <gtest/gtest.h>

#include "net/ip_text.h"

namespace natprobe {
namespace {

IpEndpoint Endpoint(const char* address, std::uint16_t port) {
  IpEndpoint endpoint{};
  EXPECT_TRUE(ParseIpLiteral(address, endpoint.address)) << address;
  endpoint.port = port;
  return endpoint;
}

struct DestinationCase {
  const char* name;
  const char* server;
  std::uint16_t serverPort;
  const char* candidate;
  std::uint16_t candidatePort;
  bool allowed;
};

const DestinationCase DestinationCases[] = {
    // What the servers this client is used with name.
    {"the reflector's loopback pair", "127.0.0.1", 3478, "127.0.0.2", 3479, true},
    {"the lab's global pair", "198.51.100.10", 3478, "198.51.100.11", 3479, true},
    {"a lab client's public endpoint", "198.51.100.10", 3478, "203.0.113.2", 40000, true},
    {"a private pair", "192.168.1.10", 3478, "192.168.1.11", 3479, true},
    {"private beside link-local", "10.0.0.1", 3478, "169.254.3.4", 3479, true},
    {"the other address on the server's own low port", "198.51.100.10", 478, "198.51.100.11", 478,
     true},
    {"an IPv6 global pair", "2001:db8:ff::10", 3478, "2001:db8:ff::11", 3479, true},
    {"an IPv6 loopback pair", "::1", 3478, "::1", 3479, true},
    {"an IPv6 unique-local pair", "fd00::1", 3478, "fdef::2", 3479, true},
    // What a lying server names instead.
    {"the host's DNS stub", "127.0.0.1", 3478, "127.0.0.53", 53, false},
    {"a loopback server naming a global third party", "127.0.0.1", 3478, "198.51.100.99", 3479,
     false},
    {"a global server naming loopback", "198.51.100.10", 3478, "127.0.0.1", 3479, false},
    {"a global server naming a private host", "198.51.100.10", 3478, "192.168.1.1", 3479, false},
    {"a private server naming a global host", "192.168.1.10", 3478, "198.51.100.10", 3479, false},
    {"multicast DNS", "198.51.100.10", 3478, "224.0.0.251", 5353, false},
    {"multicast from a local server", "192.168.1.10", 3478, "239.1.2.3", 5000, false},
    {"the unspecified address", "198.51.100.10", 3478, "0.0.0.0", 9, false},
    {"0/8", "198.51.100.10", 3478, "0.1.2.3", 3479, false},
    {"the limited broadcast", "192.168.1.10", 3478, "255.255.255.255", 3479, false},
    {"a reserved address", "198.51.100.10", 3478, "240.0.0.1", 3479, false},
    {"a low port that is not the server's", "198.51.100.10", 3478, "198.51.100.11", 53, false},
    {"port 0", "198.51.100.10", 3478, "198.51.100.11", 0, false},
    {"port 1023", "198.51.100.10", 3478, "198.51.100.11", 1023, false},
    {"IPv6 for an IPv4 server", "198.51.100.10", 3478, "2001:db8::1", 3479, false},
    {"IPv4 for an IPv6 server", "2001:db8::1", 3478, "198.51.100.10", 3479, false},
    {"IPv6 multicast", "2001:db8::1", 3478, "ff02::fb", 5353, false},
    {"IPv6 unspecified", "2001:db8::1", 3478, "::", 3479, false},
    {"IPv6 loopback from a global server", "2001:db8::1", 3478, "::1", 3479, false},
    {"IPv4-mapped IPv6", "2001:db8::1", 3478, "::ffff:127.0.0.1", 3479, false},
    {"IPv6 link-local from a global server", "2001:db8::1", 3478, "fe80::1", 3479, false},
};

TEST(DestinationRule, AllowsOnlyAPlausibleSecondAddress) {
  for (const DestinationCase& c : DestinationCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allowed, MaySendOnServersWord(Endpoint(c.server, c.serverPort),
                                              Endpoint(c.candidate, c.candidatePort)));
  }
}

TEST(DestinationRule, TheClassicFormAppliesTheSameRule) {
  for (const DestinationCase& c : DestinationCases) {
    const IpEndpoint server = Endpoint(c.server, c.serverPort);
    const IpEndpoint candidate = Endpoint(c.candidate, c.candidatePort);
    EndpointAddress server4{};
    EndpointAddress candidate4{};
    if (!ToEndpointAddress(server, server4) || !ToEndpointAddress(candidate, candidate4)) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allowed, MaySendOnServersWord(server4, candidate4));
  }
}

}  // namespace
}  // namespace natprobe
