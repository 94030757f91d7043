// The UPnP IGD client against a scripted device on loopback: a UDP socket
// that answers M-SEARCH by unicast and an HTTP server for the description and
// the SOAP actions, each reply chosen by the test and every request recorded.
// Success end to end, the gateway's error codes and the two retries, lying
// URLs and senders, oversize, malformed and slow answers, silence, and the
// deletion after a stopped Map().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check/port_mapping.h"
#include "message/ssdp_codec.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// Runs UpnpClient's Map() and Delete() against a device in the same process and compares the
// reported outcome with the requests that device recorded. AskFor() points the client at the
// device's UDP endpoint, the SSDP script's answer leads it to the HTTP port, and each accepted
// connection gets its own thread that reads one request, records it and sends what the HTTP script
// returns. A request is recorded before its reply is made, so a client that has an answer can
// count on the request being in Requests(). Tests pass the same outcome to Map() and then to
// Delete(), which works from what Map() did.
const IpAddress Loopback = MakeIpv4Address(0x7F000001);
const IpAddress OtherLoopback = MakeIpv4Address(0x7F000002);

// What the device does with one HTTP request.
struct Reply {
  std::string bytes;     // sent as soon as the request is whole
  bool close = false;    // close after sending; otherwise hold until the client closes
  bool trickle = false;  // one byte every 20 ms (a slow-loris device)
};

using HttpScript = std::function<Reply(const std::string& request)>;
// The datagram to answer a search with ("" for none); port is the HTTP port.
using SsdpScript = std::function<std::string(const std::string& search, std::uint16_t port)>;

// The headers argument goes in as it is, so each line in it must end with CRLF or it would run
// into Content-Length. The length is taken from the body, so an empty body is announced as 0 and
// the answer is whole at the blank line.
std::string HttpMessage(const std::string& status, const std::string& body,
                        const std::string& headers = "Content-Type: text/xml\r\n") {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The service sits three devices deep, so a client has to descend the nested deviceLists to find
// it. controlUrl and service are inserted without XML escaping, which lets a test pass a path, a
// full URL or another service type. The friendlyName comes back in outcome.detail, so changing it
// breaks the tests that look for 'Scripted IGD'.
std::string Description(
    const std::string& controlUrl,
    const std::string& service = "urn:schemas-upnp-org:service:WANIPConnection:1") {
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Scripted IGD</friendlyName><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service><serviceType>" +
         service +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>" +
         controlUrl +
         "</controlURL><eventSubURL>/evt</eventSubURL>"
         "<SCPDURL>/scpd.xml</SCPDURL></service></serviceList>"
         "</device></deviceList></device></deviceList></device></root>\r\n";
}

std::string SoapEnvelope(const std::string& inside) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inside + "</s:Body></s:Envelope>\r\n";
}

// The arguments are ready-made XML elements, placed inside the element named after the action plus
// "Response". close and trickle keep their defaults, so the connection stays open after the answer
// and the client has to find the end by Content-Length.
Reply SoapSuccess(const std::string& action, const std::string& arguments = "") {
  return {HttpMessage("200 OK", SoapEnvelope("<u:" + action +
                                             "Response xmlns:u=\"urn:schemas-upnp-org:service:"
                                             "WANIPConnection:1\">" +
                                             arguments + "</u:" + action + "Response>"))};
}

// The code and the text are set separately. The "not authorised" case sends 606 with "Not auth"
// and still expects "Action not authorized" in the detail, so the client's wording for that code
// does not come from the device.
Reply SoapFault(int code, const std::string& description) {
  return {HttpMessage(
      "500 Internal Server Error",
      SoapEnvelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                   "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                   std::to_string(code) + "</errorCode><errorDescription>" + description +
                   "</errorDescription></UPnPError></detail></s:Fault>"))};
}

std::string SsdpAnswer(
    const std::string& location,
    const std::string& st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1") {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
         "\r\nUSN: uuid:scripted::" + st +
         "\r\nEXT:\r\nSERVER: Scripted/1.0 UPnP/1.1 Test/1\r\n"
         "LOCATION: " +
         location + "\r\n\r\n";
}

// The usual device: LOCATION on its own HTTP port, description, and SOAP
// success for every action, the external address 10.0.0.7.
std::string UsualSsdp(const std::string&, std::uint16_t port) {
  // The HTTP port is chosen by the system when the listener is bound, so the URL has to be built
  // when a search arrives and not when the script is written.
  return SsdpAnswer("http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml");
}

// Looks for the action between '#' and the closing quote, as the SOAPACTION header writes it:
// "...WANIPConnection:1#AddPortMapping" gives AddPortMapping. The element names in the SOAP body
// have no '#' before them and so do not match.
std::string ActionOf(const std::string& request) {
  for (const char* action : {"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"}) {
    if (request.find(std::string("#") + action + "\"") != std::string::npos) return action;
  }
  // rfind() from position 0 can match at the very start only, so "GET " further inside a request
  // does not count. Whatever is left becomes "?", which shows up as a mismatch in a test's list of
  // actions.
  return request.rfind("GET ", 0) == 0 ? "GET" : "?";
}

