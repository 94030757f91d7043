/* What a C and a C++ unit must agree on about natprobe_discovery.h: the sizes of
 * the structs and the places of the fields a host reads most. Each unit expands
 * the list in its own language (see discovery_host.c). */
#ifndef NATPROBE_ABI_DISCOVERY_LAYOUT_H
#define NATPROBE_ABI_DISCOVERY_LAYOUT_H

#include <stddef.h>

#include "natprobe_discovery.h"

#define NATPROBE_DISCOVERY_LAYOUT(X)                         \
  X(sizeof(natprobe_endpoint))                               \
  X(offsetof(natprobe_endpoint, port))                       \
  X(sizeof(natprobe_config))                                 \
  X(offsetof(natprobe_config, server))                       \
  X(offsetof(natprobe_config, host_socket))                  \
  X(offsetof(natprobe_config, progress))                     \
  X(offsetof(natprobe_config, sockets))                      \
  X(offsetof(natprobe_config, is_local_context))             \
  X(offsetof(natprobe_config, skip_hairpin))                 \
  X(sizeof(natprobe_progress))                               \
  X(sizeof(natprobe_failure))                                \
  X(sizeof(natprobe_mapped_result))                          \
  X(offsetof(natprobe_mapped_result, mapped))                \
  X(offsetof(natprobe_mapped_result, error_reason_length))   \
  X(offsetof(natprobe_mapped_result, software))              \
  X(offsetof(natprobe_mapped_result, software_length))       \
  X(offsetof(natprobe_mapped_result, elapsed_ms))            \
  X(sizeof(natprobe_test_record))                            \
  X(sizeof(natprobe_lifetime_result))                        \
  X(sizeof(natprobe_behavior_result))                        \
  X(offsetof(natprobe_behavior_result, tests))               \
  X(offsetof(natprobe_behavior_result, public_endpoints))    \
  X(offsetof(natprobe_behavior_result, lifetime))            \
  X(offsetof(natprobe_behavior_result, echoed_requests))     \
  X(sizeof(natprobe_cancel))                                 \
  X(sizeof(natprobe_action))                                 \
  X(offsetof(natprobe_action, bytes))                        \
  X(offsetof(natprobe_action, length))                       \
  X(sizeof(natprobe_status))                                 \
  X(sizeof(natprobe_rendezvous_key_set))                     \
  X(offsetof(natprobe_rendezvous_key_set, peer_key))         \
  X(sizeof(natprobe_candidate))                              \
  X(sizeof(natprobe_punch_config))                           \
  X(offsetof(natprobe_punch_config, local))                  \
  X(offsetof(natprobe_punch_config, own_candidates_length))  \
  X(offsetof(natprobe_punch_config, peer_candidates_length)) \
  X(offsetof(natprobe_punch_config, peer_source))            \
  X(offsetof(natprobe_punch_config, budget_ms))              \
  X(sizeof(natprobe_punch_report))                           \
  X(offsetof(natprobe_punch_report, remote))                 \
  X(offsetof(natprobe_punch_report, ignored))

#endif
