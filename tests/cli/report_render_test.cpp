// The nat report rendered from made-up probe reports, no sockets: the headline
// carries the caveats that limit the NAT type, and the text and the JSON say the
// same things because both come from one set of findings.
#include "report_render.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "natprobe.h"
#include "natprobe_discovery.h"
#include "transaction_render.h"

namespace natprobe::cli {
namespace {

constexpr EndpointAddress Server{3478, 0xC6336410};    // 198.51.100.16
constexpr EndpointAddress Diagonal{3479, 0xC6336411};  // 198.51.100.17
constexpr EndpointAddress Mapped{40000, 0xCB007101};   // 203.0.113.1
constexpr EndpointAddress Elsewhere{40002, 0xCB007101};

// A probe that saw everything a port-restricted cone shows.
ProbeReport PortRestrictedReport() {
  ProbeReport report{};
  report.natType = NatPortRestrictedCone;
  report.server = Server;
  report.primaryLocal = {32106, 0};
  report.secondaryLocal = {32108, 0};
  report.mappedAddress = Mapped;
  report.changedAddress = Diagonal;
  report.sameMapping = true;
  report.elapsedMilliseconds = 3400;
  for (int i = 0; i < ProbeTestCount; ++i) {
    TestReport& test = report.tests[i];
    test.testId = ClassicProbePlan[i].testId;
    test.requestsSent = 8;
  }
  report.tests[ProbeTest1] = {1, 1, Server, true, Server, Mapped, 0, 0};
  report.tests[ProbeTest10] = {10, 1, Diagonal, true, Diagonal, Mapped, 0, 0};
  report.tests[ProbeTest2].destination = Server;
  report.tests[ProbeTest3].destination = Server;
  report.tests[ProbeTest11].destination = Mapped;
  report.tests[ProbeTest11].requestsSent = 7;
  return report;
}

std::vector<std::string> TextLines(const ProbeReport& report) {
  std::ostringstream out;
  WriteProbeText(out, report, WireChoice::Classic);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct HeadlineCase {
  const char* name;
  void (*change)(ProbeReport& report);
  std::vector<std::string> qualifierKeys;
  const char* words;  // what the headline must say, "" for the bare title
  bool lowerBound;
};

const HeadlineCase HeadlineCases[] = {
    {"a server that supports the classification", [](ProbeReport&) {}, {}, "", false},
    {"no second address",
     [](ProbeReport& r) {
       r.changedAddress = {};
       r.tests[ProbeTest10] = {10, 0, {}, false, {}, {}, 0, 0};
     },
     {"no-changed-address"},
     "lower bound",
     true},
    {"change requests ignored",
     [](ProbeReport& r) {
       r.changeIgnored = true;
       r.tests[ProbeTest2].wrongSource = 7;
     },
     {"change-request-ignored"},
     "not to be trusted",
     false},
    {"ended by the deadline",
     [](ProbeReport& r) { r.deadlineReached = true; },
     {"deadline-reached"},
     "deadline",
     false},
    {"no second address and ended by the deadline",
     [](ProbeReport& r) {
       r.changedAddress = {};
       r.deadlineReached = true;
     },
     {"no-changed-address", "deadline-reached"},
     "lower bound",
     true},
};

TEST(ReportRender, CaveatsOnTheTypeAreInTheHeadline) {
  for (const HeadlineCase& c : HeadlineCases) {
    SCOPED_TRACE(c.name);
    ProbeReport report = PortRestrictedReport();
    c.change(report);
    const nlohmann::ordered_json json = ProbeToJson(report, WireChoice::Classic);
    const nlohmann::ordered_json& type = json["natType"];
    const std::string headline = type["headline"];
    const std::vector<std::string> lines = TextLines(report);
    ASSERT_GE(lines.size(), 2u);

    EXPECT_EQ("NAT type: " + headline, lines[0]);
    EXPECT_EQ(0u, headline.rfind("Port-restricted-cone NAT", 0)) << headline;
    EXPECT_EQ(c.lowerBound, type["lowerBound"]);
    EXPECT_EQ(c.lowerBound, json["lowerBound"]);
    std::vector<std::string> keys;
    for (const auto& qualifier : type["qualifiers"]) {
      keys.push_back(qualifier["key"]);
      EXPECT_NE(std::string::npos, headline.find(qualifier["text"].get<std::string>()));
    }
    EXPECT_EQ(c.qualifierKeys, keys);
    // Each qualifier's caveat is also a warning, with the whole explanation.
    for (const std::string& key : c.qualifierKeys) {
      bool warned = false;
      for (const auto& warning : json["warnings"]) warned = warned || warning["key"] == key;
      EXPECT_TRUE(warned) << key;
    }
    if (c.qualifierKeys.empty()) {
      EXPECT_EQ("Port-restricted-cone NAT", headline);
      EXPECT_EQ("  " + type["meaning"].get<std::string>(), lines[1]);
    } else {
      EXPECT_NE(std::string::npos, headline.find(c.words)) << headline;
      // The meaning then reads as what the type would mean, not as a finding.
      EXPECT_EQ(0u, lines[1].rfind("  If so, one public endpoint", 0)) << lines[1];
    }
  }
}

TEST(ReportRender, TextAndJsonShowTheSameFindingPerTest) {
  ProbeReport symmetric = PortRestrictedReport();
  symmetric.natType = NatSymmetric;
  symmetric.sameMapping = false;
  symmetric.tests[ProbeTest10].mapped = Elsewhere;
  ProbeReport unanswered = PortRestrictedReport();
  unanswered.natType = NatUdpBlocked;
  unanswered.mappedAddress = {};
  unanswered.changedAddress = {};
  for (TestReport& test : unanswered.tests) {
    test = {test.testId, 0, {}, false, {}, {}, 0, 0};
  }
  unanswered.tests[ProbeTest1].requestsSent = 7;
  unanswered.tests[ProbeTest1].destination = Server;
  ProbeReport ignoresChange = PortRestrictedReport();
  ignoresChange.changeIgnored = true;
  ignoresChange.tests[ProbeTest2].wrongSource = 7;
  ignoresChange.tests[ProbeTest3].wrongSource = 7;
  ProbeReport dnsStub = PortRestrictedReport();
  dnsStub.changedAddress = {53, 0x7F000035};  // 127.0.0.53:53
  dnsStub.tests[ProbeTest10] = {10, 0, {}, false, {}, {}, 0, 0};
  dnsStub.tests[ProbeTest11] = {11, 0, {}, false, {}, {}, 0, 0};
  ProbeReport errors = unanswered;
  errors.errorAnswers = 7;

  struct Case {
    const char* name;
    ProbeReport report;
    // A phrase each test's finding must hold, in plan order.
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"port-restricted",
       PortRestrictedReport(),
       {"mapped to 203.0.113.1:40000", "the same mapping as test 1",
        "no answer to 8 requests: datagrams from an address not yet contacted are filtered",
        "no answer to 8 requests: datagrams from another port of a contacted address are filtered",
        "no answer to 7 requests: the translator does not hairpin"}},
      {"symmetric",
       symmetric,
       {"answered by 198.51.100.16:3478", "a different mapping than test 1 (symmetric)",
        "are filtered", "are filtered", "does not hairpin"}},
      {"nothing answered",
       unanswered,
       {"no answer to 7 requests", "not sent: test 1 was never answered",
        "not sent: no request could leave this host", "not sent: no request could leave this host",
        "not sent: test 1 was never answered"}},
      // The silence of the change tests is the server's, not the translator's.
      {"CHANGE-REQUEST ignored",
       ignoresChange,
       {"mapped to", "the same mapping",
        "no answer to 8 requests: the server cannot tell, it ignores CHANGE-REQUEST (7 answers",
        "no answer to 8 requests: the server cannot tell, it ignores CHANGE-REQUEST (7 answers",
        "does not hairpin"}},
      {"a CHANGED-ADDRESS that cannot be the server's",
       dnsStub,
       {"mapped to", "not sent: the server's other address 127.0.0.53:53 is not usable",
        "says nothing, the server's other address is not usable",
        "says nothing, the server's other address is not usable",
        "not sent: no answer from the server's other address confirmed the public address"}},
      {"errors instead of answers", errors, {"no answer to 7 requests", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::ordered_json json = ProbeToJson(c.report, WireChoice::Classic);
    const std::vector<std::string> lines = TextLines(c.report);
    ASSERT_EQ(static_cast<std::size_t>(ProbeTestCount), json["tests"].size());
    for (int i = 0; i < ProbeTestCount; ++i) {
      const nlohmann::ordered_json& test = json["tests"][static_cast<std::size_t>(i)];
      const std::string finding = test["finding"];
      SCOPED_TRACE(finding);
      EXPECT_NE(std::string::npos, finding.find(c.findings[static_cast<std::size_t>(i)]));
      // The test's line in the text: its id and name from the plan, then the finding.
      const std::string start = std::string(c.report.tests[i].answered ? "[+]" : "[-]") + " test " +
                                std::to_string(ClassicProbePlan[i].testId);
      bool shown = false;
      for (const std::string& line : lines) {
        if (line.find(start) != std::string::npos &&
            line.find(ClassicProbePlan[i].name) != std::string::npos) {
          shown = line.size() >= finding.size() &&
                  line.compare(line.size() - finding.size(), finding.size(), finding) == 0;
        }
      }
      EXPECT_TRUE(shown) << "no text line ends with the JSON finding";
      EXPECT_EQ(ClassicProbePlan[i].name, test["name"].get<std::string>());
      EXPECT_EQ(ClassicProbePlan[i].socket == ProbeSocket::Primary ? "primary" : "secondary",
                test["socket"].get<std::string>());
    }
  }
}

// The last line of a text report.
std::string ClosingLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start + 1, end - start);
}

// nat and behavior close with the same words for the same time: milliseconds
// below a second, tenths of seconds from one on, and no "0 ms".
TEST(ReportRender, EveryClosingLineWritesTimeByOneRule) {
  struct Case {
    std::uint32_t milliseconds;
    const char* words;
  };
  const Case cases[] = {
      {0, "under 1 ms"}, {1, "1 ms"},       {142, "142 ms"},       {999, "999 ms"},
      {1000, "1.0 s"},   {1449, "1.4 s"},   {1450, "1.5 s"},       {3400, "3.4 s"},
      {59999, "60.0 s"}, {60012, "60.0 s"}, {3600000, "3600.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(c.words, FormatDuration(c.milliseconds));

    ProbeReport probe = PortRestrictedReport();
    probe.elapsedMilliseconds = c.milliseconds;
    std::ostringstream natText;
    WriteProbeText(natText, probe, WireChoice::Classic);
    EXPECT_EQ(std::string("Done in ") + c.words + ".", ClosingLine(natText.str()));

    natprobe_behavior_result behavior{};
    natprobe_behavior_result_init(&behavior);
    behavior.elapsed_ms = c.milliseconds;
    EXPECT_EQ(std::string("Done in ") + c.words + ".",
              ClosingLine(LibraryReport(natprobe_behavior_text, behavior)));

    behavior.lifetime_asked = 1;
    behavior.lifetime.elapsed_ms = c.milliseconds;
    EXPECT_EQ(std::string("Done in ") + c.words + ", and the lifetime test in " + c.words + ".",
              ClosingLine(LibraryReport(natprobe_behavior_text, behavior)));
  }
}

// A server that sent something other than binding answers is named for what
// it sent, and an other address that cannot be the server's limits the type.
TEST(ReportRender, SaysWhatTheServerSentInsteadOfAnAnswer) {
  struct Case {
    const char* name;
    void (*change)(ProbeReport& report);
    const char* warningKey;
    const char* words;  // in the warning's message
    const char* headline;
  };
  const Case cases[] = {
      {"errors", [](ProbeReport& r) { r.errorAnswers = 3; }, "no-binding-answer",
       "answered with an error response", "UDP blocked (not a binding answer: an error)"},
      {"echoes", [](ProbeReport& r) { r.echoedRequests = 3; }, "no-binding-answer",
       "echoed our requests", "UDP blocked (not a binding answer: our requests echoed)"},
      {"no MAPPED-ADDRESS", [](ProbeReport& r) { r.unusableAnswers = 3; }, "no-binding-answer",
       "without a MAPPED-ADDRESS", "UDP blocked (not a binding answer: no MAPPED-ADDRESS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeReport report{};
    report.natType = NatUdpBlocked;
    report.server = Server;
    for (int i = 0; i < ProbeTestCount; ++i) report.tests[i].testId = ClassicProbePlan[i].testId;
    report.tests[ProbeTest1].requestsSent = 7;
    c.change(report);
    const ProbeFindings findings = FindProbeFindings(report);
    EXPECT_EQ(c.headline, findings.headline);
    bool found = false;
    for (const Caveat& caveat : findings.caveats) {
      found = found || (caveat.key == std::string(c.warningKey) &&
                        caveat.message.find(c.words) != std::string::npos);
    }
    EXPECT_TRUE(found);
  }
  ProbeReport stub = PortRestrictedReport();
  stub.changedAddress = {53, 0x7F000035};
  EXPECT_NE(std::string::npos,
            FindProbeFindings(stub).headline.find("the server's other address is not usable"));
}

struct ServerTextCase {
  const char* name;
  std::string text;  // as the server sent it
  std::string terminal;
  std::string json;
};

// What a server writes reaches the terminal only escaped and JSON only as UTF-8.
TEST(ServerText, IsEscapedForTheTerminalAndMadeValidForJson) {
  const ServerTextCase cases[] = {
      {"plain", "coturn-4.6.1", R"(server says: "coturn-4.6.1")", "coturn-4.6.1"},
      {"a forged line", "x\r\nPublic endpoint: 6.6.6.6:6666",
       R"(server says: "x\r\nPublic endpoint: 6.6.6.6:6666")",
       "x\r\nPublic endpoint: 6.6.6.6:6666"},
      {"ESC and BEL", "\x1b[2J\x07", R"(server says: "\x1B[2J\x07")", "\x1b[2J\x07"},
      {"quotes and backslashes", "a\"b\\c", R"(server says: "a\"b\\c")", "a\"b\\c"},
      {"DEL and a C1 control", "\x7f\xc2\x9b", R"(server says: "\x7F\x9B")", "\x7f\xc2\x9b"},
      {"a bidirectional override",
       "\xe2\x80\xae"
       "abc",
       R"(server says: "\u202Eabc")",
       "\xe2\x80\xae"
       "abc"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "server says: \"caf\xc3\xa9 \xe2\x82\xac\"",
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"invalid bytes", "a\xff\xc3(b", R"(server says: "a\xFF\xC3(b")",
       "a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"an overlong slash and a surrogate", "\xc0\xaf\xed\xa0\x80",
       R"(server says: "\xC0\xAF\xED\xA0\x80")",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut in a sequence", "ok\xe2\x82", R"(server says: "ok\xE2\x82")",
       "ok\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const ServerTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.terminal, QuoteServerText(c.text));
    EXPECT_EQ(c.json, ServerTextJson(c.text));
    // The JSON writer takes it (it throws on invalid UTF-8).
    EXPECT_NO_THROW(nlohmann::json(ServerTextJson(c.text)).dump());
  }
}

}  // namespace
}  // namespace natprobe::cli