Reply UsualHttp(const std::string& request) {
  const std::string action = ActionOf(request);
  // Every GET gets the description, whatever its path; a test that cares about the path checks the
  // recorded request itself.
  if (action == "GET") return {HttpMessage("200 OK", Description("/ctl/IPConn"))};
  if (action == "GetExternalIPAddress") {
    return SoapSuccess(action, "<NewExternalIPAddress>10.0.0.7</NewExternalIPAddress>");
  }
  if (action == "AddPortMapping" || action == "DeletePortMapping") return SoapSuccess(action);
  return {HttpMessage("404 Not Found", "")};
}

// The scripted device. Its threads stop when it goes; every wait is bounded.
class ScriptedIgd {
 public:
  // The thread starts last because Serve() reads the sockets, httpPort_ and answerFrom_ without a
  // lock: all of them must be set before it runs and must not change afterwards.
  ScriptedIgd(SsdpScript ssdp, HttpScript http, bool answerFromOtherAddress = false)
      : ssdp_(std::move(ssdp)), http_(std::move(http)) {
    // Port 0 lets the system pick free ports, so several devices or test runs do not collide; the
    // chosen ones are read back below.
    udp_.reset(BindUdpEndpoint(IpEndpoint{Loopback, 0}));
    other_.reset(BindUdpEndpoint(IpEndpoint{OtherLoopback, 0}));
    listener_.reset(ListenTcpEndpoint(IpEndpoint{Loopback, 0}, 8));
    // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(udp_ && listener_ && other_);
    GetBoundIpEndpoint(udp_.get(), ssdpEndpoint_);
    IpEndpoint httpBound{};
    GetBoundIpEndpoint(listener_.get(), httpBound);
    httpPort_ = httpBound.port;
    answerFrom_ = answerFromOtherAddress ? other_.get() : udp_.get();
    server_ = std::thread([this] { Serve(); });
  }
  // The order matters. The flag ends the loops, joining server_ ends the one thread that adds to
  // connections_, and only then can the vector be walked without a lock. The sockets are members
  // and outlive this body, so no thread is left using them.
  ~ScriptedIgd() {
    stopping_ = true;
    server_.join();
    for (std::thread& t : connections_) t.join();
  }

  IpEndpoint SsdpEndpoint() const { return ssdpEndpoint_; }
  std::uint16_t HttpPort() const { return httpPort_; }
  // Returns a copy made under the lock, because connection threads may still be appending while
  // the test looks at the list.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The order is the one in which requests became whole, not the one in which connections were
  // accepted.
  std::vector<std::string> Actions() {
    std::vector<std::string> actions;
    for (const std::string& r : Requests()) actions.push_back(ActionOf(r));
    return actions;
  }
  int Searches() const { return searches_; }

 private:
  // True as soon as the device is being destroyed, even if the time is not up, so each loop that
  // asks this also ends on the destructor's request. The steady clock keeps changes of the system
  // time out of the limit.
  bool Overdue(std::chrono::steady_clock::time_point since, int seconds) const {
    return stopping_ || std::chrono::steady_clock::now() - since > std::chrono::seconds(seconds);
  }

