/* A host of the discovery library built as strict C99 (-std=c99 -pedantic-errors)
 * against natprobe_discovery.h alone, in one program with a C++ unit
 * (discovery_host_cxx.cpp) that includes the same header: the two must agree on
 * every struct's layout and reach the same functions. Then it calls what needs
 * no server: the version, the status texts, a config, the session sizes and the
 * endpoint text forms.
 *
 * While the library's bodies are still placeholders (natprobe_version answers
 * NATPROBE_E_UNSUPPORTED), only the linkage and the layouts are checked. */
#include <stdio.h>
#include <string.h>

#include "discovery_layout.h"

/* From the C++ unit. */
const size_t* natprobe_abi_cxx_layout(size_t* count);
int natprobe_abi_cxx_version(uint32_t* version);
size_t natprobe_abi_cxx_session_size(uint32_t job);

static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

static void check_layout(void) {
#define NATPROBE_ABI_ENTRY(expression) expression,
  static const size_t layout[] = {NATPROBE_DISCOVERY_LAYOUT(NATPROBE_ABI_ENTRY)};
#undef NATPROBE_ABI_ENTRY
#define NATPROBE_ABI_NAME(expression) #expression,
  static const char* const names[] = {NATPROBE_DISCOVERY_LAYOUT(NATPROBE_ABI_NAME)};
#undef NATPROBE_ABI_NAME
  size_t count = 0;
  const size_t* cxx = natprobe_abi_cxx_layout(&count);
  size_t i;
  check(count == sizeof layout / sizeof layout[0], "the C++ unit lists as many layout facts");
  for (i = 0; i < count && i < sizeof layout / sizeof layout[0]; ++i) {
    if (layout[i] != cxx[i]) {
      fprintf(stderr, "FAIL: %s is %lu in C, %lu in C++\n", names[i], (unsigned long)layout[i],
              (unsigned long)cxx[i]);
      ++failures;
    }
  }
  check(sizeof(natprobe_endpoint) >= 19, "natprobe_endpoint holds family, 16 address bytes, port");
  check(sizeof(natprobe_socket) == sizeof(void*), "natprobe_socket is pointer-sized, like SOCKET");
  /* A host built against 1.0 passes struct_size up to is_local_context: every
   * field added since must begin at or after that end, never inside it. */
  check(offsetof(natprobe_config, skip_hairpin) ==
            offsetof(natprobe_config, is_local_context) + sizeof(void*),
        "skip_hairpin begins where the config of 1.0 ended");
  check(sizeof(natprobe_config) >= offsetof(natprobe_config, skip_hairpin) + sizeof(uint32_t),
        "the config holds skip_hairpin");
}

struct parse_case {
  const char* text;
  int ok;           /* 1: parses */
  uint8_t family;   /* when it parses */
  uint16_t port;    /* default_port is 3478 */
  const char* form; /* natprobe_endpoint_format of the result */
};

static const struct parse_case parse_cases[] = {
    {"192.0.2.1", 1, NATPROBE_FAMILY_IPV4, 3478, "192.0.2.1:3478"},
    {"192.0.2.1:1234", 1, NATPROBE_FAMILY_IPV4, 1234, "192.0.2.1:1234"},
    {"2001:db8::1", 1, NATPROBE_FAMILY_IPV6, 3478, "[2001:db8::1]:3478"},
    {"[2001:db8::1]:5349", 1, NATPROBE_FAMILY_IPV6, 5349, "[2001:db8::1]:5349"},
    {"stun.example", 0, 0, 0, ""},    /* names are the host's to resolve */
    {"192.0.2.1:70000", 0, 0, 0, ""}, /* no such port */
    {"", 0, 0, 0, ""},
};

static void check_endpoints(void) {
  size_t i;
  natprobe_endpoint endpoint;
  char text[64];
  size_t written = 0;
  for (i = 0; i < sizeof parse_cases / sizeof parse_cases[0]; ++i) {
    const struct parse_case* c = &parse_cases[i];
    char what[160];
    int status;
    memset(&endpoint, 0, sizeof endpoint);
    status = natprobe_endpoint_parse(c->text, 3478, &endpoint);
    snprintf(what, sizeof what, "natprobe_endpoint_parse(\"%s\") %s", c->text,
             c->ok ? "parses" : "is refused");
    check((status == NATPROBE_OK) == c->ok, what);
    if (!c->ok || status != NATPROBE_OK) continue;
    snprintf(what, sizeof what, "\"%s\": family %d, port %d", c->text, c->family, c->port);
    check(endpoint.family == c->family && endpoint.port == c->port, what);
    memset(text, 'x', sizeof text);
    status = natprobe_endpoint_format(&endpoint, text, sizeof text, &written);
    snprintf(what, sizeof what, "\"%s\" formats as \"%s\"", c->text, c->form);
    check(status == NATPROBE_OK && strcmp(text, c->form) == 0 && written == strlen(c->form), what);
  }

  check(natprobe_endpoint_parse("192.0.2.1:1234", 0, &endpoint) == NATPROBE_OK &&
            memcmp(endpoint.address, "\300\000\002\001", 4) == 0,
        "an IPv4 address sits in address[0..3] in network order");
  check(natprobe_endpoint_parse(NULL, 3478, &endpoint) != NATPROBE_OK, "a null text is refused");

  /* Too small a buffer says the size needed, and that size is enough. */
  written = 0;
  check(natprobe_endpoint_format(&endpoint, text, 4, &written) == NATPROBE_E_BUFFER_TOO_SMALL,
        "natprobe_endpoint_format into 4 bytes: buffer too small");
  check(written > strlen("192.0.2.1:1234") - 1 && written <= sizeof text,
        "natprobe_endpoint_format says the size needed");
  check(written <= sizeof text &&
            natprobe_endpoint_format(&endpoint, text, written, NULL) == NATPROBE_OK &&
            strcmp(text, "192.0.2.1:1234") == 0,
        "natprobe_endpoint_format into the size it asked for");

  memset(&endpoint, 0, sizeof endpoint);
  endpoint.family = NATPROBE_FAMILY_NONE;
  check(natprobe_endpoint_format(&endpoint, text, sizeof text, &written) == NATPROBE_OK &&
            text[0] == '\0' && written == 0,
        "no endpoint formats as \"\"");
}

