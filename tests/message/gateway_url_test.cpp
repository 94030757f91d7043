// The URLs of a UPnP gateway: reference resolution as RFC 3986 defines it, and
// the check that refuses every URL a lying LAN device could use to send us
// elsewhere (another host, another scheme, user information, a name).
#include "message/gateway_url.h"

#include <gtest/gtest.h>

#include <string>

namespace natprobe {
namespace {

TEST(GatewayUrl, ResolveTable) {
  struct Case {
    const char* base;
    const char* reference;
    const char* resolved;  // null: refused
  };
  const std::string longReference(300, 'a');
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/rootDesc.xml", "ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/a/b/desc.xml", "ctl", "http://192.168.1.1:5000/a/b/ctl"},
      {"http://192.168.1.1:5000/a/b/desc.xml", "../c", "http://192.168.1.1:5000/a/c"},
      {"http://192.168.1.1:5000/a/b/desc.xml", "./x/./y", "http://192.168.1.1:5000/a/b/x/y"},
      {"http://192.168.1.1:5000/a/b/desc.xml", "../../../../x", "http://192.168.1.1:5000/x"},
      {"http://192.168.1.1:5000/a/b/desc.xml", "/p/../q", "http://192.168.1.1:5000/q"},
      {"http://192.168.1.1:5000/a/desc.xml", "?q=1", "http://192.168.1.1:5000/a/desc.xml?q=1"},
      {"http://192.168.1.1:5000/a/desc.xml?x", "", "http://192.168.1.1:5000/a/desc.xml?x"},
      {"http://192.168.1.1:5000/a/desc.xml", "#f", "http://192.168.1.1:5000/a/desc.xml"},
      {"http://192.168.1.1:5000", "ctl", "http://192.168.1.1:5000/ctl"},
      {"http://192.168.1.1:5000/", "c?a=b#frag", "http://192.168.1.1:5000/c?a=b"},
      // Absolute and network-path references replace the host: the check's job.
      {"http://192.168.1.1:5000/d.xml", "http://10.0.0.1/evil", "http://10.0.0.1/evil"},
      {"http://192.168.1.1:5000/d.xml", "//10.0.0.1:80/x", "http://10.0.0.1:80/x"},
      {"http://192.168.1.1:5000/d.xml", "HTTPS://192.168.1.1/x", "HTTPS://192.168.1.1/x"},
      {"http://192.168.1.1:5000/d.xml", "http:ctl", nullptr},  // a scheme and no host
      {"/rootDesc.xml", "ctl", nullptr},                       // no absolute base
      {"http://192.168.1.1/", longReference.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    UrlText out;
    const bool resolved = ResolveUrlReference(c.base, c.reference, out);
    ASSERT_EQ(c.resolved != nullptr, resolved);
    if (resolved) {
      EXPECT_EQ(c.resolved, out.View());
    }
  }
}

TEST(GatewayUrl, CheckTable) {
  const IpAddress gateway4 = MakeIpv4Address(0xC0A80101);  // 192.168.1.1
  const IpAddress gateway6 =
      IpAddress{IpFamily::V6, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};  // fe80::1
  struct Case {
    const char* url;
    const IpAddress& gateway;
    GatewayUrlCheck check;
    std::uint16_t port = 0;
    const char* target = "";
  };
  const std::string tooLong = "http://192.168.1.1/" + std::string(240, 'a');
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", gateway4, GatewayUrlCheck::Accepted, 5000,
       "/rootDesc.xml"},
      {"HTTP://192.168.1.1/ctl?x=1#frag", gateway4, GatewayUrlCheck::Accepted, 80, "/ctl?x=1"},
      {"http://192.168.1.1", gateway4, GatewayUrlCheck::Accepted, 80, "/"},
      {"http://192.168.1.1:/a", gateway4, GatewayUrlCheck::Accepted, 80, "/a"},
      {"http://192.168.1.1?q", gateway4, GatewayUrlCheck::Accepted, 80, "/?q"},
      {"http://[fe80::1]:5000/ctl", gateway6, GatewayUrlCheck::Accepted, 5000, "/ctl"},
      {"https://192.168.1.1/", gateway4, GatewayUrlCheck::NotHttp},
      {"file:///etc/passwd", gateway4, GatewayUrlCheck::NotHttp},
      {"ftp://192.168.1.1/", gateway4, GatewayUrlCheck::NotHttp},
      {"http://admin@192.168.1.1/", gateway4, GatewayUrlCheck::UserInfo},
      {"http://192.168.1.1:80@10.0.0.1/", gateway4, GatewayUrlCheck::UserInfo},
      {"http://192.168.1.2/", gateway4, GatewayUrlCheck::NotGateway},
      {"http://10.0.0.1:5000/ctl", gateway4, GatewayUrlCheck::NotGateway},
      {"http://[fe80::1]/", gateway4, GatewayUrlCheck::NotGateway},
      {"http://192.168.1.1/", gateway6, GatewayUrlCheck::NotGateway},
      {"http://router.lan/", gateway4, GatewayUrlCheck::HostName},
      {"http://0xc0.168.1.1/", gateway4, GatewayUrlCheck::HostName},
      {"http://192.168.1.01/", gateway4, GatewayUrlCheck::HostName},
      {"http://3232235777/", gateway4, GatewayUrlCheck::HostName},
      {"http://192.168.1.1./", gateway4, GatewayUrlCheck::HostName},
      {"http://192.168.1.1:65536/", gateway4, GatewayUrlCheck::BadPort},
      {"http://192.168.1.1:0/", gateway4, GatewayUrlCheck::BadPort},
      {"http://192.168.1.1:80a/", gateway4, GatewayUrlCheck::BadPort},
      {"http://192.168.1.1:-1/", gateway4, GatewayUrlCheck::BadPort},
      {"http://[fe80::1%25eth0]/", gateway6, GatewayUrlCheck::Malformed},
      {"http://[192.168.1.1]/", gateway4, GatewayUrlCheck::Malformed},
      {"http://[fe80::1/", gateway6, GatewayUrlCheck::Malformed},
      {"http://[fe80::1]x/", gateway6, GatewayUrlCheck::Malformed},
      {"http://192.168.1.1 /", gateway4, GatewayUrlCheck::Malformed},
      {"http:\\\\192.168.1.1\\ctl", gateway4, GatewayUrlCheck::Malformed},
      {"http:/192.168.1.1/", gateway4, GatewayUrlCheck::Malformed},
      {"//192.168.1.1/", gateway4, GatewayUrlCheck::Malformed},
      {"http:///ctl", gateway4, GatewayUrlCheck::Malformed},
      {"http://192.168.1.1/\x7f", gateway4, GatewayUrlCheck::Malformed},
      {"", gateway4, GatewayUrlCheck::Malformed},
      {tooLong.c_str(), gateway4, GatewayUrlCheck::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GatewayUrl out{};
    out.endpoint.port = 1;
    ASSERT_EQ(c.check, CheckGatewayUrl(c.url, c.gateway, out));
    if (c.check != GatewayUrlCheck::Accepted) {
      EXPECT_EQ(1, out.endpoint.port);  // untouched
      continue;
    }
    EXPECT_EQ(c.gateway, out.endpoint.address);
    EXPECT_EQ(c.port, out.endpoint.port);
    EXPECT_EQ(c.target, out.target.View());
  }
}

// What the description step does: a controlURL resolved against LOCATION,
// then checked. A device that names another host is refused however it spells it.
TEST(GatewayUrl, ResolvedControlUrlsThatLeaveTheGatewayAreRefused) {
  const IpAddress gateway = MakeIpv4Address(0xC0A80101);
  const char* location = "http://192.168.1.1:5000/rootDesc.xml";
  const char* refused[] = {"http://192.168.1.99/ctl", "//192.168.1.99/ctl",
                           "http://evil.example/ctl", "http://u:p@192.168.1.1:5000/ctl",
                           "https://192.168.1.1:5000/ctl"};
  for (const char* reference : refused) {
    SCOPED_TRACE(reference);
    UrlText resolved;
    ASSERT_TRUE(ResolveUrlReference(location, reference, resolved));
    GatewayUrl out{};
    EXPECT_NE(GatewayUrlCheck::Accepted, CheckGatewayUrl(resolved.View(), gateway, out));
  }
  UrlText resolved;
  ASSERT_TRUE(ResolveUrlReference(location, "../../ctl/IPConn", resolved));
  GatewayUrl out{};
  ASSERT_EQ(GatewayUrlCheck::Accepted, CheckGatewayUrl(resolved.View(), gateway, out));
  EXPECT_EQ("/ctl/IPConn", out.target.View());
  EXPECT_EQ(5000, out.endpoint.port);
}

}  // namespace
}  // namespace natprobe
