// The device description: the connection services' control URLs found and
// resolved in documents shaped like real gateways' (miniupnpd's, a UDA 1.0
// one with URLBase, one with both WAN services), and the documents the
// bounded scanner refuses.
#include "message/igd_description.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "message/xml_scan.h"

namespace natprobe {
namespace {

std::string Service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:x" +
         "</serviceId><controlURL>" + control + "</controlURL><eventSubURL>/evt</eventSubURL>" +
         "<SCPDURL>/scpd.xml</SCPDURL></service>";
}

const std::string WanIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string WanIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string WanPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The nesting of an IGD: root device, WANDevice, WANConnectionDevice.
std::string Description(const std::string& connectionServices, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>1</minor></specVersion>" +
         urlBase +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>router &amp; co</friendlyName>"
         "<serviceList>" +
         Service("urn:schemas-microsoft-com:service:OSInfo:1", "/ctl/OSInfo") +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
         Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList>" +
         connectionServices +
         "</serviceList></device></deviceList></device></deviceList>"
         "<presentationURL>http://192.168.1.1/</presentationURL></device></root>\r\n";
}

const char* Location = "http://192.168.1.1:5000/rootDesc.xml";

TEST(IgdDescription, FindsAndResolvesTheControlUrl) {
  struct Case {
    const char* name;
    std::string xml;
    SsdpTarget preferred;
    const char* controlUrl;
    std::size_t services;
  };
  const Case cases[] = {
      {"miniupnpd's layout", Description(Service(WanIp1, "/ctl/IPConn")),
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:5000/ctl/IPConn", 1},
      {"a relative controlURL", Description(Service(WanIp1, "upnp/control/WANIPConn1")),
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:5000/upnp/control/WANIPConn1", 1},
      {"URLBase of UDA 1.0",
       Description(Service(WanIp1, "ctl"), "<URLBase>http://192.168.1.1:49152/</URLBase>"),
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:49152/ctl", 1},
      {"PPP first, IP preferred",
       Description(Service(WanPpp1, "/ctl/PPPConn") + Service(WanIp1, "/ctl/IPConn")),
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:5000/ctl/IPConn", 2},
      {"PPP only", Description(Service(WanPpp1, "/ctl/PPPConn")), SsdpTarget::WanPppConnection1,
       "http://192.168.1.1:5000/ctl/PPPConn", 1},
      {"version 2 preferred over 1",
       Description(Service(WanIp1, "/ctl/IP1") + Service(WanIp2, "/ctl/IP2")),
       SsdpTarget::WanIpConnection2, "http://192.168.1.1:5000/ctl/IP2", 2},
      {"an entity, a comment, spaces and CDATA in the text",
       Description(Service(WanIp1, "\n  /ctl/<!-- x -->IP<![CDATA[Conn]]>?a=1&amp;b=2  ")),
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:5000/ctl/IPConn?a=1&b=2", 1},
      {"prefixed tag names",
       "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:service><d:serviceType>" + WanIp1 +
           "</d:serviceType><d:controlURL>/c</d:controlURL></d:service></d:root>",
       SsdpTarget::WanIpConnection1, "http://192.168.1.1:5000/c", 1},
      {"more services than kept",
       Description(Service(WanPpp1, "/1") + Service(WanPpp1, "/2") + Service(WanPpp1, "/3") +
                   Service(WanPpp1, "/4") + Service(WanIp1, "/5")),
       SsdpTarget::WanPppConnection1, "http://192.168.1.1:5000/1", MaxIgdServices},
      // The redirection is resolved here and refused by CheckGatewayUrl.
      {"an absolute controlURL elsewhere", Description(Service(WanIp1, "http://10.0.0.1/ctl")),
       SsdpTarget::WanIpConnection1, "http://10.0.0.1/ctl", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IgdDescription description;
    ASSERT_EQ(IgdDescriptionResult::Accepted, ParseIgdDescription(c.xml, Location, description));
    EXPECT_EQ(c.services, description.serviceCount);
    const IgdService* service = PreferredIgdService(description);
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(c.preferred, service->type);
    EXPECT_EQ(c.controlUrl, service->controlUrl.View());
  }
}

TEST(IgdDescription, RefusalTable) {
  std::string deep = "<root>";
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  deep += "</root>";
  const std::string full = Description(Service(WanIp1, "/ctl/IPConn"));
  struct Case {
    const char* name;
    std::string xml;
    IgdDescriptionResult result;
  };
  const Case cases[] = {
      {"no connection service",
       Description(Service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F")),
       IgdDescriptionResult::NoService},
      {"a connection service without controlURL",
       Description("<service><serviceType>" + WanIp1 + "</serviceType></service>"),
       IgdDescriptionResult::NoService},
      {"a document type declaration", "<!DOCTYPE root [<!ENTITY x \"y\">]>" + full,
       IgdDescriptionResult::Malformed},
      {"cut short", full.substr(0, full.size() / 2), IgdDescriptionResult::Malformed},
      {"an unknown entity", Description(Service(WanIp1, "/ctl&x;")),
       IgdDescriptionResult::Malformed},
      {"an element inside controlURL", Description(Service(WanIp1, "<b>/ctl</b>")),
       IgdDescriptionResult::Malformed},
      {"a service inside a service",
       Description("<service>" + Service(WanIp1, "/c") + "</service>"),
       IgdDescriptionResult::Malformed},
      {"nesting deeper than the scanner keeps", deep, IgdDescriptionResult::Malformed},
      {"text outside the root", full + "junk", IgdDescriptionResult::Malformed},
      {"a controlURL of 300 bytes", Description(Service(WanIp1, "/" + std::string(300, 'c'))),
       IgdDescriptionResult::TooLong},
      {"a document over 64 KiB", Description(Service(WanIp1, "/c") + std::string(70000, ' ')),
       IgdDescriptionResult::TooLong},
      {"a controlURL that does not resolve", Description(Service(WanIp1, "http:ctl")),
       IgdDescriptionResult::BadUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IgdDescription description;
    EXPECT_EQ(c.result, ParseIgdDescription(c.xml, Location, description));
  }
}

// Cut anywhere, the document is refused (the root must close): a half-read
// controlURL is never taken.
TEST(IgdDescription, TruncatedDocumentIsNeverAccepted) {
  const std::string full = Description(Service(WanIp1, "/ctl/IPConn"));
  const std::size_t end = full.rfind("</root>") + 7;
  for (std::size_t n = 0; n < end; ++n) {
    const std::string exact = full.substr(0, n);
    IgdDescription description;
    EXPECT_NE(IgdDescriptionResult::Accepted, ParseIgdDescription(exact, Location, description))
        << n;
  }
}

TEST(XmlScanner, Tokens) {
  XmlScanner scanner("<?xml version=\"1.0\"?><a x='>' y=\"/\"><b/>t&amp;<c:d></c:d></a>");
  const XmlTokenKind kinds[] = {
      XmlTokenKind::StartTag, XmlTokenKind::EmptyTag, XmlTokenKind::Text, XmlTokenKind::StartTag,
      XmlTokenKind::EndTag,   XmlTokenKind::EndTag,   XmlTokenKind::End,  XmlTokenKind::End};
  const char* names[] = {"a", "b", "", "d", "d", "a", "", ""};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(i);
    const XmlToken token = scanner.Next();
    EXPECT_EQ(kinds[i], token.kind);
    EXPECT_EQ(names[i], token.name);
  }
  for (const char* bad : {"<a>", "</a>", "<a><", "<a b='x>", "<>", "<a></a></a>", "<!-- x"}) {
    SCOPED_TRACE(bad);
    XmlScanner s(bad);
    XmlToken token{};
    for (int i = 0; i < 8 && token.kind != XmlTokenKind::Error && token.kind != XmlTokenKind::End;
         ++i) {
      token = s.Next();
    }
    EXPECT_EQ(XmlTokenKind::Error, token.kind);
  }
}

TEST(XmlScanner, Entities) {
  struct Case {
    const char* raw;
    const char* decoded;  // null: refused
  };
  const Case cases[] = {
      {"a&lt;b&gt;c&amp;d&quot;e&apos;", "a<b>c&d\"e'"},
      {"&#65;&#x42;", "AB"},
      {"&#X43;", nullptr},  // XML's hexadecimal form has a lower-case x
      {"&#x80;", nullptr},
      {"&#0;", nullptr},
      {"&nbsp;", nullptr},
      {"&amp", nullptr},
      {"&#;", nullptr},
      {"&#x;", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    FixedText<32> out;
    out.Clear();
    const bool decoded = AppendXmlText(c.raw, out);
    ASSERT_EQ(c.decoded != nullptr, decoded);
    if (decoded) {
      EXPECT_EQ(c.decoded, out.View());
    }
  }
}

}  // namespace
}  // namespace natprobe