static void check_config_and_sessions(void) {
  natprobe_config config;
  const uint32_t jobs[] = {NATPROBE_JOB_MAPPED, NATPROBE_JOB_BEHAVIOR, NATPROBE_JOB_LIFETIME};
  size_t i;
  memset(&config, 0xA5, sizeof config);
  check(natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR) == NATPROBE_OK,
        "natprobe_config_init(behaviour)");
  check(config.struct_size == sizeof config, "the config's struct_size is the caller's sizeof");
  check(config.job == NATPROBE_JOB_BEHAVIOR, "the config's job is the one asked for");
  check(config.host_socket == NATPROBE_SOCKET_NONE, "the config uses no host socket");
  check(config.progress == NULL && config.is_local_address == NULL, "the config has no callbacks");
  check(config.skip_hairpin == 0, "the config runs the hairpin test");
  check(natprobe_config_init(NULL, NATPROBE_JOB_MAPPED) == NATPROBE_E_INVALID_ARGUMENT,
        "natprobe_config_init(NULL): invalid argument");
  check(natprobe_config_init(&config, 99) != NATPROBE_OK,
        "natprobe_config_init(job 99) is refused");

  for (i = 0; i < sizeof jobs / sizeof jobs[0]; ++i) {
    const size_t size = natprobe_session_size(jobs[i]);
    check(size > 0, "natprobe_session_size of each job is more than nothing");
    check(natprobe_abi_cxx_session_size(jobs[i]) == size, "C and C++ get the same session size");
  }
  check(natprobe_session_size(0) == 0 && natprobe_session_size(99) == 0,
        "natprobe_session_size of an unknown job is 0");
}

int main(void) {
  uint32_t version = 0;
  uint32_t cxx_version = 0;
  const char* text = NULL;
  char expected[32];
  int status;
  int code;

  check_layout();

  for (code = -1; code <= NATPROBE_E_UNSUPPORTED + 1; ++code) {
    const char* words = natprobe_status_text(code);
    check(words != NULL && words[0] != '\0', "natprobe_status_text is never null or empty");
  }

  status = natprobe_version(&version, &text);
  check(natprobe_abi_cxx_version(&cxx_version) == status,
        "C and C++ reach the same natprobe_version");
  if (status == NATPROBE_E_UNSUPPORTED) {
    check(natprobe_session_size(NATPROBE_JOB_MAPPED) ==
              natprobe_abi_cxx_session_size(NATPROBE_JOB_MAPPED),
          "C and C++ reach the same natprobe_session_size");
    if (failures == 0) printf("discovery host: placeholder bodies; linkage and layout checked\n");
    return failures == 0 ? 0 : 1;
  }

  check(status == NATPROBE_OK, "natprobe_version answers");
  check(version ==
            ((uint32_t)NATPROBE_DISCOVERY_VERSION_MAJOR << 16 |
             (uint32_t)NATPROBE_DISCOVERY_VERSION_MINOR << 8 | NATPROBE_DISCOVERY_VERSION_PATCH),
        "the library's version is the header's");
  check(cxx_version == version, "C++ sees the same version");
  snprintf(expected, sizeof expected, "%d.%d.%d", NATPROBE_DISCOVERY_VERSION_MAJOR,
           NATPROBE_DISCOVERY_VERSION_MINOR, NATPROBE_DISCOVERY_VERSION_PATCH);
  check(text != NULL && strcmp(text, expected) == 0, "the version text is MAJOR.MINOR.PATCH");
  check(natprobe_version(&version, NULL) == NATPROBE_OK, "natprobe_version without a text");
  check(strcmp(natprobe_status_text(NATPROBE_OK), natprobe_status_text(NATPROBE_E_NO_ANSWER)) != 0,
        "different statuses have different words");

  check_config_and_sessions();
  check_endpoints();

  if (failures == 0) printf("discovery host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
