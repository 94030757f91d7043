// SSDP: the M-SEARCH text, and the parse of answers as a table (header case,
// line ends, bounds, lies), with the truncation sweep.
#include "message/ssdp_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace natprobe {
namespace {

TEST(SsdpSearch, GoldenText) {
  char out[512];
  const std::size_t length =
      WriteSsdpSearch(SsdpTarget::InternetGatewayDevice1, 2, out, sizeof out);
  EXPECT_EQ(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 2\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "\r\n",
      std::string(out, length));
  EXPECT_EQ('\0', out[length]);

  ASSERT_NE(0u, WriteSsdpSearch(SsdpTarget::WanPppConnection1, 0, out, sizeof out));
  EXPECT_NE(nullptr,
            std::strstr(out, "MX: 1\r\nST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n"));
  ASSERT_NE(0u, WriteSsdpSearch(SsdpTarget::WanIpConnection1, 30, out, sizeof out));
  EXPECT_NE(nullptr, std::strstr(out, "MX: 5\r\n"));

  EXPECT_EQ(0u, WriteSsdpSearch(SsdpTarget::Unknown, 2, out, sizeof out));
  EXPECT_EQ(0u, WriteSsdpSearch(SsdpTarget::InternetGatewayDevice1, 2, out, length));
  EXPECT_EQ(length, WriteSsdpSearch(SsdpTarget::InternetGatewayDevice1, 2, out, length + 1));
}

TEST(SsdpSearch, TargetsByUrn) {
  for (SsdpTarget target : {SsdpTarget::InternetGatewayDevice1, SsdpTarget::InternetGatewayDevice2,
                            SsdpTarget::WanIpConnection1, SsdpTarget::WanIpConnection2,
                            SsdpTarget::WanPppConnection1}) {
    EXPECT_EQ(target, SsdpTargetOf(SsdpTargetUrn(target)));
  }
  EXPECT_EQ(SsdpTarget::WanIpConnection1,
            SsdpTargetOf("URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1"));
  EXPECT_EQ(SsdpTarget::Unknown, SsdpTargetOf("urn:schemas-upnp-org:service:WANIPConnection:3"));
  EXPECT_EQ(SsdpTarget::Unknown, SsdpTargetOf("upnp:rootdevice"));
}

const std::string MiniUpnpdAnswer =
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=120\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "USN: uuid:12345678-0000-0000-0000-000000000000::urn:schemas-upnp-org:device:"
    "InternetGatewayDevice:1\r\n"
    "EXT:\r\n"
    "SERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.1\r\n"
    "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n"
    "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
    "BOOTID.UPNP.ORG: 1\r\n"
    "\r\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SsdpResponse, DecodeTable) {
  struct Case {
    const char* name;
    std::string answer;
    SsdpDecodeResult result;
    const char* location = "http://192.168.1.1:5000/rootDesc.xml";
  };
  std::string bareLf = MiniUpnpdAnswer;
  for (std::size_t at; (at = bareLf.find("\r\n")) != std::string::npos;) bareLf.erase(at, 1);
  const Case cases[] = {
      {"miniupnpd's answer", MiniUpnpdAnswer, SsdpDecodeResult::Accepted},
      {"lower-case names, spaces around values",
       Replace(Replace(MiniUpnpdAnswer, "LOCATION: ", "location :   "), "\r\nST:", "\r\nst:"),
       SsdpDecodeResult::Accepted},
      {"bare LF line ends", bareLf, SsdpDecodeResult::Accepted},
      {"HTTP/1.0 and no reason phrase", Replace(MiniUpnpdAnswer, "HTTP/1.1 200 OK", "HTTP/1.0 200"),
       SsdpDecodeResult::Accepted},
      {"a body after the head is ignored", MiniUpnpdAnswer + "LOCATION: http://10.0.0.1/\r\n",
       SsdpDecodeResult::Accepted},
      {"a NOTIFY", Replace(MiniUpnpdAnswer, "HTTP/1.1 200 OK", "NOTIFY * HTTP/1.1"),
       SsdpDecodeResult::NotResponse},
      {"another client's M-SEARCH", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n",
       SsdpDecodeResult::NotResponse},
      {"status 404", Replace(MiniUpnpdAnswer, "200 OK", "404 Not Found"),
       SsdpDecodeResult::NotResponse},
      {"status 2000", Replace(MiniUpnpdAnswer, "200 OK", "2000"), SsdpDecodeResult::NotResponse},
      {"empty", "", SsdpDecodeResult::NotResponse},
      {"no LOCATION", Replace(MiniUpnpdAnswer, "LOCATION", "X-LOCATION"),
       SsdpDecodeResult::MissingHeader},
      {"empty LOCATION", Replace(MiniUpnpdAnswer, "http://192.168.1.1:5000/rootDesc.xml", ""),
       SsdpDecodeResult::MissingHeader},
      {"no USN", Replace(MiniUpnpdAnswer, "USN:", "XSN:"), SsdpDecodeResult::MissingHeader},
      {"LOCATION of 300 bytes", Replace(MiniUpnpdAnswer, "rootDesc.xml", std::string(300, 'a')),
       SsdpDecodeResult::TooLong},
      {"over 4 KiB", Replace(MiniUpnpdAnswer, "EXT:", "X: " + std::string(4096, 'x')),
       SsdpDecodeResult::TooLong},
      {"two LOCATIONs", Replace(MiniUpnpdAnswer, "EXT:", "Location: http://10.0.0.1/d.xml"),
       SsdpDecodeResult::Malformed},
      {"a line without a colon", Replace(MiniUpnpdAnswer, "EXT:", "EXT"),
       SsdpDecodeResult::Malformed},
      {"no empty line at the end", MiniUpnpdAnswer.substr(0, MiniUpnpdAnswer.size() - 2),
       SsdpDecodeResult::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exact(c.answer);
    SsdpResponse response;
    ASSERT_EQ(c.result, ParseSsdpResponse(exact.data(), exact.size(), response));
    if (c.result != SsdpDecodeResult::Accepted) continue;
    EXPECT_EQ(c.location, response.location.View());
    EXPECT_EQ("urn:schemas-upnp-org:device:InternetGatewayDevice:1", response.searchTarget.View());
    EXPECT_EQ(SsdpTarget::InternetGatewayDevice1, response.target);
    EXPECT_EQ(0u, response.uniqueServiceName.View().find("uuid:12345678-"));
    EXPECT_EQ("Debian/12 UPnP/1.1 MiniUPnPd/2.3.1", response.server.View());
  }
}

// A datagram cut anywhere (a receive buffer too small) is never accepted: its
// last value could be cut with it.
TEST(SsdpResponse, TruncatedAnswerIsNeverAccepted) {
  for (std::size_t n = 0; n < MiniUpnpdAnswer.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string exact = MiniUpnpdAnswer.substr(0, n);
    SsdpResponse response;
    EXPECT_NE(SsdpDecodeResult::Accepted, ParseSsdpResponse(exact.data(), exact.size(), response));
  }
}

}  // namespace
}  // namespace natprobe