  void Serve() {
    const auto started = std::chrono::steady_clock::now();
    // The 20 seconds are a ceiling for a test that hangs; normally stopping_ ends the loop. The
    // wait below has a short timeout so that the flag is looked at again soon, even when no
    // traffic comes.
    while (!Overdue(started, 20)) {
      SocketHandle sockets[2] = {udp_.get(), listener_.get()};
      bool readable[2] = {};
      if (WaitReadable(sockets, readable, 2, 10000) <= 0) continue;
      if (readable[0]) {
        std::uint8_t buffer[DatagramBufferSize];
        IpEndpoint from{};
        const int count = ReceiveFromEndpoint(udp_.get(), buffer, from);
        if (count > 0) {
          // Counts each datagram received, before the script decides whether to answer it. That is
          // how a silent device can still report how often it was searched.
          ++searches_;
          const std::string reply =
              ssdp_(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(count)),
                    httpPort_);
          if (!reply.empty()) {
            SendToEndpoint(answerFrom_, reinterpret_cast<const std::uint8_t*>(reply.data()),
                           reply.size(), from);
          }
        }
      }
      if (readable[1]) {
        IpEndpoint peer{};
        AcceptOutcome outcome = AcceptOutcome::Failed;
        const SocketHandle connection = AcceptTcpConnection(listener_.get(), peer, outcome);
        if (connection != NoSocket) {
          // A thread for each connection keeps this loop free. A connection held open without an
          // answer would otherwise block the next request, such as the DeletePortMapping that
          // follows an unanswered AddPortMapping.
          connections_.emplace_back([this, connection] { Converse(connection); });
        }
      }
    }
  }

  // Reads one request (head and Content-Length body), answers as scripted.
  void Converse(SocketHandle handle) {
    // Takes over the accepted handle, so each return below also ends the connection. That is what
    // reply.close relies on.
    UniqueSocket socket(handle);
    const auto started = std::chrono::steady_clock::now();
    std::string request;
    std::size_t whole = std::string::npos;
    // whole stays npos until the head has been seen, because the request's full size is not known
    // before that. A request that breaks off earlier is neither recorded nor answered.
    while (whole == std::string::npos || request.size() < whole) {
      if (Overdue(started, 5) || !WaitFor(socket.get())) return;
      char buffer[4096];
      const long count =
          ReceiveStream(socket.get(), reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
      // Has to come before the test for <= 0 and the append: it means no data for the moment,
      // neither the end of the stream nor a count of bytes.
      if (count == StreamWouldBlock) continue;
      if (count <= 0) return;
      request.append(buffer, static_cast<std::size_t>(count));
      // Searches everything collected so far and not just the new piece, since the blank line may
      // be split between two reads.
      const std::size_t headEnd = request.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::size_t length = 0;
      // Matches this upper-case spelling exactly, and the check against headEnd keeps a match in
      // the body from counting. 16 is the length of "CONTENT-LENGTH: ", and stoul() stops at the
      // CR after the digits. A request without the header, such as the GET, keeps length 0.
      const std::size_t at = request.find("CONTENT-LENGTH: ");
      if (at != std::string::npos && at < headEnd) length = std::stoul(request.substr(at + 16));
      // The 4 covers the blank line's CRLFCRLF. With the head ending at 200 and a body of 50 bytes
      // the request is whole at 254.
      whole = headEnd + 4 + length;
    }
    {
      // The lock covers the recording alone and is released before the script runs, so a script
      // that takes its time does not hold up Requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = http_(request);
    // A trickled reply goes out byte by byte, at most about 250 bytes in the 5 seconds allowed, so
    // the description sent this way does not become whole. With empty bytes the loop below is
    // skipped and the connection is just held: this is how a script says "no answer".
    const std::size_t step = reply.trickle ? 1 : reply.bytes.size();
    for (std::size_t sent = 0; sent < reply.bytes.size() && !Overdue(started, 5);) {
      const long count =
          SendStream(socket.get(), reinterpret_cast<const std::uint8_t*>(reply.bytes.data()) + sent,
                     std::min(step, reply.bytes.size() - sent));
      if (count < 0) return;
      sent += static_cast<std::size_t>(count);
      if (reply.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // 0 means that nothing was taken this time, which is not an error; waiting for room before
      // the next try avoids a busy loop.
      if (count == 0) WaitWritable(socket.get(), 10000);
    }
    if (reply.close) return;
    // Held open until the client closes: the client must not wait for the end.
    while (!Overdue(started, 5)) {
      if (!WaitFor(socket.get())) continue;
      char buffer[256];
      const long count =
          ReceiveStream(socket.get(), reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
      // 0 is the client closing its end. Bytes that still arrive here are dropped, so a second
      // request on the same connection would not be recorded; the client has to open a new one.
      if (count == 0 || count == StreamFailed) return;
    }
  }

  static bool WaitFor(SocketHandle socket) {
    bool readable = false;
    return WaitReadable(&socket, &readable, 1, 10000) == 1 && readable;
  }

  SsdpScript ssdp_;
  HttpScript http_;
  UniqueSocket udp_;
  UniqueSocket other_;
  UniqueSocket listener_;
  // Borrowed from udp_ or other_, which own the handle; it must not be closed through this field.
  SocketHandle answerFrom_ = NoSocket;
  IpEndpoint ssdpEndpoint_{};
  std::uint16_t httpPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> searches_{0};
  // Guards requests_ alone. The flag and the search count are atomic, and connections_ is handed
  // over by joining server_.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;  // only the server thread adds to it
  std::thread server_;
};

// Whether a datagram from a socket bound to 127.0.0.2 reads as coming from
// 127.0.0.2 here (Wine, as seen with Debian 12's, reports such a sender as
// 127.0.0.1): only then can a test show an answer from another address.
bool LoopbackSendersKeptApart() {
  // A failure at any step here gives false, so a machine where the probe cannot be set up skips
  // the case that needs it and does not fail it.
  UniqueSocket from(BindUdpEndpoint(IpEndpoint{OtherLoopback, 0}));
  UniqueSocket to(BindUdpEndpoint(IpEndpoint{Loopback, 0}));
  IpEndpoint destination{};
  if (!from || !to || !GetBoundIpEndpoint(to.get(), destination)) return false;
  const std::uint8_t byte = 1;
  if (!SendToEndpoint(from.get(), &byte, 1, destination)) return false;
  SocketHandle handle = to.get();
  bool readable = false;
  if (WaitReadable(&handle, &readable, 1, 2000000) != 1) return false;
  std::uint8_t buffer[DatagramBufferSize];
  IpEndpoint sender{};
  return ReceiveFromEndpoint(to.get(), buffer, sender) == 1 && sender.address == OtherLoopback;
}

std::string Text(const IpAddress& address) {
  char text[IpAddressTextSize];
  FormatIpAddress(address, text);
  return text;
}

std::string Text(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

class UpnpClientTest : public ::testing::Test {
 protected:
  // Runs before each test body, since the bodies open sockets straight away when they construct a
  // ScriptedIgd.
  void SetUp() override { EnsureSocketLayer(); }

  // The budget is for the whole of Map(), the discovery time for the wait for an SSDP answer
  // within it, so discovery should be the smaller. Both numbers appear in expected detail texts,
  // such as "no SSDP answer in 300 ms", and have to be changed together with them.
  static UpnpAsk AskFor(const ScriptedIgd& device, std::uint32_t budget = 900,
                        std::uint32_t discovery = 700) {
    UpnpAsk ask{};
    ask.mapping.clientAddress = Loopback;
    ask.mapping.internalPort = 40001;
    ask.mapping.suggestedExternalPort = 40001;
    ask.mapping.lifetimeSeconds = 120;
    ask.mapping.budgetMilliseconds = budget;
    ask.ssdpDestination = device.SsdpEndpoint();
    ask.discoveryMilliseconds = discovery;
    return ask;
  }
};

TEST_F(UpnpClientTest, MapsEndToEndAndDeletesWhatItMade) {
  ScriptedIgd device(UsualSsdp, UsualHttp);
  MappingOutcome outcome{};
  {
    UpnpClient client(AskFor(device));
    StopFlag stop;
    client.Map(stop, outcome);
    EXPECT_TRUE(outcome.tried);
    EXPECT_TRUE(outcome.answered);
    EXPECT_TRUE(outcome.granted) << outcome.detail;
    EXPECT_EQ(MappingProtocol::Upnp, outcome.protocol);
    EXPECT_EQ(0, outcome.resultCode);
    EXPECT_STREQ("success", outcome.resultText);
    EXPECT_EQ("10.0.0.7", Text(outcome.externalAddress)) << "a private address, as given";
    EXPECT_EQ(40001, outcome.internalPort);
    EXPECT_EQ(40001, outcome.askedExternalPort);
    EXPECT_EQ(40001, outcome.grantedExternalPort);
    EXPECT_EQ(120u, outcome.askedLifetimeSeconds);
    EXPECT_EQ(120u, outcome.grantedLifetimeSeconds);
    // The gateway is the endpoint the SOAP calls go to, with the HTTP port, not the UDP endpoint
    // that answered the search.
    EXPECT_EQ("127.0.0.1:" + std::to_string(device.HttpPort()), Text(outcome.gateway));
    // The description gives just the path /ctl/IPConn; the host and port in front of it are those
    // of LOCATION.
    EXPECT_EQ("device 'Scripted IGD' at http://127.0.0.1:" + std::to_string(device.HttpPort()) +
                  "/ctl/IPConn",
              std::string(outcome.detail));
    EXPECT_LE(outcome.elapsedMilliseconds, 900u);
    client.Delete(outcome);
    EXPECT_TRUE(outcome.deleted);
  }
  const std::vector<std::string> requests = device.Requests();
  // An ASSERT, because the lines below index up to requests[3] and would read past the end of a
  // shorter list.
  ASSERT_EQ((std::vector<std::string>{"GET", "GetExternalIPAddress", "AddPortMapping",
                                      "DeletePortMapping"}),
            device.Actions());
  EXPECT_EQ(0u, requests[0].find("GET /rootDesc.xml HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, requests[0].find("Connection: close\r\n"));
  EXPECT_EQ(0u, requests[2].find("POST /ctl/IPConn HTTP/1.1\r\n"));
  for (const char* field :
       {"<NewRemoteHost></NewRemoteHost>", "<NewExternalPort>40001</NewExternalPort>",
        "<NewProtocol>UDP</NewProtocol>", "<NewInternalPort>40001</NewInternalPort>",
        "<NewInternalClient>127.0.0.1</NewInternalClient>", "<NewEnabled>1</NewEnabled>",
        "<NewPortMappingDescription>natprobe check</NewPortMappingDescription>",
        "<NewLeaseDuration>120</NewLeaseDuration>",
        "SOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""}) {
    EXPECT_NE(std::string::npos, requests[2].find(field)) << field;
  }
  for (const char* field :
       {"<NewRemoteHost></NewRemoteHost>", "<NewExternalPort>40001</NewExternalPort>",
        "<NewProtocol>UDP</NewProtocol>"}) {
    EXPECT_NE(std::string::npos, requests[3].find(field)) << field;
  }
}

// What one scripted exchange comes to.
struct MapCase {
  const char* name;
  SsdpScript ssdp;
  HttpScript http;
  bool granted;
  // -1 in the cases that end before a SOAP answer to AddPortMapping, the device's own code for a
  // fault such as 718, otherwise 0. An HTTP 500 without a UPnP error also gives 0, so 0 alone does
  // not mean granted.
  int resultCode;
  const char* detailHas;
  std::vector<std::string> actions;  // what reached the device, in order, Delete's included
  // Also true where nothing was asked of the device: it says that no mapping is left behind, not
  // that a DeletePortMapping was sent.
  bool deleted;
  bool answerFromOtherAddress = false;
};

// Replies to one action by the given sequence (the last repeats), the usual
// device for the rest.
HttpScript Sequence(const std::string& action, std::vector<Reply> replies) {
  // The count is shared because a script is copied on its way into a MapCase and a device; a count
  // held in the lambda itself would be separate in each copy.
  auto calls = std::make_shared<std::size_t>(0);
  return [action, replies, calls](const std::string& request) {
    if (ActionOf(request) != action) return UsualHttp(request);
    // With two replies the calls take index 0, 1, 1, 1 and so on. replies must not be empty, as
    // size() - 1 would then wrap around to a huge index.
    const std::size_t at = std::min(*calls, replies.size() - 1);
    ++*calls;
    return replies[at];
  };
}

// SOAP actions still succeed, so a client that went on after a bad description would be noticed by
// the extra entries in Actions().
HttpScript DescriptionReply(Reply reply) {
  return [reply](const std::string& request) {
    return ActionOf(request) == "GET" ? reply : UsualHttp(request);
  };
}

// Replaces the first "{port}" (6 characters) when a search arrives, as the port is not known when
// the table of cases is built. The URL is captured by value because the script outlives the
// argument.
SsdpScript Location(const std::string& url) {
  return [url](const std::string&, std::uint16_t port) {
    std::string location = url;
    const std::size_t at = location.find("{port}");
    if (at != std::string::npos) location.replace(at, 6, std::to_string(port));
    return SsdpAnswer(location);
  };
}

// Cuts the body into chunks of 100 bytes, each with its size in hex: 250 bytes become chunks
// headed 64, 64 and 32. The chunk of size 0 ends the body, and an empty body consists of that one
// alone.
std::string Chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 100) {
    const std::string piece = body.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(UpnpClientTest, FollowsWhatTheDeviceAnswers) {
  const std::vector<std::string> full = {"GET", "GetExternalIPAddress", "AddPortMapping",
                                         "DeletePortMapping"};
  // The same list as full: a refused AddPortMapping is still followed by a DeletePortMapping,
  // since the request did reach the device.
  const std::vector<std::string> refusedAdd = {"GET", "GetExternalIPAddress", "AddPortMapping",
                                               "DeletePortMapping"};
  const std::vector<std::string> descriptionOnly = {"GET"};
  // A port nobody listens on: a listener's, closed again.
  std::uint16_t closedPort = 0;
  {
    // The listener closes at the end of this block and frees its port, so a later connection to it
    // finds nobody there.
    UniqueSocket listener(ListenTcpEndpoint(IpEndpoint{Loopback, 0}, 1));
    IpEndpoint bound{};
    ASSERT_TRUE(GetBoundIpEndpoint(listener.get(), bound));
    closedPort = bound.port;
  }
  const std::string closedControl = "http://127.0.0.1:" + std::to_string(closedPort) + "/ctl";
  const MapCase cases[] = {
      {"a chunked description and a SOAP answer that ends with the connection", UsualSsdp,
       [](const std::string& request) {
         if (ActionOf(request) == "GET") {
           return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        Chunked(Description("/ctl/IPConn"))};
         }
         Reply reply = UsualHttp(request);
         const std::size_t lengthAt = reply.bytes.find("Content-Length:");
         const std::size_t lineEnd = reply.bytes.find("\r\n", lengthAt);
         // Removes the Content-Length line with its CRLF (the + 2), leaving the other headers
         // intact. Without a length the end of the connection marks the end of the body, which is
         // why close has to be set as well.
         reply.bytes.erase(lengthAt, lineEnd + 2 - lengthAt);
         reply.close = true;
         return reply;
       },
       true, 0, "device 'Scripted IGD'", full, true},
      {"an answer to a service search only", Location("http://127.0.0.1:{port}/rootDesc.xml"),
       UsualHttp, true, 0, "device 'Scripted IGD'", full, true},
      {"only permanent leases: asked again with 0",
       UsualSsdp,
       Sequence("AddPortMapping",
                {SoapFault(725, "OnlyPermanentLeasesSupported"), SoapSuccess("AddPortMapping")}),
       true,
       0,
       "only permanent leases: asked with lease 0",
       {"GET", "GetExternalIPAddress", "AddPortMapping", "AddPortMapping", "DeletePortMapping"},
       true},
      {"a port held by another client: asked again on another",
       UsualSsdp,
       Sequence("AddPortMapping",
                {SoapFault(718, "ConflictInMappingEntry"), SoapSuccess("AddPortMapping")}),
       true,
       0,
       "port in use: asked another",
       {"GET", "GetExternalIPAddress", "AddPortMapping", "AddPortMapping", "DeletePortMapping"},
       true},
      {"a conflict twice ends it",
       UsualSsdp,
       Sequence("AddPortMapping", {SoapFault(718, "ConflictInMappingEntry")}),
       false,
       718,
       "AddPortMapping: error 718 ConflictInMappingEntry",
       {"GET", "GetExternalIPAddress", "AddPortMapping", "AddPortMapping", "DeletePortMapping"},
       true},
      {"not authorised", UsualSsdp, Sequence("AddPortMapping", {SoapFault(606, "Not auth")}), false,
       606, "AddPortMapping: error 606 Action not authorized", refusedAdd, true},
      {"HTTP 500 without a UPnP error", UsualSsdp,
       Sequence("AddPortMapping", {Reply{HttpMessage("500 Oops", "<html>no</html>")}}), false, 0,
       "AddPortMapping: HTTP 500 without a SOAP answer", refusedAdd, true},
      {"GetExternalIPAddress fails, the mapping still goes on", UsualSsdp,
       Sequence("GetExternalIPAddress", {SoapFault(501, "Action Failed")}), true, 0,
       "; GetExternalIPAddress: error 501", full, true},
      {"HTTP 404 for the description", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("404 Not Found", "")}), false, -1,
       "HTTP 404 for the description at http://127.0.0.1:", descriptionOnly, true},
      {"a description without a connection service", UsualSsdp,
       DescriptionReply(Reply{HttpMessage(
           "200 OK", Description("/ctl", "urn:schemas-upnp-org:service:Layer3Forwarding:1"))}),
       false, -1, "names no WANIPConnection", descriptionOnly, true},
      {"malformed XML", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", "<root><device></root>")}), false, -1,
       "is not well-formed XML", descriptionOnly, true},
      {"a description over the size limit", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", std::string(40000, ' ') + Description("/c"))}),
       false, -1, "the answer is over 32768 bytes", descriptionOnly, true},
      {"a description cut short by the device", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", Description("/c")).substr(0, 300), true}),
       false, -1, "closed before the answer was whole", descriptionOnly, true},
      {"not HTTP at all", UsualSsdp, DescriptionReply(Reply{"SSH-2.0-OpenSSH\r\n\r\n", true}),
       false, -1, "not a well-formed HTTP answer", descriptionOnly, true},
      {"a controlURL on another host", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", Description("http://127.0.0.2:80/ctl"))}),
       false, -1, "controlURL http://127.0.0.2:80/ctl refused", descriptionOnly, true},
      {"a controlURL where nothing listens: nothing was asked, so nothing is deleted", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", Description(closedControl))}), false, -1,
       "AddPortMapping: http://127.0.0.1:", descriptionOnly, true},
      {"a controlURL by name", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", Description("http://localhost:80/ctl"))}),
       false, -1, "refused", descriptionOnly, true},
      {"LOCATION on another host",
       Location("http://127.0.0.2:{port}/rootDesc.xml"),
       UsualHttp,
       false,
       -1,
       "LOCATION:",
       {},
       true},
      {"LOCATION over https",
       Location("https://127.0.0.1:{port}/rootDesc.xml"),
       UsualHttp,
       false,
       -1,
       "LOCATION:",
       {},
       true},
      {"LOCATION with user information",
       Location("http://admin:pw@127.0.0.1:{port}/d.xml"),
       UsualHttp,
       false,
       -1,
       "LOCATION:",
       {},
       true},
      {"LOCATION by name",
       Location("http://localhost:{port}/rootDesc.xml"),
       UsualHttp,
       false,
       -1,
       "LOCATION:",
       {},
       true},
      {"an answer from another address than the one searched",
       UsualSsdp,
       UsualHttp,
       false,
       -1,
       "refused: not the address searched",
       {},
       true,
       true},
      {"a device that answers something else than SSDP",
       [](const std::string&, std::uint16_t) { return std::string("NOTIFY * HTTP/1.1\r\n\r\n"); },
       UsualHttp,
       false,
       -1,
       "no SSDP answer in 300 ms",
       {},
       true},
  };
  // Asked once before the loop, as the answer depends on the platform and not on the case.
  const bool sendersKeptApart = LoopbackSendersKeptApart();
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answerFromOtherAddress && !sendersKeptApart) {
      std::printf("skipped '%s': this platform reports 127.0.0.2 as 127.0.0.1\n", c.name);
      continue;
    }
    // A new device for each case, so the recorded requests and the search count start from
    // nothing.
    ScriptedIgd device(c.ssdp, c.http, c.answerFromOtherAddress);
    UpnpClient client(AskFor(device, 900, 300));
    StopFlag stop;
    MappingOutcome outcome{};
    client.Map(stop, outcome);
    EXPECT_TRUE(outcome.tried);
    EXPECT_EQ(c.granted, outcome.granted);
    EXPECT_EQ(c.resultCode, outcome.resultCode);
    // Checks both directions: "success" goes with code 0 and with no other code. This holds even
    // for the HTTP 500 case, which has code 0 and is not granted.
    EXPECT_EQ(c.resultCode == 0, std::string(outcome.resultText) == "success")
        << outcome.resultText;
    EXPECT_NE(nullptr, std::strstr(outcome.detail, c.detailHas)) << outcome.detail;
    if (c.granted) {
      // Holds after a retry on another port too, since the asked port in the outcome is then the
      // one of the last attempt.
      EXPECT_EQ(outcome.askedExternalPort, outcome.grantedExternalPort);
    }
    // Called for refused mappings as well; the list of actions below then shows whether a request
    // really went out.
    client.Delete(outcome);
    EXPECT_EQ(c.deleted, outcome.deleted);
    EXPECT_EQ(c.actions, device.Actions());
  }
}

TEST_F(UpnpClientTest, RetriesKeepTheirOwnArguments) {
  {
    ScriptedIgd device(UsualSsdp,
                       Sequence("AddPortMapping", {SoapFault(725, "OnlyPermanentLeasesSupported"),
                                                   SoapSuccess("AddPortMapping")}));
    UpnpClient client(AskFor(device));
    StopFlag stop;
    MappingOutcome outcome{};
    client.Map(stop, outcome);
    client.Delete(outcome);
    EXPECT_EQ(0u, outcome.grantedLifetimeSeconds);
    // The outcome carries the lease of the second attempt, not the 120 from AskFor(); the first
    // value can be seen in requests[2] only.
    EXPECT_EQ(0u, outcome.askedLifetimeSeconds);
    const std::vector<std::string> requests = device.Requests();
    // The description, the external address, two AddPortMapping and one DeletePortMapping: indices
    // 2 and 3 below are the first attempt and its retry.
    ASSERT_EQ(5u, requests.size());
    EXPECT_NE(std::string::npos, requests[2].find("<NewLeaseDuration>120</NewLeaseDuration>"));
    EXPECT_NE(std::string::npos, requests[3].find("<NewLeaseDuration>0</NewLeaseDuration>"));
  }
  {
    ScriptedIgd device(UsualSsdp,
                       Sequence("AddPortMapping", {SoapFault(718, "ConflictInMappingEntry"),
                                                   SoapSuccess("AddPortMapping")}));
    UpnpClient client(AskFor(device));
    StopFlag stop;
    MappingOutcome outcome{};
    client.Map(stop, outcome);
    client.Delete(outcome);
    EXPECT_NE(40001, outcome.grantedExternalPort);
    EXPECT_EQ(outcome.askedExternalPort, outcome.grantedExternalPort);
    const std::vector<std::string> requests = device.Requests();
    ASSERT_EQ(5u, requests.size());
    const std::string port =
        "<NewExternalPort>" + std::to_string(outcome.grantedExternalPort) + "</NewExternalPort>";
    EXPECT_NE(std::string::npos, requests[2].find("<NewExternalPort>40001</NewExternalPort>"));
    EXPECT_NE(std::string::npos, requests[3].find(port));
    EXPECT_NE(std::string::npos, requests[4].find(port)) << "the port made is the one deleted";
    // The retry moves the external port alone. The internal one is the client's own socket and has
    // to stay.
    EXPECT_NE(std::string::npos, requests[3].find("<NewInternalPort>40001</NewInternalPort>"));
  }
}

TEST_F(UpnpClientTest, EndsWithinItsBudgetWhenTheDeviceIsSilentOrSlow) {
  struct Case {
    const char* name;
    SsdpScript ssdp;
    HttpScript http;
    const char* detailHas;
  };
  const Case cases[] = {
      {"no SSDP answer", [](const std::string&, std::uint16_t) { return std::string(); }, UsualHttp,
       "no SSDP answer in 300 ms"},
      {"a description one byte at a time", UsualSsdp,
       DescriptionReply(Reply{HttpMessage("200 OK", Description("/ctl")), false, true}),
       "no whole answer within the 600 ms budget"},
      {"no answer to AddPortMapping", UsualSsdp, Sequence("AddPortMapping", {Reply{"", false}}),
       "AddPortMapping: http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIgd device(c.ssdp, c.http);
    UpnpClient client(AskFor(device, 600, 300));
    StopFlag stop;
    MappingOutcome outcome{};
    const auto started = std::chrono::steady_clock::now();
    client.Map(stop, outcome);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.granted);
    EXPECT_NE(nullptr, std::strstr(outcome.detail, c.detailHas)) << outcome.detail;
    // The budget, and a margin for a loaded machine's scheduling only.
    EXPECT_LT(took, std::chrono::milliseconds(600 + 1500));
    // Each device here holds something back, so at least the 300 ms of discovery pass. An earlier
    // end would mean that Map() gave up without waiting; the 10 ms less leave room for timer
    // rounding.
    EXPECT_GE(outcome.elapsedMilliseconds, 290u);
  }
  {
    ScriptedIgd device([](const std::string&, std::uint16_t) { return std::string(); }, UsualHttp);
    UpnpClient client(AskFor(device, 600, 300));
    StopFlag stop;
    MappingOutcome outcome{};
    client.Map(stop, outcome);
    EXPECT_GE(device.Searches(), 4) << "searched more than once: two targets, resent";
    // The upper end allows three rounds for the two targets, 2 x 3 = 6, and the lower one two
    // rounds.
    EXPECT_LE(device.Searches(), 6);
  }
}

TEST_F(UpnpClientTest, DeletesAfterAStopThatCameBeforeTheAnswer) {
  // Declared before the device, whose script holds a reference to it: locals go in reverse order,
  // so the device has joined its threads before the flag is gone.
  StopFlag stop;
  // The device takes the AddPortMapping, raises the stop flag and never
  // answers it: the mapping may exist, so Delete must still remove it.
  ScriptedIgd device(UsualSsdp, [&stop](const std::string& request) {
    if (ActionOf(request) == "AddPortMapping") {
      // Raised from a connection thread while Map() is waiting in the test's thread, and after the
      // request was recorded.
      stop.Raise();
      return Reply{"", false};
    }
    return UsualHttp(request);
  });
  // The budget is far above the 3 seconds allowed below, so that running out of time cannot pass
  // for the stop.
  UpnpClient client(AskFor(device, 5000));
  MappingOutcome outcome{};
  const auto started = std::chrono::steady_clock::now();
  client.Map(stop, outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000))
      << "the stop ends Map() well before its 5 s budget";
  EXPECT_FALSE(outcome.granted);
  EXPECT_NE(nullptr, std::strstr(outcome.detail, "stopped")) << outcome.detail;
  // The flag is still raised here. Delete() does not take it, so the clean-up goes ahead after a
  // stop.
  client.Delete(outcome);
  EXPECT_TRUE(outcome.deleted);
  EXPECT_EQ((std::vector<std::string>{"GET", "GetExternalIPAddress", "AddPortMapping",
                                      "DeletePortMapping"}),
            device.Actions());
}

TEST_F(UpnpClientTest, DeletesNothingWhenNothingWasAsked) {
  ScriptedIgd device(UsualSsdp, UsualHttp);
  StopFlag stop;
  // Raised before Map() is called, so it must return without a single HTTP request.
  stop.Raise();
  UpnpClient client(AskFor(device));
  MappingOutcome outcome{};
  client.Map(stop, outcome);
  EXPECT_NE(nullptr, std::strstr(outcome.detail, "stopped")) << outcome.detail;
  client.Delete(outcome);
  EXPECT_TRUE(outcome.deleted);
  EXPECT_TRUE(device.Requests().empty());

  // A client that has not run Map() at all, with an empty ask: Delete() has nothing to remove and
  // reports that as deleted.
  UpnpClient never(UpnpAsk{});
  MappingOutcome untouched{};
  never.Delete(untouched);
  EXPECT_TRUE(untouched.deleted);
}

TEST_F(UpnpClientTest, ReportsAFailedDelete) {
  ScriptedIgd device(UsualSsdp,
                     Sequence("DeletePortMapping", {SoapFault(606, "Action not authorized")}));
  UpnpClient client(AskFor(device));
  StopFlag stop;
  MappingOutcome outcome{};
  client.Map(stop, outcome);
  // Without a granted mapping the failed deletion below would prove nothing, so the test ends here
  // in that case.
  ASSERT_TRUE(outcome.granted);
  client.Delete(outcome);
  EXPECT_FALSE(outcome.deleted);
  // The reason for the failed deletion is put into the same detail text that Map() filled, so it
  // has to be read after Delete().
  EXPECT_NE(nullptr, std::strstr(outcome.detail, "not deleted: DeletePortMapping: error 606"))
      << outcome.detail;
}

}  // namespace
}  // namespace natprobe
