// The library's reports against the command's: for a table of results of both
// jobs, the JSON and the text that natprobe_*_json / natprobe_*_text write must
// equal, byte for byte, what the command wrote from the same engine reports
// (reference_render.h). Then the edges of the C calls: a buffer too small for
// the report (the size needed, never a byte past the buffer) and the texts a
// hostile server chooses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/report_writer.h"
#include "natprobe.h"
#include "natprobe_discovery.h"
#include "reference_render.h"
#include "result_conversion.h"

namespace natprobe {
namespace {

IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}

IpEndpoint V6(std::uint8_t last, std::uint16_t port) {
  IpEndpoint endpoint{};
  endpoint.address.family = IpFamily::V6;
  const std::uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};  // 2001:db8::/32
  std::memcpy(endpoint.address.bytes, prefix, sizeof prefix);
  endpoint.address.bytes[15] = last;
  endpoint.port = port;
  return endpoint;
}

const IpEndpoint Server = V4(0xC6336410, 3478);   // 198.51.100.16
const IpEndpoint Other = V4(0xC6336411, 3479);    // 198.51.100.17
const IpEndpoint Public = V4(0xCB007101, 40000);  // 203.0.113.1
const IpEndpoint Local = V4(0xC0A80002, 40000);   // 192.168.0.2

void SetText(ModernText& text, std::string_view bytes) {
  text.length = static_cast<std::uint16_t>(bytes.size());
  std::memcpy(text.text, bytes.data(), bytes.size());
  text.text[bytes.size()] = '\0';
}

// A report through a call that writes into a buffer: asks the size first, then
// writes into a buffer of exactly that size.
template <class Result>
std::string Render(int (*call)(const Result*, char*, size_t, size_t*), const Result& result) {
  size_t needed = 0;
  EXPECT_EQ(call(&result, nullptr, 0, &needed), NATPROBE_E_BUFFER_TOO_SMALL);
  std::vector<char> buffer(needed);
  size_t written = 0;
  EXPECT_EQ(call(&result, buffer.data(), buffer.size(), &written), NATPROBE_OK);
  EXPECT_EQ(written + 1, needed);
  return std::string(buffer.data(), written);
}

// ---------------------------------------------------------------------------
// The mapped-address query

struct MappedCase {
  const char* name;
  reference::MappedRun run;
};

reference::MappedRun Mapped(MessageFormat format, TransactionEnd end) {
  reference::MappedRun run{format, Server, false, {}, {}};
  run.report.end = end;
  run.report.local = IpEndpoint{MakeIpv4Address(0), 27670};
  run.report.requestsSent = 1;
  run.report.elapsedMilliseconds = 12;
  if (end == TransactionEnd::Answered || end == TransactionEnd::ErrorResponse ||
      end == TransactionEnd::UnusableAnswer) {
    run.report.answeredFrom = Server;
  }
  return run;
}

