// The reflector's answer decision: what to send, from which socket and to
// whom, for one datagram that arrived on one socket of a layout. A pure
// function: the workers (workers.cpp) call it for every datagram, the tests and
// the fuzz target call it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message_format.h"
#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"
#include "reflector/layout.h"

namespace natprobe {

// The most any answer to an unauthenticated request can be: ReflectorAnswerBound
// bytes, or the request's own length when that is more (a modern request with
// PADDING gets an answer padded up to its own size, never beyond). A datagram
// sent to us with a forged source therefore never comes back more than this
// large; unpadded answers stay well under the bound (static_asserts in
// answer.cpp).
inline constexpr std::size_t ReflectorAnswerBound = 256;
constexpr std::size_t ReflectorAnswerLimit(std::size_t requestLength) {
  return requestLength > ReflectorAnswerBound ? requestLength : ReflectorAnswerBound;
}

// RESPONSE-PORT below this gets a 400: the well-known ports of the client's
// host are no place for our answers, and port 0 is no place at all.
inline constexpr std::uint16_t LowestResponsePort = 1024;

// The SOFTWARE text of modern answers (unless the configuration turns it off).
inline constexpr char ReflectorSoftware[] = "natprobe-reflector";

// What one datagram led to.
enum ReflectorVerdict : int {
  ReflectorAnswered = 0,      // a binding response is to be sent
  ReflectorMalformed = 1,     // did not decode in the format its first byte names
  ReflectorNotRequest = 2,    // decoded, but is not a binding request
  ReflectorCannotChange = 3,  // asks for change-IP and there is no alternate address
  ReflectorBadSource = 4,     // the sender has a zero address or port: nowhere to answer
  ReflectorRefused = 5,       // a modern error response (400, 420) is to be sent
  ReflectorNoIpv6Form = 6,    // a classic or extended request from IPv6: those cannot say it
  ReflectorVerdictCount = 7
};

// What the decision says about one datagram, each field named where it is
// built: a field left out keeps the value below.
struct ReflectorReply {
  ReflectorVerdict verdict = ReflectorMalformed;
  bool extended = false;  // the datagram was read in the extended format
  bool changeIp = false;  // the request's CHANGE-REQUEST flags (false unless decoded)
  bool changePort = false;
  int answeringSocket = -1;  // index into the layout; -1 unless answered or refused
  std::size_t length = 0;    // response bytes written; 0 unless answered or refused
  MessageFormat format = MessageFormat::Classic;  // the format the datagram was read in
  std::uint16_t errorCode = 0;                    // the code of a refusal; 0 otherwise
  IpEndpoint destination{};  // where the response goes; zero unless answered or refused
};

// The pure request handler. datagram (length bytes) arrived on socket
// receivingSocket of layout from sender; DetectMessageFormat says which format
// it is read in. A well-formed binding request is answered in its own format,
// always toward sender's address (never toward a RESPONSE-ADDRESS), from the
// socket its CHANGE-REQUEST names.
//
// Classic and extended: MAPPED-ADDRESS (sender), SOURCE-ADDRESS (the answering
// socket) and, when there is an alternate address, CHANGED-ADDRESS (the
// receiving socket's diagonal). Anything else, a change-IP without an
// alternate address included, gets no answer at all: those clients count any
// answer to a change test.
//
// Every address of our own that an answer names is the advertised one
// (ReflectorLayout::AdvertisedEndpoint).
//
// Modern (RFC 8489 with RFC 5780): XOR-MAPPED-ADDRESS and MAPPED-ADDRESS
// (sender), RESPONSE-ORIGIN (the answering socket), OTHER-ADDRESS (the
// diagonal) when there is an alternate address, SOFTWARE unless the layout
// says not, FINGERPRINT when the request had one, PADDING when the request
// had one (up to the request's own size). RESPONSE-PORT sends the answer to
// that port of sender's address. These get an error response from the
// receiving socket to sender: a value that breaks its attribute's rule (400),
// an unknown comprehension-required attribute (420 with UNKNOWN-ATTRIBUTES),
// change-IP without an alternate address (420 listing CHANGE-REQUEST),
// RESPONSE-PORT together with PADDING (400, as RFC 5780 asks) or below
// LowestResponsePort (400). Datagrams that are not modern messages, fail their
// FINGERPRINT or are not binding requests get nothing.
//
// On an IPv6 socket only the modern format is answered (family 2 addresses);
// the classic and extended formats have no way to write an IPv6 address.
// A sender of the other family than the receiving socket's, or with a zero
// address or port, gets nothing.
//
// Every answer is at most ReflectorAnswerLimit(length) bytes. No allocation,
// no system call.
ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       const IpEndpoint& sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]);

// The same for one whole message that arrived on a TCP connection accepted by
// the listener on the endpoint of layout socket receivingSocket, from sender
// (the connection's remote end). Only the modern format travels over TCP:
// anything else is ReflectorMalformed. The answers are the modern ones above,
// except that an answer can only go back on its connection: a CHANGE-REQUEST
// with a flag set and RESPONSE-PORT get a 400 (after the 400 and 420 of the
// attributes themselves). A successful answer's answeringSocket is
// receivingSocket and its destination sender.
ReflectorReply HandleReflectorStreamMessage(const ReflectorLayout& layout, int receivingSocket,
                                            const IpEndpoint& sender, const std::uint8_t* message,
                                            std::size_t length,
                                            std::uint8_t (&response)[DatagramBufferSize]);

// The same for an IPv4 sender.
ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       EndpointAddress sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]);

}  // namespace natprobe
