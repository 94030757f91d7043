/* A host of the discovery library built as strict C99 (-std=c99 -pedantic-errors)
 * against natprobe_discovery.h alone, in one program with a C++ unit
 * (discovery_host_cxx.cpp) that includes the same header: the two must agree on
 * every struct's layout and reach the same functions. Then it calls what needs
 * no server: the version, the status texts, a config, the session sizes, the
 * endpoint text forms, and a punch between two sessions in the host's memory.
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
  const uint32_t jobs[] = {NATPROBE_JOB_MAPPED, NATPROBE_JOB_BEHAVIOR, NATPROBE_JOB_LIFETIME,
                           NATPROBE_JOB_PUNCH};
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

/* The punch from C alone: a code, its keys, each host's signed list, and two
 * sessions in the host's memory pumped against each other (no socket: each SEND
 * goes to the other session's receive) until both are done with a pair. */
static natprobe_endpoint loopback(uint8_t last, uint16_t port) {
  natprobe_endpoint endpoint;
  memset(&endpoint, 0, sizeof endpoint);
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = 127;
  endpoint.address[3] = last;
  endpoint.port = port;
  return endpoint;
}

static int same_endpoint(const natprobe_endpoint* a, const natprobe_endpoint* b) {
  return a->family == b->family && a->port == b->port &&
         memcmp(a->address, b->address, sizeof a->address) == 0;
}

static void check_punch(void) {
  static unsigned char memory[2][65536];
  static natprobe_punch_config configs[2];
  natprobe_rendezvous_key_set keys;
  natprobe_candidate candidates[2];
  natprobe_session* sessions[2];
  uint8_t lists[2][NATPROBE_MAX_CANDIDATE_BYTES];
  size_t lengths[2];
  char code[NATPROBE_RENDEZVOUS_CODE_SIZE];
  char canonical[NATPROBE_RENDEZVOUS_CODE_LETTERS + 1];
  uint64_t now = 0;
  uint64_t wake[2] = {0, 0};
  int done[2] = {0, 0};
  int round;
  uint32_t i;

  check(natprobe_session_size(NATPROBE_JOB_PUNCH) > 0 &&
            natprobe_session_size(NATPROBE_JOB_PUNCH) <= sizeof memory[0],
        "a punch session fits the host's block");
  check(natprobe_rendezvous_code_make(code, sizeof code) == NATPROBE_OK, "a code is made");
  check(natprobe_rendezvous_code_normalize(code, canonical, sizeof canonical) == NATPROBE_OK &&
            strlen(canonical) == NATPROBE_RENDEZVOUS_CODE_LETTERS,
        "a made code normalizes to its letters");
  keys.struct_size = sizeof keys;
  check(natprobe_rendezvous_keys(code, &keys) == NATPROBE_OK, "the code gives its keys");
  for (i = 0; i < 2; ++i) {
    candidates[i].kind = NATPROBE_CANDIDATE_HOST;
    candidates[i].endpoint = loopback((uint8_t)(1 + i), (uint16_t)(4000 + i));
    check(natprobe_candidates_write(i, keys.peer_key, &candidates[i], 1, lists[i], sizeof lists[i],
                                    &lengths[i]) == NATPROBE_OK,
          "each host writes its list");
  }
  for (i = 0; i < 2; ++i) {
    natprobe_punch_config* config = &configs[i];
    check(natprobe_punch_config_init(config, i) == NATPROBE_OK, "natprobe_punch_config_init");
    memcpy(config->peer_key, keys.peer_key, sizeof config->peer_key);
    config->local = candidates[i].endpoint;
    memcpy(config->own_candidates, lists[i], lengths[i]);
    config->own_candidates_length = (uint32_t)lengths[i];
    memcpy(config->peer_candidates, lists[1 - i], lengths[1 - i]);
    config->peer_candidates_length = (uint32_t)lengths[1 - i];
    config->peer_source = candidates[1 - i].endpoint;
    if (natprobe_punch_session_init(memory[i], sizeof memory[i], config, 0, &sessions[i]) !=
        NATPROBE_OK) {
      check(0, "natprobe_punch_session_init");
      return;
    }
  }
  for (round = 0; round < 1000 && !(done[0] && done[1]); ++round) {
    uint64_t next = UINT64_MAX;
    for (i = 0; i < 2; ++i) {
      int step;
      for (step = 0; step < 64 && !done[i]; ++step) {
        natprobe_action action;
        action.struct_size = sizeof action;
        if (natprobe_session_poll(sessions[i], now, &action) != NATPROBE_OK) {
          check(0, "natprobe_session_poll");
          return;
        }
        if (action.kind == NATPROBE_ACTION_DONE) done[i] = 1;
        if (action.kind == NATPROBE_ACTION_WAIT) wake[i] = action.wake_at_us;
        if (action.kind != NATPROBE_ACTION_SEND) break;
        if (!done[1 - i] && natprobe_session_receive(sessions[1 - i], now, 0, &configs[i].local,
                                                     action.bytes, action.length) == NATPROBE_OK)
          wake[1 - i] = now;
      }
    }
    for (i = 0; i < 2; ++i)
      if (!done[i] && wake[i] < next) next = wake[i];
    if (next != UINT64_MAX && next > now) now = next;
  }
  check(done[0] && done[1], "both punch sessions are done");
  for (i = 0; i < 2 && done[0] && done[1]; ++i) {
    natprobe_punch_report report;
    check(natprobe_punch_report_init(&report) == NATPROBE_OK, "natprobe_punch_report_init");
    check(natprobe_punch_result(sessions[i], &report) == NATPROBE_OK, "natprobe_punch_result");
    check(report.end == NATPROBE_END_COMPLETED, "each punch found a pair");
    check(same_endpoint(&report.remote, &candidates[1 - i].endpoint),
          "the pair's remote is the other host");
  }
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
  check_punch();

  if (failures == 0) printf("discovery host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