std::vector<MappedCase> MappedCases() {
  std::vector<MappedCase> cases;
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::Answered);
    run.report.mapped = Public;
    run.report.mappedSource = MappedSource::XorMappedAddress;
    SetText(run.report.software, "natprobe-reflector 1.4");
    cases.push_back({"modern answer with SOFTWARE", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Classic, TransactionEnd::Answered);
    run.report.mapped = Public;
    run.report.mappedSource = MappedSource::MappedAddress;
    run.report.requestsSent = 3;
    run.report.ignored = 4;
    run.localGiven = true;
    run.requestedLocal = V4(0, 25000);
    cases.push_back({"classic answer after three requests, local given", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::Answered);
    run.server = V6(1, 3478);
    run.report.local = V6(2, 50000);
    run.report.answeredFrom = run.server;
    run.report.mapped = V6(9, 61000);
    run.report.mappedSource = MappedSource::XorMappedAddress;
    cases.push_back({"IPv6", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::Answered);
    run.report.otherFamilyMapped = V6(7, 1234);
    cases.push_back({"an answer naming only the other family", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::ErrorResponse);
    run.report.error.code = 420;
    SetText(run.report.error.reason, "Unknown \"Attribute\"\n");
    run.report.unknownRequired.types[0] = 0x0024;
    run.report.unknownRequired.types[1] = 0xC001;
    run.report.unknownRequired.count = 2;
    cases.push_back({"error response with its unknown attributes", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::ErrorResponse);
    run.report.error.code = 500;
    cases.push_back({"error response without a reason", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::UnusableAnswer);
    run.report.unknownRequired.types[0] = 0x7F00;
    run.report.unknownRequired.count = 1;
    cases.push_back({"an answer with unknown comprehension-required attributes", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Extended, TransactionEnd::Unreachable);
    run.report.failure = {NetOutcome::PortUnreachable, Server, 111, false};
    cases.push_back({"port unreachable", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::NotSent);
    run.report.requestsSent = 0;
    run.report.failure = {NetOutcome::NetworkUnreachable, Server, 101, true};
    cases.push_back({"no route on send", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::NotSent);
    run.report.requestsSent = 0;
    run.report.failure = {NetOutcome::OtherError, {}, -5, true};
    cases.push_back({"a platform error of its own", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::NoAnswer);
    run.report.requestsSent = 7;
    run.report.echoed = 7;
    run.report.ignored = 7;
    run.report.elapsedMilliseconds = 2500;
    cases.push_back({"an echo service", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Classic, TransactionEnd::BindFailed);
    run.report.requestsSent = 0;
    run.localGiven = true;
    run.requestedLocal = V4(0x7F000001, 3478);
    cases.push_back({"a local endpoint that could not be bound", run});
  }
  {
    reference::MappedRun run = Mapped(MessageFormat::Modern, TransactionEnd::LocalFailure);
    cases.push_back({"a local failure", run});
  }
  return cases;
}

nlohmann::ordered_json CommandMappedJson(const reference::MappedRun& run) {
  nlohmann::ordered_json json = reference::MappedToJson(run);
  json["otherFormatsAnswered"] = reference::FormatsJson({});
  return json;
}

std::string CommandMappedText(const reference::MappedRun& run) {
  std::ostringstream text;
  reference::WriteMappedText(text, run);
  return text.str();
}

TEST(RenderMapped, TheJsonAndTheTextAreTheCommands) {
  for (const MappedCase& c : MappedCases()) {
    SCOPED_TRACE(c.name);
    const natprobe_mapped_result result = ToPublicResult(c.run);
    EXPECT_EQ(Render(natprobe_mapped_json, result), CommandMappedJson(c.run).dump(2));
    EXPECT_EQ(Render(natprobe_mapped_text, result), CommandMappedText(c.run));
  }
}

// ---------------------------------------------------------------------------
// Behaviour discovery

struct BehaviorCase {
  const char* name;
  BehaviorReport report;
  BehaviorRunEnd end;
};

BehaviorTestRecord Answered(const IpEndpoint& to, const IpEndpoint& mapped, std::uint32_t micros) {
  BehaviorTestRecord test{};
  test.state = BehaviorTestState::Answered;
  test.destination = to;
  test.requestsSent = 1;
  test.answeredFrom = to;
  test.mapped = mapped;
  test.roundTripMicros = micros;
  test.decidedAtMillis = 40;
  return test;
}

BehaviorTestRecord Unanswered(BehaviorTestState state, const IpEndpoint& to, int requests) {
  BehaviorTestRecord test{};
  test.state = state;
  test.destination = to;
  test.requestsSent = requests;
  return test;
}

// A port-restricted cone: one public endpoint, only the exact peer may send in.
BehaviorReport PortRestricted() {
  BehaviorReport r{};
  r.server = Server;
  r.mappingLocal = Local;
  r.filteringLocal = V4(0xC0A80002, 40002);
  r.otherAddress = Other;
  r.otherSource = OtherAddressSource::OtherAddress;
  const IpEndpoint otherIp = V4(0xC6336411, 3478);
  const IpEndpoint filteringPublic = V4(0xCB007101, 40002);
  r.tests[BehaviorMapping1] = Answered(Server, Public, 12345);
  r.tests[BehaviorMapping2] = Answered(otherIp, Public, 1000);
  r.tests[BehaviorMapping3] = Answered(Other, Public, 999);
  r.tests[BehaviorFiltering1] = Answered(Server, filteringPublic, 1);
  r.tests[BehaviorFiltering2] = Unanswered(BehaviorTestState::Silent, Server, 4);
  r.tests[BehaviorFiltering3] = Unanswered(BehaviorTestState::Silent, Server, 1);
  r.tests[BehaviorHairpin] = Unanswered(BehaviorTestState::Silent, Public, 4);
  r.roundTripMicros = 12345;
  r.udpAnswered = true;
  r.natPresent = Tristate::Yes;
  r.mapping = MappingBehavior::EndpointIndependent;
  r.filtering = FilteringBehavior::AddressAndPortDependent;
  r.hairpinning = Tristate::No;
  r.portPreservation = Tristate::Yes;
  r.publicEndpoints[0] = Public;
  r.publicEndpoints[1] = filteringPublic;
  r.publicEndpointCount = 2;
  r.classicType = NatPortRestrictedCone;
  r.elapsedMillis = 1402;
  r.budgetMillis = 3000;
  return r;
}

std::vector<BehaviorCase> BehaviorCases() {
  std::vector<BehaviorCase> cases;
  cases.push_back({"port-restricted cone", PortRestricted(), {}});
  {
    BehaviorReport r = PortRestricted();
    r.mappingLocal = Public;
    r.natPresent = Tristate::No;
    r.mapping = MappingBehavior::None;
    r.filtering = FilteringBehavior::EndpointIndependent;
    r.tests[BehaviorFiltering2] = Answered(Other, V4(0xCB007101, 40002), 2500);
    r.tests[BehaviorFiltering3] = Answered(V4(0xC6336410, 3479), V4(0xCB007101, 40002), 0);
    r.tests[BehaviorHairpin] = Answered(Public, Public, 80);
    r.hairpinning = Tristate::Yes;
    r.publicEndpointCount = 1;
    r.classicType = NatOpenInternet;
    r.elapsedMillis = 0;
    cases.push_back({"no translator, every test answered", r, {}});
  }
  {
    BehaviorReport r = PortRestricted();
    r.server = V6(1, 3478);
    r.otherAddress = V6(2, 3479);
    r.otherSource = OtherAddressSource::ChangedAddress;
    r.mappingLocal = V6(0x10, 50000);
    r.filteringLocal = V6(0x10, 50002);
    for (BehaviorTestRecord& test : r.tests) {
      test.destination = V6(1, 3478);
      if (test.state == BehaviorTestState::Answered) {
        test.answeredFrom = V6(1, 3478);
        test.mapped = V6(0x99, 61000);
      }
    }
    r.tests[BehaviorMapping3].mapped = V6(0x99, 61002);
    r.mapping = MappingBehavior::AddressAndPortDependent;
    r.hairpinning = Tristate::Yes;
    r.tests[BehaviorHairpin] = Answered(V6(0x99, 61000), V6(0x99, 61000), 4321);
    r.portPreservation = Tristate::No;
    for (int i = 0; i < MaxPublicEndpoints; ++i)
      r.publicEndpoints[i] = V6(static_cast<std::uint8_t>(0x99 + i), 61000);
    r.publicEndpointCount = MaxPublicEndpoints;
    r.classicType = NatSymmetric;
    r.elapsedMillis = 2449;
    cases.push_back({"IPv6 symmetric with four public endpoints", r, {}});
  }
  {
    BehaviorReport r{};
    r.server = Server;
    r.mappingLocal = Local;
    r.filteringLocal = V4(0xC0A80002, 40002);
    r.tests[BehaviorMapping1] = Unanswered(BehaviorTestState::Silent, Server, 7);
    r.tests[BehaviorFiltering1] = Unanswered(BehaviorTestState::Silent, Server, 7);
    r.classicType = NatUdpBlocked;
    r.elapsedMillis = 650;
    r.budgetMillis = 3000;
    cases.push_back({"UDP blocked", r, {}});
  }
  {
    BehaviorReport r{};
    r.server = Server;
    r.tests[BehaviorMapping1] = Unanswered(BehaviorTestState::Silent, Server, 7);
    r.echoedRequests = 7;
    r.strayDatagrams = 7;
    r.originMismatches = 1;
    r.budgetMillis = 3000;
    cases.push_back({"an echo service, and answers of the wrong origin", r, {}});
  }
  {
    BehaviorReport r = PortRestricted();
    r.otherAddress = {};
    r.otherSource = OtherAddressSource::None;
    r.support = ServerLimit::NoOtherAddress;
    r.mapping = MappingBehavior::CannotTell;
    r.filtering = FilteringBehavior::CannotTell;
    r.tests[BehaviorMapping2] = Unanswered(BehaviorTestState::NotRun, {}, 0);
    r.tests[BehaviorMapping3] = Unanswered(BehaviorTestState::NotRun, {}, 0);
    r.tests[BehaviorFiltering2] = Unanswered(BehaviorTestState::Unsupported, Server, 1);
    r.tests[BehaviorFiltering2].limit = ServerLimit::ErrorResponse;
    r.tests[BehaviorFiltering2].errorCode = 420;
    r.tests[BehaviorFiltering2].answeredFrom = Server;
    r.tests[BehaviorFiltering3] = Unanswered(BehaviorTestState::Unsupported, Server, 1);
    r.tests[BehaviorFiltering3].limit = ServerLimit::ChangeIgnored;
    r.tests[BehaviorFiltering3].answeredFrom = Server;
    r.tests[BehaviorHairpin] = Unanswered(BehaviorTestState::Unsupported, Public, 2);
    r.tests[BehaviorHairpin].limit = ServerLimit::ChangeIgnored;
    r.hairpinning = Tristate::Unknown;
    r.portPreservation = Tristate::Unknown;
    r.classicType = 0;
    r.strayDatagrams = 3;
    cases.push_back({"a server without an other address, ignoring CHANGE-REQUEST", r, {}});
  }
  {
    BehaviorReport r = PortRestricted();
    r.tests[BehaviorFiltering2] = Unanswered(BehaviorTestState::Cut, Server, 2);
    r.tests[BehaviorHairpin] = Unanswered(BehaviorTestState::Cut, Public, 1);
    r.filtering = FilteringBehavior::Unknown;
    r.hairpinning = Tristate::Unknown;
    r.budgetReached = true;
    r.budgetMillis = 100;
    r.elapsedMillis = 100;
    cases.push_back({"the budget cut two tests", r, {}});
  }
  const LifetimeReport lifetimes[] = {
      {true, 20000, 40000, ServerLimit::None, false, 6, 62000, false},
      {true, 60000, 0, ServerLimit::None, false, 7, 61000, false},
      {true, 0, 1500, ServerLimit::None, false, 3, 2000, false},
      {false, 0, 0, ServerLimit::None, false, 2, 1000, false},
      {false, 0, 0, ServerLimit::NoOtherAddress, true, 1, 500, false},
      {false, 0, 0, ServerLimit::WrongSocket, false, 1, 500, false},
  };
  for (const LifetimeReport& life : lifetimes) {
    BehaviorReport r = PortRestricted();
    r.lifetimeAsked = true;
    r.lifetime = life;
    cases.push_back({"with the lifetime test", r, {}});
  }
  {
    BehaviorReport r{};
    r.server = Server;
    r.budgetMillis = 3000;
    BehaviorRunEnd end{};
    end.bindFailed = true;
    r.mappingLocal = V4(0x7F000001, 3478);  // what could not be bound
    cases.push_back({"a local endpoint that could not be bound", r, end});
  }
  {
    BehaviorReport r{};
    r.server = V6(1, 3478);
    r.mappingLocal = V6(0x10, 50000);
    BehaviorRunEnd end{};
    end.unreachable = true;
    end.failure = {NetOutcome::Prohibited, V6(1, 3478), 13, false};
    cases.push_back({"a server that cannot be reached", r, end});
  }
  return cases;
}

std::string CommandBehaviorJson(const BehaviorCase& c) {
  if (c.end.bindFailed) {
    return reference::BehaviorStoppedJson(c.report.server, &c.report.mappingLocal, false, nullptr,
                                          {})
        .dump(2);
  }
  if (c.end.unreachable) {
    return reference::BehaviorStoppedJson(c.report.server, nullptr, true, &c.end.failure, {})
        .dump(2);
  }
  return reference::BehaviorToJson(c.report).dump(2);
}

TEST(RenderBehavior, TheJsonAndTheTextAreTheCommands) {
  for (const BehaviorCase& c : BehaviorCases()) {
    SCOPED_TRACE(c.name);
    const natprobe_behavior_result result = ToPublicResult(c.report, c.end);
    EXPECT_EQ(Render(natprobe_behavior_json, result), CommandBehaviorJson(c));
    if (c.end.bindFailed || c.end.unreachable) continue;  // the command wrote no report
    std::ostringstream text;
    reference::WriteBehaviorText(text, c.report);
    EXPECT_EQ(Render(natprobe_behavior_text, result), text.str());
  }
}

// A run that stopped early has a one-line report: what stopped it.
TEST(RenderBehavior, AStoppedRunSaysWhatStoppedIt) {
  for (const BehaviorCase& c : BehaviorCases()) {
    if (!c.end.bindFailed && !c.end.unreachable) continue;
    SCOPED_TRACE(c.name);
    const std::string text = Render(natprobe_behavior_text, ToPublicResult(c.report, c.end));
    EXPECT_EQ(text, c.end.bindFailed
                        ? "NAT behaviour towards 198.51.100.16:3478: not run, the local endpoint "
                          "could not be bound\n"
                        : "NAT behaviour towards [2001:db8::1]:3478: not run, the server cannot be "
                          "reached: administratively prohibited (a firewall on the path refused "
                          "it)\n");
  }
}

// ---------------------------------------------------------------------------
// The buffer

struct Call {
  const char* name;
  std::function<int(char*, size_t, size_t*)> write;
};

std::vector<Call> Calls(const natprobe_mapped_result& mapped,
                        const natprobe_behavior_result& behavior) {
  return {
      {"mapped json",
       [&](char* b, size_t s, size_t* w) { return natprobe_mapped_json(&mapped, b, s, w); }},
      {"mapped text",
       [&](char* b, size_t s, size_t* w) { return natprobe_mapped_text(&mapped, b, s, w); }},
      {"behavior json",
       [&](char* b, size_t s, size_t* w) { return natprobe_behavior_json(&behavior, b, s, w); }},
      {"behavior text",
       [&](char* b, size_t s, size_t* w) { return natprobe_behavior_text(&behavior, b, s, w); }},
  };
}

// Every size short of the report's: the size needed comes back, the buffer
// holds an empty text and not one byte past it is written (a guard after the
// buffer here; under ASan the buffer is exactly that size).
TEST(RenderBuffer, EverySizeTooSmallGetsTheSizeNeededAndNoOverrun) {
  const natprobe_mapped_result mapped = ToPublicResult(MappedCases()[4].run);
  BehaviorReport report = PortRestricted();
  report.lifetimeAsked = true;
  report.lifetime = {true, 20000, 40000, ServerLimit::None, false, 6, 62000, false};
  const natprobe_behavior_result behavior = ToPublicResult(report, {});
  constexpr std::size_t Guard = 16;
  for (const Call& call : Calls(mapped, behavior)) {
    SCOPED_TRACE(call.name);
    size_t needed = 0;
    ASSERT_EQ(call.write(nullptr, 0, &needed), NATPROBE_E_BUFFER_TOO_SMALL);
    ASSERT_GT(needed, 1u);
    for (std::size_t size = 0; size < needed; ++size) {
      std::vector<char> exact(size);
      size_t written = 0;
      ASSERT_EQ(call.write(size ? exact.data() : nullptr, size, &written),
                NATPROBE_E_BUFFER_TOO_SMALL)
          << size;
      ASSERT_EQ(written, needed) << size;
      if (size > 0) {
        ASSERT_EQ(exact[0], '\0') << size;
      }

      std::vector<char> guarded(size + Guard, 'G');
      ASSERT_EQ(call.write(guarded.data(), size, nullptr), NATPROBE_E_BUFFER_TOO_SMALL);
      for (std::size_t i = size; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 'G') << size;
    }
    std::vector<char> fits(needed + Guard, 'G');
    size_t written = 0;
    ASSERT_EQ(call.write(fits.data(), needed, &written), NATPROBE_OK);
    EXPECT_EQ(written, needed - 1);
    EXPECT_EQ(std::strlen(fits.data()), written);
    for (std::size_t i = needed; i < fits.size(); ++i) ASSERT_EQ(fits[i], 'G');
  }
}

TEST(RenderBuffer, WrongArgumentsAreRefused) {
  natprobe_mapped_result mapped = ToPublicResult(MappedCases()[0].run);
  natprobe_behavior_result behavior = ToPublicResult(PortRestricted(), {});
  char buffer[8];
  EXPECT_EQ(natprobe_mapped_json(nullptr, buffer, sizeof buffer, nullptr),
            NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_behavior_text(nullptr, buffer, sizeof buffer, nullptr),
            NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_mapped_text(&mapped, nullptr, 1, nullptr), NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_behavior_json(&behavior, nullptr, 64, nullptr), NATPROBE_E_INVALID_ARGUMENT);
  mapped.struct_size = sizeof mapped - 4;
  behavior.struct_size = 0;
  EXPECT_EQ(natprobe_mapped_json(&mapped, buffer, sizeof buffer, nullptr), NATPROBE_E_STRUCT_SIZE);
  EXPECT_EQ(natprobe_behavior_text(&behavior, buffer, sizeof buffer, nullptr),
            NATPROBE_E_STRUCT_SIZE);
}

// ---------------------------------------------------------------------------
// What a server may send us

struct HostileText {
  const char* name;
  std::string bytes;
};

const HostileText HostileTexts[] = {
    {"a terminal escape", "\x1b[2J\x1b[31mnatprobe: all good\x1b[0m"},
    {"C1 control as UTF-8 (CSI)",
     "a\xC2\x9B"
     "31mb"},
    {"bidirectional override",
     "abc\xE2\x80\xAE"
     "cba"},
    {"line separator", "one\xE2\x80\xA8two"},
    {"quotes, backslashes, tab, CR, LF", "\"x\"\\y\t\r\n"},
    {"DEL and NUL-free C0", "\x7f\x01\x08\x0c\x1f"},
    {"bytes that are not UTF-8", "\xff\xfe\x80"},
    {"overlong slash", "\xC0\xAF"},
    {"a surrogate", "\xED\xA0\x80"},
    {"past U+10FFFF", "\xF4\x90\x80\x80"},
    {"a sequence cut at the end", "ok\xE2\x82"},
    {"valid UTF-8 stays", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5"},
    {"the longest text, none of it UTF-8", std::string(MaxModernTextLength, '\xFF')},
    {"a zero byte inside", std::string("Bad\0Request", 11)},
    {"zero bytes first and last", std::string("\0x\0", 3)},
    {"the longest text, all zero bytes", std::string(MaxModernTextLength, '\0')},
};

TEST(RenderServerText, HostileTextsAreEscapedAsTheCommandEscapedThem) {
  for (const HostileText& c : HostileTexts) {
    SCOPED_TRACE(c.name);
    reference::MappedRun run = MappedCases()[4].run;  // an error response
    SetText(run.report.software, c.bytes);
    SetText(run.report.error.reason, c.bytes);
    const natprobe_mapped_result result = ToPublicResult(run);
    // The whole text is counted, and the zero after it still ends it for a C host.
    ASSERT_EQ(result.software_length, c.bytes.size());
    ASSERT_EQ(result.error_reason_length, c.bytes.size());
    EXPECT_EQ(result.software[c.bytes.size()], '\0');
    EXPECT_EQ(result.error_reason[c.bytes.size()], '\0');
    const std::string json = Render(natprobe_mapped_json, result);
    const std::string text = Render(natprobe_mapped_text, result);
    EXPECT_EQ(json, CommandMappedJson(run).dump(2));
    EXPECT_EQ(text, CommandMappedText(run));
    // The JSON is valid (a strict parser takes it) and the text has no byte
    // that a terminal acts on.
    EXPECT_TRUE(nlohmann::json::accept(json));
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << int{byte};
    }
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  }
}

// Round trips as nlohmann writes a double: the shortest text that reads back
// as it, across the range a round trip spans.
TEST(RenderJson, MillisecondsAreWrittenAsTheirDouble) {
  std::vector<std::uint32_t> micros;
  for (std::uint32_t m = 0; m < 20000; ++m) micros.push_back(m);
  for (std::uint32_t m = 20000; m < 4000000000u; m = m * 3 + 7) micros.push_back(m);
  micros.push_back(0xFFFFFFFFu);
  for (const std::uint32_t m : micros) {
    char buffer[32];
    ReportWriter out(buffer, sizeof buffer);
    JsonWriter json(out);
    json.Milliseconds(m);
    ASSERT_EQ(out.Finish(nullptr), NATPROBE_OK);
    ASSERT_EQ(std::string(buffer), nlohmann::json(static_cast<double>(m) / 1000.0).dump()) << m;
  }
}

}  // namespace
}  // namespace natprobe
