/*
 * natprobe-discovery: how this host can be reached over UDP, as a library.
 *
 * Three jobs, each offered twice:
 *   - the mapped-address query: the public endpoint of one local endpoint
 *     (RFC 8489 by default, RFC 3489 classic and extended on request; IPv4 and
 *     IPv6);
 *   - NAT behaviour discovery (RFC 5780, RFC 4787): mapping, filtering,
 *     hairpinning, port preservation, the public endpoints, with the record of
 *     every test;
 *   - the binding lifetime test: how long an idle binding lives.
 * And, as a session only, the punch: two hosts that met at a rendezvous
 * prove a direct UDP path between them (the last section).
 *
 * Blocking calls (natprobe_mapped_query, natprobe_behavior_discover,
 * natprobe_lifetime_measure) open their own sockets, or use one of the host's,
 * and return when the job is done, its budget is spent or another thread
 * triggers its cancel handle.
 *
 * Sessions run the same engines without any I/O of their own, on the host's
 * sockets and the host's clock: a NAT's mapping belongs to a socket, so only
 * findings made on the socket that will carry the traffic are true for it. The
 * host polls a session for what to send and when to call again, feeds it the
 * datagrams that natprobe_session_owns says are its own, and reads the result
 * when the session says it is done. A session lives in memory the caller
 * provides (natprobe_session_size); the library allocates nothing, starts no
 * thread and writes no file. A session is not thread-safe: one thread at a
 * time may call it; different sessions may run on different threads.
 *
 * Naming: every name starts with natprobe_ (NATPROBE_ for constants), in the
 * lower-case snake_case of the C standard library, so that it cannot be taken
 * for the classic library's Stun* exports and reads the same from C, C++,
 * Python's ctypes or C#'s P/Invoke. Types are structs and fixed-width
 * integers only; no C++ type or exception crosses this boundary.
 *
 * Growing the ABI: every struct the caller passes starts with struct_size,
 * which the caller sets to sizeof the struct it was compiled with (the
 * natprobe_*_init functions do so). The library reads and writes only that
 * much, so a caller built against an older, shorter struct keeps working when
 * fields are added at the end. Every function returns a status (natprobe_status);
 * natprobe_status_text names it in words.
 *
 * Times: microseconds of a monotonic clock with any origin (uint64_t), given by
 * the host with every session call. Durations in the results are milliseconds
 * unless a name says _us.
 *
 * Compiles as C99 and as C++.
 */
#ifndef NATPROBE_DISCOVERY_H
#define NATPROBE_DISCOVERY_H

#include <stddef.h>
#include <stdint.h>

/* The DLL's exports come from its .def file (with their ordinals), the shared
 * object's from its version script; the attribute lets the names out of a core
 * built with hidden visibility. */
