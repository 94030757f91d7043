// The SOAP step: the requests as golden texts, the answers of each action and
// UPnP errors as a table, and the split of an HTTP answer into status and body.
#include "message/igd_soap.h"

#include <gtest/gtest.h>

#include <string>

namespace natprobe {
namespace {

IgdRequest AddRequest() {
  IgdRequest request{};
  request.action = IgdAction::AddPortMapping;
  request.service = SsdpTarget::WanIpConnection1;
  IgdPortMapping& m = request.mapping;
  m.externalPort = 40000;
  m.tcp = false;
  m.internalPort = 5000;
  m.internalClient = MakeIpv4Address(0xC0A80114);  // 192.168.1.20
  m.enabled = true;
  m.description.Assign("natprobe <check> & 'test'");
  m.leaseSeconds = 120;
  return request;
}

std::string Body(const IgdRequest& request) {
  char out[2048];
  const std::size_t length = WriteIgdSoapBody(request, out, sizeof out);
  return std::string(out, length);
}

TEST(IgdSoapRequest, GoldenBodies) {
  const std::string envelopeStart =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n";
  const std::string envelopeEnd = "</s:Body>\r\n</s:Envelope>\r\n";
  EXPECT_EQ(envelopeStart +
                "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                "<NewRemoteHost></NewRemoteHost>\r\n"
                "<NewExternalPort>40000</NewExternalPort>\r\n"
                "<NewProtocol>UDP</NewProtocol>\r\n"
                "<NewInternalPort>5000</NewInternalPort>\r\n"
                "<NewInternalClient>192.168.1.20</NewInternalClient>\r\n"
                "<NewEnabled>1</NewEnabled>\r\n"
                "<NewPortMappingDescription>natprobe &lt;check&gt; &amp; &apos;test&apos;"
                "</NewPortMappingDescription>\r\n"
                "<NewLeaseDuration>120</NewLeaseDuration>\r\n"
                "</u:AddPortMapping>\r\n" +
                envelopeEnd,
            Body(AddRequest()));

  IgdRequest remove = AddRequest();
  remove.action = IgdAction::DeletePortMapping;
  remove.service = SsdpTarget::WanPppConnection1;
  remove.mapping.tcp = true;
  EXPECT_EQ(envelopeStart +
                "<u:DeletePortMapping "
                "xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">\r\n"
                "<NewRemoteHost></NewRemoteHost>\r\n"
                "<NewExternalPort>40000</NewExternalPort>\r\n"
                "<NewProtocol>TCP</NewProtocol>\r\n"
                "</u:DeletePortMapping>\r\n" +
                envelopeEnd,
            Body(remove));

  IgdRequest address{};
  address.action = IgdAction::GetExternalIPAddress;
  address.service = SsdpTarget::WanIpConnection2;
  EXPECT_EQ(envelopeStart +
                "<u:GetExternalIPAddress "
                "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">\r\n"
                "</u:GetExternalIPAddress>\r\n" +
                envelopeEnd,
            Body(address));

  IgdRequest entry = remove;
  entry.action = IgdAction::GetSpecificPortMappingEntry;
  entry.mapping.remoteHost = MakeIpv4Address(0xCB007107);
  EXPECT_NE(std::string::npos,
            Body(entry).find("<u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:"
                             "service:WANPPPConnection:1\">\r\n"
                             "<NewRemoteHost>203.0.113.7</NewRemoteHost>\r\n"));
}

TEST(IgdSoapRequest, RefusesWhatCannotBeWritten) {
  IgdRequest request = AddRequest();
  const std::string body = Body(request);
  char out[2048];
  EXPECT_EQ(0u, WriteIgdSoapBody(request, out, body.size()));  // no room for the zero
  EXPECT_EQ('\0', out[0]);
  request.service = SsdpTarget::InternetGatewayDevice1;  // a device, not a service
  EXPECT_EQ(0u, WriteIgdSoapBody(request, out, sizeof out));
}

TEST(IgdSoapRequest, HttpFraming) {
  const IpAddress gateway = MakeIpv4Address(0xC0A80101);
  GatewayUrl control{};
  ASSERT_EQ(GatewayUrlCheck::Accepted,
            CheckGatewayUrl("http://192.168.1.1:5000/ctl/IPConn", gateway, control));
  const IgdRequest request = AddRequest();
  const std::string body = Body(request);
  char out[4096];
  const std::size_t length = WriteIgdSoapRequest(request, control, out, sizeof out);
  EXPECT_EQ(
      "POST /ctl/IPConn HTTP/1.1\r\n"
      "HOST: 192.168.1.1:5000\r\n"
      "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
      "CONTENT-LENGTH: " +
          std::to_string(body.size()) +
          "\r\n"
          "SOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
          "Connection: close\r\n\r\n" +
          body,
      std::string(out, length));
  EXPECT_EQ(0u, WriteIgdSoapRequest(request, control, out, length));

  GatewayUrl description{};
  const IpAddress gateway6{IpFamily::V6, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  ASSERT_EQ(GatewayUrlCheck::Accepted,
            CheckGatewayUrl("http://[fe80::1]:5000/rootDesc.xml", gateway6, description));
  const std::size_t getLength = WriteHttpGet(description, out, sizeof out);
  EXPECT_EQ("GET /rootDesc.xml HTTP/1.1\r\nHOST: [fe80::1]:5000\r\nConnection: close\r\n\r\n",
            std::string(out, getLength));
}

std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

std::string Answer(const std::string& action, const std::string& arguments) {
  return Envelope("<u:" + action +
                  "Response xmlns:u=\"urn:schemas-upnp-org:service:"
                  "WANIPConnection:1\">" +
                  arguments + "</u:" + action + "Response>");
}

std::string Fault(const std::string& code, const std::string& description) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      code + "</errorCode><errorDescription>" + description +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

const std::string EntryArguments =
    "<NewInternalPort>5000</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
    "<NewEnabled>1</NewEnabled><NewPortMappingDescription>natprobe</NewPortMappingDescription>"
    "<NewLeaseDuration>120</NewLeaseDuration>";

TEST(IgdSoapResponse, DecodeTable) {
  struct Case {
    const char* name;
    std::string body;
    IgdAction action;
    IgdSoapResult result;
    std::uint32_t externalAddress = 0;  // host order; 0: none
    std::uint32_t errorCode = 0;
    const char* errorDescription = "";
  };
  const Case cases[] = {
      {"external address",
       Answer("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"),
       IgdAction::GetExternalIPAddress, IgdSoapResult::Accepted, 0xCB007107},
      {"no external address yet",
       Answer("GetExternalIPAddress", "<NewExternalIPAddress></NewExternalIPAddress>"),
       IgdAction::GetExternalIPAddress, IgdSoapResult::Accepted},
      {"no external address, empty tag", Answer("GetExternalIPAddress", "<NewExternalIPAddress/>"),
       IgdAction::GetExternalIPAddress, IgdSoapResult::Accepted},
      {"mapping added", Answer("AddPortMapping", ""), IgdAction::AddPortMapping,
       IgdSoapResult::Accepted},
      {"mapping deleted", Answer("DeletePortMapping", "\r\n"), IgdAction::DeletePortMapping,
       IgdSoapResult::Accepted},
      {"mapping added, the answer closed at once",
       Envelope("<u:AddPortMappingResponse xmlns:u=\"urn:x\"/>"), IgdAction::AddPortMapping,
       IgdSoapResult::Accepted},
      {"the address asked, the answer closed at once",
       Envelope("<u:GetExternalIPAddressResponse/>"), IgdAction::GetExternalIPAddress,
       IgdSoapResult::MissingArgument},
      {"unknown arguments are skipped", Answer("AddPortMapping", "<X-Vendor><a>1</a></X-Vendor>"),
       IgdAction::AddPortMapping, IgdSoapResult::Accepted},
      {"ConflictInMappingEntry", Fault("718", "ConflictInMappingEntry"), IgdAction::AddPortMapping,
       IgdSoapResult::UpnpError, 0, 718, "ConflictInMappingEntry"},
      {"a Fault without UPnPError",
       Envelope("<s:Fault><faultcode>s:Server</faultcode><faultstring>Busy</faultstring>"
                "</s:Fault>"),
       IgdAction::AddPortMapping, IgdSoapResult::UpnpError, 0, 0, "Busy"},
      {"an error code that is no number", Fault("7x8", "x"), IgdAction::AddPortMapping,
       IgdSoapResult::BadArgument},
      {"the answer to another action", Answer("AddPortMapping", ""), IgdAction::DeletePortMapping,
       IgdSoapResult::WrongAction},
      {"an address that is none",
       Answer("GetExternalIPAddress", "<NewExternalIPAddress>999.1.1.1</NewExternalIPAddress>"),
       IgdAction::GetExternalIPAddress, IgdSoapResult::BadArgument},
      {"the address missing", Answer("GetExternalIPAddress", ""), IgdAction::GetExternalIPAddress,
       IgdSoapResult::MissingArgument},
      {"the address twice",
       Answer("GetExternalIPAddress",
              "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
              "<NewExternalIPAddress>198.51.100.1</NewExternalIPAddress>"),
       IgdAction::GetExternalIPAddress, IgdSoapResult::Malformed},
      {"an entry without its lease",
       Answer("GetSpecificPortMappingEntry",
              EntryArguments.substr(0, EntryArguments.find("<NewLeaseDuration>"))),
       IgdAction::GetSpecificPortMappingEntry, IgdSoapResult::MissingArgument},
      {"an entry on port 70000",
       Answer("GetSpecificPortMappingEntry",
              "<NewInternalPort>70000</NewInternalPort>" +
                  EntryArguments.substr(EntryArguments.find("<NewInternalClient>"))),
       IgdAction::GetSpecificPortMappingEntry, IgdSoapResult::BadArgument},
      {"an entry enabled 'maybe'",
       Answer("GetSpecificPortMappingEntry",
              "<NewInternalPort>5000</NewInternalPort><NewEnabled>maybe</NewEnabled>"),
       IgdAction::GetSpecificPortMappingEntry, IgdSoapResult::BadArgument},
      {"no Body", "<s:Envelope xmlns:s=\"x\"></s:Envelope>", IgdAction::AddPortMapping,
       IgdSoapResult::Malformed},
      {"not XML", "<html><body>404</body></html>", IgdAction::AddPortMapping,
       IgdSoapResult::Malformed},
      {"cut short", Answer("AddPortMapping", "").substr(0, 150), IgdAction::AddPortMapping,
       IgdSoapResult::Malformed},
      {"an error description of 300 bytes", Fault("501", std::string(300, 'd')),
       IgdAction::AddPortMapping, IgdSoapResult::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IgdSoapResponse response;
    ASSERT_EQ(c.result, ParseIgdSoapResponse(c.body, c.action, response));
    if (c.result == IgdSoapResult::Accepted) {
      EXPECT_EQ(c.externalAddress, Ipv4HostOrder(response.externalAddress));
      EXPECT_EQ(c.externalAddress == 0, response.externalAddress.family == IpFamily::None);
    }
    if (c.result == IgdSoapResult::UpnpError) {
      EXPECT_EQ(c.errorCode, response.errorCode);
      EXPECT_EQ(c.errorDescription, response.errorDescription.View());
    }
  }
}

TEST(IgdSoapResponse, SpecificEntryInAnyOrder) {
  // The arguments in reverse order, with the boolean spelled out.
  const std::string reversed =
      "<NewLeaseDuration>120</NewLeaseDuration><NewPortMappingDescription>natprobe"
      "</NewPortMappingDescription><NewEnabled>true</NewEnabled><NewInternalClient>192.168.1.20"
      "</NewInternalClient><NewInternalPort>5000</NewInternalPort>";
  for (const std::string& arguments : {EntryArguments, reversed}) {
    IgdSoapResponse response;
    ASSERT_EQ(IgdSoapResult::Accepted,
              ParseIgdSoapResponse(Answer("GetSpecificPortMappingEntry", arguments),
                                   IgdAction::GetSpecificPortMappingEntry, response));
    EXPECT_EQ(5000, response.internalPort);
    EXPECT_EQ(MakeIpv4Address(0xC0A80114), response.internalClient);
    EXPECT_EQ(1, response.enabled);
    EXPECT_EQ("natprobe", response.description.View());
    EXPECT_EQ(120u, response.leaseSeconds);
  }
}

TEST(IgdSoapResponse, ErrorCodesInWords) {
  EXPECT_STREQ("ConflictInMappingEntry: the external port is mapped to another client",
               UpnpErrorText(718));
  for (std::uint32_t code : {401u, 402u, 501u, 606u, 714u, 716u, 718u, 724u, 725u, 728u}) {
    EXPECT_STRNE("unknown error code", UpnpErrorText(code)) << code;
  }
  EXPECT_STREQ("unknown error code", UpnpErrorText(799));
}

TEST(HttpResponse, SplitTable) {
  struct Case {
    const char* name;
    std::string received;
    bool closed;
    HttpResponseSplit result;
    std::uint32_t status = 0;
    const char* body = "";
  };
  const Case cases[] = {
      {"with Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       HttpResponseSplit::Complete, 200, "hello"},
      {"bytes past Content-Length are not the body",
       "HTTP/1.1 500 Internal Server Error\r\nCONTENT-LENGTH: 2\r\n\r\nhello", false,
       HttpResponseSplit::Complete, 500, "he"},
      {"body still short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false,
       HttpResponseSplit::Incomplete},
      {"body short at the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true,
       HttpResponseSplit::Malformed},
      {"head still short", "HTTP/1.1 200 OK\r\nContent-Le", false, HttpResponseSplit::Incomplete},
      {"to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", true,
       HttpResponseSplit::Complete, 200, "hello"},
      {"to the close, not yet closed", "HTTP/1.0 200 OK\r\n\r\nhel", false,
       HttpResponseSplit::Incomplete},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, HttpResponseSplit::Complete,
       200, "ok"},
      {"chunked: the body as received",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       HttpResponseSplit::Chunked, 200, "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", false,
       HttpResponseSplit::Malformed},
      {"another transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true,
       HttpResponseSplit::Malformed},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false,
       HttpResponseSplit::Malformed},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       HttpResponseSplit::Malformed},
      {"no status line", "<html></html>\r\n\r\n", true, HttpResponseSplit::Malformed},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", true, HttpResponseSplit::Malformed},
      {"no minor version", "HTTP/1.x 200 OK\r\n\r\n", true, HttpResponseSplit::Malformed},
      {"a body over 64 KiB", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false,
       HttpResponseSplit::TooLong},
      {"a head over 8 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'), false,
       HttpResponseSplit::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t status = 0;
    std::string_view body;
    ASSERT_EQ(c.result, SplitHttpResponse(c.received, c.closed, status, body));
    if (c.result != HttpResponseSplit::Complete && c.result != HttpResponseSplit::Chunked) {
      continue;
    }
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.body, body);
  }
}

TEST(HttpResponse, ChunkedBodyTable) {
  struct Case {
    const char* name;
    std::string body;
    ChunkedBody result;
    const char* content = "";
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedBody::Complete, "hello"},
      {"two chunks, an extension, a trailer",
       "3;name=value\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n", ChunkedBody::Complete,
       "hello"},
      {"upper-case hex, bare LF", "A\n0123456789\n0\n\n", ChunkedBody::Complete, "0123456789"},
      {"nothing but the last chunk", "0\r\n\r\n", ChunkedBody::Complete},
      {"cut in a chunk", "5\r\nhel", ChunkedBody::Incomplete},
      {"cut in a size line", "5", ChunkedBody::Incomplete},
      {"no empty line after the last chunk", "5\r\nhello\r\n0\r\n", ChunkedBody::Incomplete},
      {"a size that is no hex number", "g\r\nx\r\n0\r\n\r\n", ChunkedBody::Malformed},
      {"an empty size line", "\r\nx\r\n0\r\n\r\n", ChunkedBody::Malformed},
      {"nine hex digits", "000000005\r\nhello\r\n0\r\n\r\n", ChunkedBody::Malformed},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", ChunkedBody::Malformed},
      {"a size line without end", std::string(2000, 'a'), ChunkedBody::Malformed},
      {"content over 64 KiB", "10001\r\n", ChunkedBody::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.body;
    std::size_t decoded = 99;
    ASSERT_EQ(c.result, DecodeChunkedBody(bytes.data(), bytes.size(), decoded));
    if (c.result == ChunkedBody::Complete) {
      EXPECT_EQ(c.content, bytes.substr(0, decoded));
    } else {
      EXPECT_EQ(c.body, bytes);  // untouched, to be called again with more
    }
  }
}

}  // namespace
}  // namespace natprobe
