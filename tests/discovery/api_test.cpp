// The discovery library's small functions: endpoints as text and as the
// platform's records, the status words, the version, the init functions and
// the cancel handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "natprobe_discovery.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace {

struct ParseCase {
  const char* text;
  int status;
  const char* formatted;  // natprobe_endpoint_format of the result
};

TEST(DiscoveryEndpoint, ParsesNumericFormsAndFormatsThemBack) {
  const ParseCase cases[] = {
      {"192.0.2.1", NATPROBE_OK, "192.0.2.1:3478"},
      {"192.0.2.1:40000", NATPROBE_OK, "192.0.2.1:40000"},
      {"192.0.2.1:0", NATPROBE_OK, "192.0.2.1:0"},
      {"192.0.2.1:65535", NATPROBE_OK, "192.0.2.1:65535"},
      {"2001:db8::1", NATPROBE_OK, "[2001:db8::1]:3478"},
      {"[2001:db8::1]:5349", NATPROBE_OK, "[2001:db8::1]:5349"},
      {"[2001:DB8:0:0:0:0:0:1]", NATPROBE_OK, "[2001:db8::1]:3478"},
      {"::", NATPROBE_OK, "[::]:3478"},
      {"192.0.2.1:65536", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"192.0.2.1:", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"192.0.2.1:+1", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"192.0.2.1:0003478", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"127.1", NATPROBE_E_INVALID_ARGUMENT, nullptr},             // no shorthand forms
      {"stun.example.org", NATPROBE_E_INVALID_ARGUMENT, nullptr},  // names are the host's
      {"[192.0.2.1]:3478", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"[2001:db8::1", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"[2001:db8::1]x", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"fe80::1%eth0", NATPROBE_E_INVALID_ARGUMENT, nullptr},
      {"", NATPROBE_E_INVALID_ARGUMENT, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    natprobe_endpoint endpoint{};
    ASSERT_EQ(natprobe_endpoint_parse(c.text, NATPROBE_DEFAULT_PORT, &endpoint), c.status);
    if (c.formatted == nullptr) continue;
    char text[64];
    size_t written = 0;
    ASSERT_EQ(natprobe_endpoint_format(&endpoint, text, sizeof text, &written), NATPROBE_OK);
    EXPECT_STREQ(text, c.formatted);
    EXPECT_EQ(written, std::strlen(c.formatted));
  }
  const std::string tooLong(200, '1');
  natprobe_endpoint endpoint{};
  EXPECT_EQ(natprobe_endpoint_parse(tooLong.c_str(), 1, &endpoint), NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_endpoint_parse(nullptr, 1, &endpoint), NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_endpoint_parse("192.0.2.1", 1, nullptr), NATPROBE_E_INVALID_ARGUMENT);
}

TEST(DiscoveryEndpoint, FormatSaysTheSizeNeededWhenTheBufferIsShort) {
  natprobe_endpoint endpoint{};
  ASSERT_EQ(natprobe_endpoint_parse("192.0.2.1:3478", 0, &endpoint), NATPROBE_OK);
  const size_t needed = std::strlen("192.0.2.1:3478") + 1;
  char text[32];
  std::memset(text, 'x', sizeof text);
  size_t written = 0;
  EXPECT_EQ(natprobe_endpoint_format(&endpoint, text, needed - 1, &written),
            NATPROBE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, needed);
  EXPECT_EQ(text[0], 'x');  // nothing written
  EXPECT_EQ(natprobe_endpoint_format(&endpoint, nullptr, 0, &written), NATPROBE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(natprobe_endpoint_format(&endpoint, text, needed, nullptr), NATPROBE_OK);
  EXPECT_STREQ(text, "192.0.2.1:3478");
  // No endpoint: an empty text.
  const natprobe_endpoint none{};
  EXPECT_EQ(natprobe_endpoint_format(&none, text, 1, &written), NATPROBE_OK);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(written, 0u);
  natprobe_endpoint bad{};
  bad.family = 5;
  EXPECT_EQ(natprobe_endpoint_format(&bad, text, sizeof text, &written),
            NATPROBE_E_INVALID_ARGUMENT);
}

TEST(DiscoveryEndpoint, RoundTripsThroughThePlatformRecords) {
  for (const char* text : {"192.0.2.1:3478", "[2001:db8::1]:5349"}) {
    SCOPED_TRACE(text);
    natprobe_endpoint endpoint{};
    ASSERT_EQ(natprobe_endpoint_parse(text, 0, &endpoint), NATPROBE_OK);
    sockaddr_storage storage{};
    size_t length = 0;
    ASSERT_EQ(natprobe_endpoint_to_sockaddr(&endpoint, &storage, sizeof storage, &length),
              NATPROBE_OK);
    const bool v4 = endpoint.family == NATPROBE_FAMILY_IPV4;
    EXPECT_EQ(length, v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(storage.ss_family, v4 ? AF_INET : AF_INET6);
    if (v4) {
      sockaddr_in in{};
      std::memcpy(&in, &storage, sizeof in);
      EXPECT_EQ(ntohs(in.sin_port), 3478);
      EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0xC0000201u);
    }
    natprobe_endpoint back{};
    ASSERT_EQ(natprobe_endpoint_from_sockaddr(&storage, length, &back), NATPROBE_OK);
    EXPECT_EQ(std::memcmp(&back, &endpoint, sizeof back), 0);
    // Too short a record, or too small a buffer, is refused with the size needed.
    EXPECT_EQ(natprobe_endpoint_from_sockaddr(&storage, length - 1, &back),
              NATPROBE_E_INVALID_ARGUMENT);
    EXPECT_EQ(natprobe_endpoint_to_sockaddr(&endpoint, &storage, length - 1, &length),
              NATPROBE_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  const natprobe_endpoint none{};
  sockaddr_storage storage{};
  size_t length = 0;
  EXPECT_EQ(natprobe_endpoint_to_sockaddr(&none, &storage, sizeof storage, &length),
            NATPROBE_E_INVALID_ARGUMENT);
  storage.ss_family = AF_UNSPEC;
  natprobe_endpoint back{};
  EXPECT_EQ(natprobe_endpoint_from_sockaddr(&storage, sizeof storage, &back),
            NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_endpoint_from_sockaddr(nullptr, sizeof storage, &back),
            NATPROBE_E_INVALID_ARGUMENT);
}

TEST(DiscoveryBasics, StatusWordsVersionAndInits) {
  for (int status = -2; status <= 20; ++status) {
    const char* text = natprobe_status_text(status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  EXPECT_STRNE(natprobe_status_text(NATPROBE_E_NO_ANSWER),
               natprobe_status_text(NATPROBE_E_UNREACHABLE));

  uint32_t version = 0;
  const char* text = nullptr;
  ASSERT_EQ(natprobe_version(&version, &text), NATPROBE_OK);
  EXPECT_EQ(version, 0x010000u);
  EXPECT_STREQ(text, "1.0.0");
  EXPECT_EQ(natprobe_version(nullptr, &text), NATPROBE_E_INVALID_ARGUMENT);

  natprobe_config config;
  std::memset(&config, 0x77, sizeof config);
  ASSERT_EQ(natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR), NATPROBE_OK);
  EXPECT_EQ(config.struct_size, sizeof config);
  EXPECT_EQ(config.job, static_cast<uint32_t>(NATPROBE_JOB_BEHAVIOR));
  EXPECT_EQ(config.host_socket, NATPROBE_SOCKET_NONE);
  EXPECT_EQ(config.budget_ms, 0u);
  EXPECT_EQ(config.progress, nullptr);
  EXPECT_EQ(config.is_local_address, nullptr);
  EXPECT_EQ(natprobe_config_init(&config, 0), NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(natprobe_config_init(nullptr, NATPROBE_JOB_MAPPED), NATPROBE_E_INVALID_ARGUMENT);

  natprobe_behavior_result behavior;
  ASSERT_EQ(natprobe_behavior_result_init(&behavior), NATPROBE_OK);
  EXPECT_EQ(behavior.struct_size, sizeof behavior);
  EXPECT_EQ(behavior.lifetime.struct_size, sizeof behavior.lifetime);
  natprobe_mapped_result mapped;
  ASSERT_EQ(natprobe_mapped_result_init(&mapped), NATPROBE_OK);
  EXPECT_EQ(mapped.struct_size, sizeof mapped);
  natprobe_lifetime_result lifetime;
  ASSERT_EQ(natprobe_lifetime_result_init(&lifetime), NATPROBE_OK);
  EXPECT_EQ(lifetime.struct_size, sizeof lifetime);
  EXPECT_EQ(natprobe_mapped_result_init(nullptr), NATPROBE_E_INVALID_ARGUMENT);

  EXPECT_EQ(natprobe_session_size(0), 0u);
  EXPECT_GT(natprobe_session_size(NATPROBE_JOB_BEHAVIOR), 0u);
  EXPECT_GT(natprobe_session_size(NATPROBE_JOB_LIFETIME), 0u);

  natprobe_cancel cancel{};
  EXPECT_EQ(natprobe_cancel_trigger(&cancel), NATPROBE_E_INVALID_ARGUMENT);  // not initialised
  ASSERT_EQ(natprobe_cancel_init(&cancel), NATPROBE_OK);
  EXPECT_EQ(natprobe_cancel_trigger(&cancel), NATPROBE_OK);
  EXPECT_EQ(natprobe_cancel_trigger(&cancel), NATPROBE_OK);
  EXPECT_EQ(natprobe_cancel_init(nullptr), NATPROBE_E_INVALID_ARGUMENT);
}

}  // namespace