#if defined(_WIN32)
#define NATPROBE_DISCOVERY_API
#else
#define NATPROBE_DISCOVERY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
/* Nothing crosses the C boundary as an exception. */
#define NATPROBE_DISCOVERY_NOEXCEPT noexcept
extern "C" {
#else
#define NATPROBE_DISCOVERY_NOEXCEPT
#endif

/* ------------------------------------------------------------------------ */
/* Version and status */

#define NATPROBE_DISCOVERY_VERSION_MAJOR 1
#define NATPROBE_DISCOVERY_VERSION_MINOR 0
#define NATPROBE_DISCOVERY_VERSION_PATCH 0

/* Status codes. NATPROBE_OK is 0; every other code is a reason the call did not
 * do what was asked, or (for the blocking calls) why the job ended early. */
typedef enum natprobe_status {
  NATPROBE_OK = 0,
  NATPROBE_E_INVALID_ARGUMENT = 1, /* a null pointer, or a value out of range */
  NATPROBE_E_STRUCT_SIZE = 2,      /* struct_size smaller than the library can use */
  NATPROBE_E_BUFFER_TOO_SMALL = 3, /* the output does not fit: *written says the size needed */
  NATPROBE_E_BAD_STATE = 4,        /* a call out of order (a result before done, ...) */
  NATPROBE_E_NOT_OURS = 5,         /* the datagram belongs to no request of this session */
  NATPROBE_E_WRONG_JOB = 6,        /* the session runs another job than the call is for */
  NATPROBE_E_CANCELLED = 7,        /* the cancel handle was triggered */
  NATPROBE_E_NO_ANSWER = 8,        /* the server never answered */
  NATPROBE_E_UNREACHABLE = 9,      /* the platform reported the server unreachable */
  NATPROBE_E_BIND_FAILED = 10,     /* the local endpoint could not be bound */
  NATPROBE_E_SOCKET = 11,          /* a socket could not be opened, waited on or read */
  NATPROBE_E_SERVER_ERROR = 12,    /* the server answered, but with an error */
  NATPROBE_E_UNSUPPORTED = 13      /* not offered by this build or for this family/format */
} natprobe_status;

/* The words for a status, e.g. "the server never answered"; never null. */
NATPROBE_DISCOVERY_API const char* natprobe_status_text(int status) NATPROBE_DISCOVERY_NOEXCEPT;

/* The library's version: major << 16 | minor << 8 | patch. Also fills *text
 * (when not null) with a static string such as "1.0.0". */
NATPROBE_DISCOVERY_API int natprobe_version(uint32_t* version,
                                            const char** text) NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Endpoints */

#define NATPROBE_FAMILY_NONE 0
#define NATPROBE_FAMILY_IPV4 4
#define NATPROBE_FAMILY_IPV6 6

/* An address and port. family NATPROBE_FAMILY_NONE: no endpoint. IPv4 uses
 * address[0..3], in network order; port is in host order. */
typedef struct natprobe_endpoint {
  uint8_t family;
  uint8_t address[16];
  uint16_t port;
} natprobe_endpoint;

/* Reads a numeric endpoint: "192.0.2.1", "192.0.2.1:3478", "2001:db8::1",
 * "[2001:db8::1]:3478". Without a port, default_port is taken. Names are not
 * looked up: the host resolves them as it likes. */
NATPROBE_DISCOVERY_API int natprobe_endpoint_parse(const char* text, uint16_t default_port,
                                                   natprobe_endpoint* endpoint)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* Writes "192.0.2.1:3478" or "[2001:db8::1]:3478" (and "" for no endpoint)
 * with its terminating zero; *written (may be null) gets the length without it,
 * or the size needed on NATPROBE_E_BUFFER_TOO_SMALL. */
NATPROBE_DISCOVERY_API int natprobe_endpoint_format(const natprobe_endpoint* endpoint, char* buffer,
                                                    size_t size,
                                                    size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;

/* Between endpoints and the platform's struct sockaddr_in / sockaddr_in6
 * (passed as void* so that this header needs no socket headers). */
NATPROBE_DISCOVERY_API int natprobe_endpoint_from_sockaddr(
    const void* sockaddr, size_t length, natprobe_endpoint* endpoint) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_endpoint_to_sockaddr(const natprobe_endpoint* endpoint,
                                                         void* storage, size_t size, size_t* length)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Configuration */

#define NATPROBE_JOB_MAPPED 1
#define NATPROBE_JOB_BEHAVIOR 2
#define NATPROBE_JOB_LIFETIME 3

#define NATPROBE_FORMAT_MODERN 0   /* RFC 8489 */
#define NATPROBE_FORMAT_CLASSIC 1  /* RFC 3489 */
#define NATPROBE_FORMAT_EXTENDED 2 /* RFC 3489 with 32-bit attribute lengths */

#define NATPROBE_DEFAULT_PORT 3478

/* The most sockets a session uses: the lifetime test's probes and its sender. */
#define NATPROBE_MAX_SOCKETS 64

/* A socket of the host's, for the blocking calls: a file descriptor on POSIX,
 * a SOCKET on Windows. NATPROBE_SOCKET_NONE: the library opens its own. */
typedef intptr_t natprobe_socket;
#define NATPROBE_SOCKET_NONE ((natprobe_socket)-1)

/* Whether an address belongs to this host: a public endpoint equal to one of
 * the host's own addresses means there is no translator. Return 1 for yes. */
typedef int (*natprobe_local_address_fn)(void* context, const natprobe_endpoint* address);

/* Where a blocking run stands, for a progress display. */
typedef struct natprobe_progress {
  uint32_t struct_size;
  uint32_t job; /* NATPROBE_JOB_BEHAVIOR or NATPROBE_JOB_LIFETIME */
  uint32_t elapsed_ms;
  uint32_t tests_decided; /* behaviour discovery: tests answered, silent or unsupported */
  uint32_t tests_running;
  uint8_t test_states[8];    /* NATPROBE_TEST_* by test index */
  uint32_t lifetime_idle_ms; /* the lifetime test: the idle time reached so far */
  uint32_t lifetime_max_ms;
  uint32_t lifetime_alive_ms; /* the longest idle time a binding survived so far (0: none) */
  uint32_t lifetime_dead_ms;  /* the shortest it did not survive so far (0: none) */
} natprobe_progress;

typedef void (*natprobe_progress_fn)(void* context, const natprobe_progress* progress);

/* One job's configuration, for a blocking call or a session. */
typedef struct natprobe_config {
  uint32_t struct_size;
  uint32_t job;             /* NATPROBE_JOB_* */
  natprobe_endpoint server; /* the server's primary address and port */
  uint32_t format;          /* the mapped query only: NATPROBE_FORMAT_*; classic and
                               extended are IPv4 only */
  uint32_t budget_ms;       /* the whole job, first request to giving up; 0: the
                               job's default (3000 ms for the query and discovery) */
  uint32_t lifetime_max_ms; /* the lifetime test: the longest idle time tried
                               (1000..3600000; 0: 60000). Blocking discovery: above 0,
                               the lifetime test runs after the other tests */
  uint32_t round_trip_us;   /* the lifetime test: the round trip to pace requests by
                               (0: unknown) */

  /* Blocking calls: where to bind (family NONE: the wildcard of the server's
   * family; port 0: chosen by the system), or a socket of the host's, already
   * bound, used as it is (the mapping socket of discovery) and not closed. */
  natprobe_endpoint local;
  natprobe_socket host_socket;
  natprobe_progress_fn progress; /* may be null */
  void* progress_context;

  /* Sessions: the host's sockets by index, as bound (their ports read back).
   * The query takes one; discovery two (0: the mapping socket, the one the
   * findings are about; 1: the filtering socket); the lifetime test up to
   * NATPROBE_MAX_SOCKETS (probes 0..count-2, then the sender). */
  uint32_t socket_count;
  natprobe_endpoint sockets[NATPROBE_MAX_SOCKETS];

  /* Optional (both kinds): tells whether a public address is the host's own. */
  natprobe_local_address_fn is_local_address;
  void* is_local_context;

  /* Added after version 1.0 (a shorter struct_size reads it as 0). */
  uint32_t skip_hairpin; /* discovery: 1: the hairpin request is never sent, and
                            hairpinning is NATPROBE_NOT_TESTED (for networks whose
                            firewalls take a datagram to the own public address
                            for an attack); every other finding is unchanged.
                            Above 1: NATPROBE_E_INVALID_ARGUMENT */
} natprobe_config;

/* Sets struct_size, the job and every default (host_socket NATPROBE_SOCKET_NONE;
 * skip_hairpin 0: discovery runs the hairpin test). */
NATPROBE_DISCOVERY_API int natprobe_config_init(natprobe_config* config,
                                                uint32_t job) NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Results */

/* How a job ended. */
#define NATPROBE_END_COMPLETED 0      /* every finding decided, or the query answered */
#define NATPROBE_END_BUDGET 1         /* the budget ended it with findings undecided */
#define NATPROBE_END_NO_ANSWER 2      /* the server never answered */
#define NATPROBE_END_UNREACHABLE 3    /* the platform reported the server unreachable */
#define NATPROBE_END_BIND_FAILED 4    /* the local endpoint could not be bound */
#define NATPROBE_END_LOCAL_FAILURE 5  /* a socket wait or the random source failed */
#define NATPROBE_END_CANCELLED 6      /* the cancel handle or natprobe_session_cancel */
#define NATPROBE_END_ERROR_RESPONSE 7 /* the query: the server answered with an error */
#define NATPROBE_END_UNUSABLE_ANSWER                                                \
  8                             /* the query: an answer with comprehension-required \
                                   attributes unknown to us (RFC 8489: a failure) */
#define NATPROBE_END_NOT_SENT 9 /* the query: no request could be sent */

/* What the platform said about the server, for NATPROBE_END_UNREACHABLE. */
#define NATPROBE_FAILURE_NONE 0
#define NATPROBE_FAILURE_PORT_UNREACHABLE 1
#define NATPROBE_FAILURE_HOST_UNREACHABLE 2
#define NATPROBE_FAILURE_NETWORK_UNREACHABLE 3
#define NATPROBE_FAILURE_PROHIBITED 4
#define NATPROBE_FAILURE_OTHER 5

typedef struct natprobe_failure {
  uint32_t kind;          /* NATPROBE_FAILURE_* */
  natprobe_endpoint peer; /* the destination the report names (family NONE: unnamed) */
  int32_t platform_error; /* errno or WSA error */
  uint32_t on_send;       /* 1: reported by a send rather than brought back by the network */
} natprobe_failure;

#define NATPROBE_MAPPED_FROM_NONE 0
#define NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS 1
#define NATPROBE_MAPPED_FROM_MAPPED_ADDRESS 2

/* A server's text is raw bytes, not always UTF-8, and a zero byte may be one of
 * them: its _length field counts them all (at most NATPROBE_MAX_TEXT - 1), and a
 * zero follows them, so that a host may still read the array as a C string (cut
 * at the first zero). The reports write all _length bytes. */
#define NATPROBE_MAX_TEXT 764 /* a server's text, with its terminating zero */
#define NATPROBE_MAX_UNKNOWN_ATTRIBUTES 16

typedef struct natprobe_mapped_result {
  uint32_t struct_size;
  uint32_t end;    /* NATPROBE_END_* */
  uint32_t format; /* as asked */
  natprobe_endpoint server;
  natprobe_endpoint requested_local; /* family NONE: none was asked for */
  natprobe_endpoint local;           /* as bound, the port read back */
  uint32_t requests_sent;
  natprobe_endpoint answered_from;
  natprobe_endpoint mapped;              /* the public endpoint (family NONE: none) */
  uint32_t mapped_from;                  /* NATPROBE_MAPPED_FROM_* */
  natprobe_endpoint other_family_mapped; /* a mapped address of the other family
                                            than the server's: not this socket's */
  uint32_t error_code;                   /* NATPROBE_END_ERROR_RESPONSE: e.g. 400 */
  char error_reason[NATPROBE_MAX_TEXT];
  uint32_t error_reason_length; /* its bytes, zeros inside counted */
  uint16_t unknown_attributes[NATPROBE_MAX_UNKNOWN_ATTRIBUTES];
  uint32_t unknown_attribute_count;
  char software[NATPROBE_MAX_TEXT]; /* SOFTWARE (modern) or SERVER (classic), raw bytes */
  uint32_t software_length;         /* as error_reason_length */
  natprobe_failure failure;         /* NATPROBE_END_UNREACHABLE and NOT_SENT */
  uint32_t ignored_datagrams;       /* answered nothing of ours */
  uint32_t echoed_requests;         /* of those, our own request sent back */
  uint32_t elapsed_ms;
} natprobe_mapped_result;

/* The findings. UNKNOWN: the path gave nothing to decide by; CANNOT_TELL: the
 * server could not support the test (see server_limit). */
#define NATPROBE_MAPPING_UNKNOWN 0
#define NATPROBE_MAPPING_CANNOT_TELL 1
#define NATPROBE_MAPPING_NONE 2 /* no translator */
#define NATPROBE_MAPPING_ENDPOINT_INDEPENDENT 3
#define NATPROBE_MAPPING_ADDRESS_DEPENDENT 4
#define NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT 5

#define NATPROBE_FILTERING_UNKNOWN 0
#define NATPROBE_FILTERING_CANNOT_TELL 1
#define NATPROBE_FILTERING_ENDPOINT_INDEPENDENT 2
#define NATPROBE_FILTERING_ADDRESS_DEPENDENT 3
#define NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT 4

#define NATPROBE_UNKNOWN 0
#define NATPROBE_NO 1
#define NATPROBE_YES 2
#define NATPROBE_NOT_TESTED 3 /* hairpinning only: skipped on request (skip_hairpin) */

/* Why the server cannot support a test. */
#define NATPROBE_LIMIT_NONE 0
#define NATPROBE_LIMIT_NO_OTHER_ADDRESS 1
#define NATPROBE_LIMIT_OTHER_ADDRESS_NOT_USABLE 2
#define NATPROBE_LIMIT_CHANGE_IGNORED 3
#define NATPROBE_LIMIT_WRONG_SOCKET 4
#define NATPROBE_LIMIT_ERROR_RESPONSE 5

#define NATPROBE_OTHER_FROM_NONE 0
#define NATPROBE_OTHER_FROM_OTHER_ADDRESS 1
#define NATPROBE_OTHER_FROM_CHANGED_ADDRESS 2

/* The tests, by index in natprobe_behavior_result.tests. */
#define NATPROBE_TEST_MAPPING_1 0   /* mapping socket to the server: the first exchange */
#define NATPROBE_TEST_MAPPING_2 1   /* mapping socket to the other address, primary port */
#define NATPROBE_TEST_MAPPING_3 2   /* mapping socket to the other address and port */
#define NATPROBE_TEST_FILTERING_1 3 /* filtering socket to the server */
#define NATPROBE_TEST_FILTERING_2 4 /* filtering socket, change IP and port */
#define NATPROBE_TEST_FILTERING_3 5 /* filtering socket, change port */
#define NATPROBE_TEST_HAIRPIN 6     /* mapping socket to its own public endpoint */
#define NATPROBE_BEHAVIOR_TESTS 7

/* A test's state. */
#define NATPROBE_TEST_NOT_RUN 0
#define NATPROBE_TEST_RUNNING 1
#define NATPROBE_TEST_ANSWERED 2
#define NATPROBE_TEST_SILENT 3
#define NATPROBE_TEST_UNSUPPORTED 4
#define NATPROBE_TEST_CUT 5

typedef struct natprobe_test_record {
  uint32_t state;                /* NATPROBE_TEST_* state */
  natprobe_endpoint destination; /* where its requests went */
  uint32_t requests_sent;
  natprobe_endpoint answered_from;
  natprobe_endpoint mapped; /* answered: the mapped address */
  uint32_t round_trip_us;   /* answered: request to answer */
  uint32_t decided_at_ms;   /* since the start */
  uint32_t server_limit;    /* NATPROBE_LIMIT_*, for unsupported */
  uint32_t error_code;      /* NATPROBE_LIMIT_ERROR_RESPONSE */
} natprobe_test_record;

typedef struct natprobe_lifetime_result {
  uint32_t struct_size;
  uint32_t end;                   /* NATPROBE_END_* */
  uint32_t measured;              /* 1: the bounds below mean something */
  uint32_t alive_ms;              /* the longest idle time a binding survived (0: none) */
  uint32_t dead_ms;               /* the shortest it did not (0: longer than the most tried) */
  uint32_t server_limit;          /* NATPROBE_LIMIT_* */
  uint32_t response_port_ignored; /* the server answered the sender, not the probe */
  uint32_t probes;
  uint32_t max_ms; /* the longest idle time tried */
  uint32_t elapsed_ms;
  uint32_t budget_reached;
} natprobe_lifetime_result;

#define NATPROBE_MAX_PUBLIC_ENDPOINTS 4

typedef struct natprobe_behavior_result {
  uint32_t struct_size;
  uint32_t end; /* NATPROBE_END_* */
  natprobe_endpoint server;
  natprobe_endpoint mapping_local; /* the sockets the tests ran on */
  natprobe_endpoint filtering_local;
  natprobe_endpoint other_address;
  uint32_t other_address_from; /* NATPROBE_OTHER_FROM_* */
  uint32_t server_limit;       /* the first limit met (NONE: every test supported) */
  natprobe_test_record tests[NATPROBE_BEHAVIOR_TESTS];
  uint32_t round_trip_us; /* of the first exchange; 0 before it */

  uint32_t udp_answered;      /* 1: the server answered the first exchange */
  uint32_t nat_present;       /* NATPROBE_UNKNOWN / NO / YES */
  uint32_t mapping;           /* NATPROBE_MAPPING_* */
  uint32_t filtering;         /* NATPROBE_FILTERING_* */
  uint32_t hairpinning;       /* NATPROBE_UNKNOWN / NO / YES / NOT_TESTED */
  uint32_t port_preservation; /* NATPROBE_UNKNOWN / NO / YES */
  natprobe_endpoint public_endpoints[NATPROBE_MAX_PUBLIC_ENDPOINTS];
  uint32_t public_endpoint_count;
  uint32_t classic_type; /* the classic NAT type these imply (natprobe.h), 0: none */

  uint32_t lifetime_asked; /* blocking discovery with lifetime_max_ms */
  natprobe_lifetime_result lifetime;

  natprobe_failure failure; /* NATPROBE_END_UNREACHABLE */
  uint32_t elapsed_ms;
  uint32_t budget_ms;
  uint32_t stray_datagrams;   /* not an answer to this run (dropped) */
  uint32_t origin_mismatches; /* RESPONSE-ORIGIN other than the source (dropped) */
  uint32_t echoed_requests;   /* our own request sent back (an echo service) */
} natprobe_behavior_result;

/* Prepare a result struct before passing it: sets struct_size. */
NATPROBE_DISCOVERY_API int natprobe_mapped_result_init(natprobe_mapped_result* result)
    NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_behavior_result_init(natprobe_behavior_result* result)
    NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_lifetime_result_init(natprobe_lifetime_result* result)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* The same JSON document `natprobe mapped --json` / `natprobe behavior --json`
 * prints, with its terminating zero, into the caller's buffer. *written (may be
 * null) gets its length, or the size needed on NATPROBE_E_BUFFER_TOO_SMALL. */
NATPROBE_DISCOVERY_API int natprobe_mapped_json(const natprobe_mapped_result* result, char* buffer,
                                                size_t size,
                                                size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_behavior_json(const natprobe_behavior_result* result,
                                                  char* buffer, size_t size,
                                                  size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;
/* The same text report the command prints without --json. */
NATPROBE_DISCOVERY_API int natprobe_mapped_text(const natprobe_mapped_result* result, char* buffer,
                                                size_t size,
                                                size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_behavior_text(const natprobe_behavior_result* result,
                                                  char* buffer, size_t size,
                                                  size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Cancelling a blocking call from another thread */

/* Owned by the caller; natprobe_cancel_init before use. natprobe_cancel_trigger
 * may be called from any thread at any time; the blocking call that was given
 * the handle returns NATPROBE_E_CANCELLED within about 20 ms. */
typedef struct natprobe_cancel {
  uint64_t opaque[2];
} natprobe_cancel;

NATPROBE_DISCOVERY_API int natprobe_cancel_init(natprobe_cancel* cancel)
    NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_cancel_trigger(natprobe_cancel* cancel)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Blocking calls. cancel may be null. The result is filled whatever the status,
 * with as much as was learnt: NATPROBE_OK when the job completed (the query
 * answered with a public endpoint; discovery decided its findings or reached
 * its budget after the first answer; the lifetime test measured), otherwise
 * the status of result->end. */

NATPROBE_DISCOVERY_API int natprobe_mapped_query(
    const natprobe_config* config, natprobe_cancel* cancel,
    natprobe_mapped_result* result) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_behavior_discover(
    const natprobe_config* config, natprobe_cancel* cancel,
    natprobe_behavior_result* result) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_lifetime_measure(
    const natprobe_config* config, natprobe_cancel* cancel,
    natprobe_lifetime_result* result) NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Sessions (sans-IO) */

typedef struct natprobe_session natprobe_session;

/* The bytes a session of this job needs (0 for an unknown job). Any alignment
 * will do: the library aligns inside the block. */
NATPROBE_DISCOVERY_API size_t natprobe_session_size(uint32_t job) NATPROBE_DISCOVERY_NOEXCEPT;

/* Starts a session in memory[0..size) at time now_us; *session points into
 * memory, which must stay in place and untouched until the session is no
 * longer used (there is nothing to free). */
NATPROBE_DISCOVERY_API int natprobe_session_init(
    void* memory, size_t size, const natprobe_config* config, uint64_t now_us,
    natprobe_session** session) NATPROBE_DISCOVERY_NOEXCEPT;

#define NATPROBE_ACTION_SEND 1 /* send bytes from socket to destination, then poll again */
#define NATPROBE_ACTION_WAIT 2 /* call again at wake_at_us, or sooner with a datagram */
#define NATPROBE_ACTION_DONE 3 /* the result is ready */

typedef struct natprobe_action {
  uint32_t struct_size;
  uint32_t kind;                 /* NATPROBE_ACTION_* */
  uint64_t wake_at_us;           /* WAIT */
  uint32_t socket;               /* SEND: the index of the socket to send from */
  natprobe_endpoint destination; /* SEND */
  const uint8_t* bytes;          /* SEND: valid until the next call on the session */
  size_t length;                 /* SEND */
} natprobe_action;

/* What to do next. After a SEND, the next poll takes the datagram as sent,
 * unless natprobe_session_sent says otherwise first. */
NATPROBE_DISCOVERY_API int natprobe_session_poll(natprobe_session* session, uint64_t now_us,
                                                 natprobe_action* action)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* Optional after a SEND: whether the platform took the whole datagram
 * (accepted 0: it did not, which counts as a lost request). */
NATPROBE_DISCOVERY_API int natprobe_session_sent(natprobe_session* session, uint64_t now_us,
                                                 int accepted) NATPROBE_DISCOVERY_NOEXCEPT;

/* Whether a datagram belongs to this session: a STUN message (first two bits
 * zero, RFC 8489's magic cookie for the modern format) whose transaction ID is
 * one this session sent. *owned gets 1 or 0. */
NATPROBE_DISCOVERY_API int natprobe_session_owns(const natprobe_session* session,
                                                 const uint8_t* bytes, size_t length,
                                                 int* owned) NATPROBE_DISCOVERY_NOEXCEPT;

/* A datagram received on the host's socket by index, from sender, at now_us.
 * NATPROBE_E_NOT_OURS (and nothing changes) unless natprobe_session_owns would
 * say it is this session's. */
NATPROBE_DISCOVERY_API int natprobe_session_receive(natprobe_session* session, uint64_t now_us,
                                                    uint32_t socket,
                                                    const natprobe_endpoint* sender,
                                                    const uint8_t* bytes,
                                                    size_t length) NATPROBE_DISCOVERY_NOEXCEPT;

/* Ends the session now: undecided tests are cut; the result is ready. */
NATPROBE_DISCOVERY_API int natprobe_session_cancel(natprobe_session* session,
                                                   uint64_t now_us) NATPROBE_DISCOVERY_NOEXCEPT;

/* The result of a session that said DONE (NATPROBE_E_BAD_STATE before;
 * NATPROBE_E_WRONG_JOB for another job's session). */
NATPROBE_DISCOVERY_API int natprobe_session_mapped_result(
    const natprobe_session* session, natprobe_mapped_result* result) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_session_behavior_result(
    const natprobe_session* session, natprobe_behavior_result* result) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_session_lifetime_result(
    const natprobe_session* session, natprobe_lifetime_result* result) NATPROBE_DISCOVERY_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Punching a direct path (added after version 1.0)
 *
 * Two hosts that share a rendezvous code meet at a reflector run with
 * --rendezvous, each learning the other's signed candidate list and its source
 * as the server saw it; then each runs a punch session on the socket it met
 * from, and the two prove a direct UDP path by signed connectivity checks. The
 * code's keys never leave the hosts: the peer key signs the lists and the
 * checks, so that neither the server nor anyone on the way can pass off
 * candidates or answers of its own. */

#define NATPROBE_JOB_PUNCH 4

#define NATPROBE_ROLE_MAKER 0 /* the host that made the code */
#define NATPROBE_ROLE_TAKER 1 /* the host it was given to */

#define NATPROBE_RENDEZVOUS_CODE_SIZE 12 /* "7KQ2M-X9D4F" and its zero */
#define NATPROBE_RENDEZVOUS_CODE_LETTERS 10
#define NATPROBE_RENDEZVOUS_ID_SIZE 16
#define NATPROBE_KEY_SIZE 32

/* Writes a fresh code from the secure random source ("7KQ2M-X9D4F", with its
 * zero) into code[0..size); NATPROBE_E_BUFFER_TOO_SMALL below
 * NATPROBE_RENDEZVOUS_CODE_SIZE, NATPROBE_E_UNSUPPORTED when the random source
 * failed. */
NATPROBE_DISCOVERY_API int natprobe_rendezvous_code_make(char* code,
                                                         size_t size) NATPROBE_DISCOVERY_NOEXCEPT;

/* The canonical form of what a person typed (any case, with or without the
 * dash; I and L read as 1, O as 0): the ten letters, upper case, no dash, and a
 * zero (size at least NATPROBE_RENDEZVOUS_CODE_LETTERS + 1).
 * NATPROBE_E_INVALID_ARGUMENT when it is not a code. */
NATPROBE_DISCOVERY_API int natprobe_rendezvous_code_normalize(
    const char* typed, char* canonical, size_t size) NATPROBE_DISCOVERY_NOEXCEPT;

/* The keys of a code, all derived from it and never sent: the ID the server
 * files the meeting under, the server key that signs what a host and the
 * server exchange, and the peer key that signs what the two hosts exchange. */
typedef struct natprobe_rendezvous_key_set {
  uint32_t struct_size;
  uint8_t id[NATPROBE_RENDEZVOUS_ID_SIZE];
  uint8_t server_key[NATPROBE_KEY_SIZE];
  uint8_t peer_key[NATPROBE_KEY_SIZE]; /* for natprobe_candidates_write and the punch */
} natprobe_rendezvous_key_set;

/* The keys of code, as typed (it is normalized first). The caller sets
 * keys->struct_size to sizeof *keys. */
NATPROBE_DISCOVERY_API int natprobe_rendezvous_keys(
    const char* code, natprobe_rendezvous_key_set* keys) NATPROBE_DISCOVERY_NOEXCEPT;

/* Where a candidate comes from (the numbers are the list's). */
#define NATPROBE_CANDIDATE_HOST 0             /* the socket's own address on an interface */
#define NATPROBE_CANDIDATE_SERVER_REFLEXIVE 1 /* the public endpoint a reflector saw */
#define NATPROBE_CANDIDATE_PORT_MAPPED 2      /* a mapping the gateway granted */
#define NATPROBE_CANDIDATE_PREDICTED 3        /* a public port guessed from the allocation */
#define NATPROBE_CANDIDATE_PEER_REFLEXIVE 4   /* learnt from a check; never listed */

#define NATPROBE_MAX_CANDIDATES 8
/* The longest signed list, and the most the rendezvous carries. */
#define NATPROBE_MAX_CANDIDATE_BYTES 256

typedef struct natprobe_candidate {
  uint32_t kind; /* NATPROBE_CANDIDATE_*, PEER_REFLEXIVE excepted */
  natprobe_endpoint endpoint;
} natprobe_candidate;

/* This host's candidates (count 0..NATPROBE_MAX_CANDIDATES; no port 0, no
 * wildcard or multicast address) as the signed list bytes the rendezvous
 * carries, tagged under peer_key as written by role (NATPROBE_ROLE_*), with a
 * fresh session nonce from the secure random source. *written (may be null)
 * gets their length; a buffer of NATPROBE_MAX_CANDIDATE_BYTES always does.
 * The same bytes are this host's own list in natprobe_punch_config. */
NATPROBE_DISCOVERY_API int natprobe_candidates_write(uint32_t role, const uint8_t* peer_key,
                                                     const natprobe_candidate* candidates,
                                                     uint32_t count, uint8_t* buffer, size_t size,
                                                     size_t* written) NATPROBE_DISCOVERY_NOEXCEPT;

/* A punch session's configuration. Its own struct rather than more fields of
 * natprobe_config: a punch has no server, format or blocking socket, and its
 * keys and lists have nothing to do with the other jobs. */
typedef struct natprobe_punch_config {
  uint32_t struct_size;
  uint32_t role;                       /* this host's, NATPROBE_ROLE_* */
  uint8_t peer_key[NATPROBE_KEY_SIZE]; /* natprobe_rendezvous_keys' peer_key */
  natprobe_endpoint local;             /* the host's socket as bound (the session's socket 0); its
                                          family chooses the pairs (NONE: both families) */
  uint8_t own_candidates[NATPROBE_MAX_CANDIDATE_BYTES]; /* as natprobe_candidates_write wrote */
  uint32_t own_candidates_length;
  uint8_t peer_candidates[NATPROBE_MAX_CANDIDATE_BYTES]; /* as the rendezvous brought them */
  uint32_t peer_candidates_length;
  natprobe_endpoint peer_source; /* the other host's source as the server saw it
                                    (family NONE: not known) */
  uint32_t budget_ms;            /* first check to giving up; 0: 5000 */
} natprobe_punch_config;

/* The pair that worked and what it took. */
typedef struct natprobe_punch_report {
  uint32_t struct_size;
  uint32_t end;            /* NATPROBE_END_COMPLETED (a pair worked), NO_ANSWER, LOCAL_FAILURE,
                              CANCELLED */
  uint32_t local_kind;     /* NATPROBE_CANDIDATE_*: which of this host's the other host saw */
  natprobe_endpoint local; /* this host as the other saw it */
  uint32_t remote_kind;    /* NATPROBE_CANDIDATE_*: the other host's, listed or learnt */
  natprobe_endpoint remote;
  uint32_t round_trip_us;    /* of the check that succeeded */
  uint32_t first_success_ms; /* since the start */
  uint32_t elapsed_ms;       /* the whole run, with the time answering the other host after */
  uint32_t pairs;            /* the other host's endpoints checked or to check (0: none) */
  uint32_t peer_reflexive;   /* of them, learnt from a check's source */
  uint32_t checks_sent;
  uint32_t checks_answered;
  uint32_t requests_answered; /* the other host's checks answered */
  uint32_t peer_heard;        /* 1: a signed check of the other host arrived */
  uint32_t refused_replays;   /* a signed check seen before from another source */
  uint32_t ignored;           /* a signed answer to no check of ours, or from elsewhere */
} natprobe_punch_report;

/* Set struct_size and every default (a config also the role). */
NATPROBE_DISCOVERY_API int natprobe_punch_config_init(natprobe_punch_config* config,
                                                      uint32_t role) NATPROBE_DISCOVERY_NOEXCEPT;
NATPROBE_DISCOVERY_API int natprobe_punch_report_init(natprobe_punch_report* report)
    NATPROBE_DISCOVERY_NOEXCEPT;

/* Starts a punch session in memory[0..size) (natprobe_session_size(
 * NATPROBE_JOB_PUNCH) bytes) at now_us, as natprobe_session_init does; then
 * natprobe_session_poll, _sent, _owns, _receive and _cancel drive it on the
 * one socket (index 0). Both lists are checked first: the own one must verify
 * as written in this role, the other host's in the other role, under
 * peer_key (NATPROBE_E_INVALID_ARGUMENT otherwise). A datagram is the
 * session's when it is a check or an answer signed under the peer key in this
 * session's direction. */
NATPROBE_DISCOVERY_API int natprobe_punch_session_init(
    void* memory, size_t size, const natprobe_punch_config* config, uint64_t now_us,
    natprobe_session** session) NATPROBE_DISCOVERY_NOEXCEPT;

/* The result of a punch session that said DONE (NATPROBE_E_BAD_STATE before;
 * NATPROBE_E_WRONG_JOB for another job's session). */
NATPROBE_DISCOVERY_API int natprobe_punch_result(
    const natprobe_session* session, natprobe_punch_report* report) NATPROBE_DISCOVERY_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* NATPROBE_DISCOVERY_H */
