// The discovery library's punch calls: the rendezvous code and its keys, the
// signed candidate list, and the punch session's config and report. The lists
// are checked here, before a session exists, so that a session only ever runs
// on lists the two hosts really wrote.
#include <cstring>

#include "discovery/api_convert.h"
#include "discovery/session.h"
#include "message/candidate_list.h"
#include "message/rendezvous_codec.h"
#include "natprobe_discovery.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

static_assert(NATPROBE_RENDEZVOUS_CODE_SIZE == CodeTextSize);
static_assert(NATPROBE_RENDEZVOUS_CODE_LETTERS == CodeLetters);
static_assert(NATPROBE_RENDEZVOUS_ID_SIZE == RendezvousIdSize);
static_assert(NATPROBE_KEY_SIZE == RendezvousKeySize);
static_assert(NATPROBE_MAX_CANDIDATES == MaxCandidates);
static_assert(NATPROBE_MAX_CANDIDATE_BYTES == MaxRendezvousCandidates);
static_assert(NATPROBE_MAX_CANDIDATE_BYTES >= MaxCandidateListSize);
static_assert(NATPROBE_ROLE_MAKER == static_cast<int>(RendezvousRole::Maker));
static_assert(NATPROBE_ROLE_TAKER == static_cast<int>(RendezvousRole::Taker));
static_assert(NATPROBE_CANDIDATE_HOST == static_cast<int>(CandidateKind::Host));
static_assert(NATPROBE_CANDIDATE_SERVER_REFLEXIVE ==
              static_cast<int>(CandidateKind::ServerReflexive));
static_assert(NATPROBE_CANDIDATE_PORT_MAPPED == static_cast<int>(CandidateKind::PortMapped));
static_assert(NATPROBE_CANDIDATE_PREDICTED == static_cast<int>(CandidateKind::Predicted));
static_assert(NATPROBE_CANDIDATE_PEER_REFLEXIVE == static_cast<int>(CandidateKind::PeerReflexive));

bool ToRole(std::uint32_t role, RendezvousRole& out) {
  if (role > NATPROBE_ROLE_TAKER) return false;
  out = static_cast<RendezvousRole>(role);
  return true;
}

RendezvousRole OtherRole(RendezvousRole role) {
  return role == RendezvousRole::Maker ? RendezvousRole::Taker : RendezvousRole::Maker;
}

// The fields of a config a caller built against this version; a shorter one
// is refused rather than read past (the struct has not grown yet).
bool ReadPunchConfig(const natprobe_punch_config& config, PunchSetup& setup) {
  RendezvousRole self{};
  if (!ToRole(config.role, self)) return false;
  if (config.own_candidates_length > sizeof config.own_candidates ||
      config.peer_candidates_length > sizeof config.peer_candidates)
    return false;
  setup = PunchSetup{};
  if (!ToIpEndpoint(config.local, setup.local) ||
      !ToIpEndpoint(config.peer_source, setup.peerSource))
    return false;
  std::memcpy(setup.session.peerKey, config.peer_key, RendezvousKeySize);
  setup.session.self = self;
  if (VerifyCandidateList(config.own_candidates, config.own_candidates_length, self,
                          setup.session.peerKey, setup.own) != CandidateListParse::Accepted)
    return false;
  if (VerifyCandidateList(config.peer_candidates, config.peer_candidates_length, OtherRole(self),
                          setup.session.peerKey, setup.peer) != CandidateListParse::Accepted)
    return false;
  std::memcpy(setup.session.selfNonce, setup.own.nonce, PunchNonceSize);
  std::memcpy(setup.session.peerNonce, setup.peer.nonce, PunchNonceSize);
  if (config.budget_ms != 0) setup.budgetMilliseconds = config.budget_ms;
  return true;
}

std::uint32_t Count(int value) { return value > 0 ? static_cast<std::uint32_t>(value) : 0u; }

}  // namespace
}  // namespace natprobe

extern "C" {

int natprobe_rendezvous_code_make(char* code, size_t size) noexcept {
  if (code == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (size < natprobe::CodeTextSize) return NATPROBE_E_BUFFER_TOO_SMALL;
  char made[natprobe::CodeTextSize] = {};
  if (!natprobe::MakeRendezvousCode(made)) return NATPROBE_E_UNSUPPORTED;
  std::memcpy(code, made, sizeof made);
  return NATPROBE_OK;
}

int natprobe_rendezvous_code_normalize(const char* typed, char* canonical, size_t size) noexcept {
  if (typed == nullptr || canonical == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (size < natprobe::CodeLetters + 1u) return NATPROBE_E_BUFFER_TOO_SMALL;
  char normal[natprobe::CodeLetters + 1] = {};
  if (!natprobe::NormalizeRendezvousCode(typed, normal)) return NATPROBE_E_INVALID_ARGUMENT;
  std::memcpy(canonical, normal, sizeof normal);
  return NATPROBE_OK;
}

int natprobe_rendezvous_keys(const char* code, natprobe_rendezvous_key_set* keys) noexcept {
  if (code == nullptr || keys == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*keys)) return NATPROBE_E_STRUCT_SIZE;
  char normal[natprobe::CodeLetters + 1] = {};
  if (!natprobe::NormalizeRendezvousCode(code, normal)) return NATPROBE_E_INVALID_ARGUMENT;
  const natprobe::RendezvousKeys derived = natprobe::DeriveRendezvousKeys(normal);
  std::memcpy(keys->id, derived.id, sizeof keys->id);
  std::memcpy(keys->server_key, derived.serverKey, sizeof keys->server_key);
  std::memcpy(keys->peer_key, derived.peerKey, sizeof keys->peer_key);
  return NATPROBE_OK;
}

int natprobe_candidates_write(uint32_t role, const uint8_t* peer_key,
                              const natprobe_candidate* candidates, uint32_t count, uint8_t* buffer,
                              size_t size, size_t* written) noexcept {
  if (written != nullptr) *written = 0;
  natprobe::RendezvousRole writer{};
  if (!natprobe::ToRole(role, writer) || peer_key == nullptr || buffer == nullptr ||
      (candidates == nullptr && count != 0) || count > natprobe::MaxCandidates)
    return NATPROBE_E_INVALID_ARGUMENT;
  natprobe::CandidateList list{};
  list.count = static_cast<int>(count);
  for (uint32_t i = 0; i < count; ++i) {
    // PeerReflexive and unknown kinds are refused by the writer below.
    if (candidates[i].kind > 0xFF) return NATPROBE_E_INVALID_ARGUMENT;
    list.candidates[i].kind = static_cast<natprobe::CandidateKind>(candidates[i].kind);
    if (!natprobe::ToIpEndpoint(candidates[i].endpoint, list.candidates[i].endpoint))
      return NATPROBE_E_INVALID_ARGUMENT;
  }
  if (!natprobe::FillSecureRandom(list.nonce, sizeof list.nonce)) return NATPROBE_E_UNSUPPORTED;
  std::uint8_t key[natprobe::RendezvousKeySize];
  std::memcpy(key, peer_key, sizeof key);
  std::uint8_t out[natprobe::MaxCandidateListSize];
  const std::size_t length = natprobe::WriteCandidateList(list, writer, key, out, sizeof out);
  if (length == 0) return NATPROBE_E_INVALID_ARGUMENT;  // the list breaks a rule of its layout
  if (written != nullptr) *written = length;
  if (size < length) return NATPROBE_E_BUFFER_TOO_SMALL;
  std::memcpy(buffer, out, length);
  return NATPROBE_OK;
}

int natprobe_punch_config_init(natprobe_punch_config* config, uint32_t role) noexcept {
  if (config == nullptr || role > NATPROBE_ROLE_TAKER) return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(config, 0, sizeof *config);
  config->struct_size = sizeof *config;
  config->role = role;
  return NATPROBE_OK;
}

int natprobe_punch_report_init(natprobe_punch_report* report) noexcept {
  if (report == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(report, 0, sizeof *report);
  report->struct_size = sizeof *report;
  return NATPROBE_OK;
}

int natprobe_punch_session_init(void* memory, size_t size, const natprobe_punch_config* config,
                                uint64_t now_us, natprobe_session** session) noexcept {
  if (memory == nullptr || config == nullptr || session == nullptr)
    return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*config)) return NATPROBE_E_STRUCT_SIZE;
  natprobe::PunchSetup setup{};
  if (!natprobe::ReadPunchConfig(*config, setup)) return NATPROBE_E_INVALID_ARGUMENT;
  return natprobe::InitPunchSession(memory, size, setup, now_us, natprobe::FillSecureRandom,
                                    session);
}

int natprobe_punch_result(const natprobe_session* session, natprobe_punch_report* report) noexcept {
  if (report == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  const natprobe::PunchReport* from = nullptr;
  uint32_t end = 0;
  if (const int status = natprobe::SessionPunchReport(session, from, end); status != NATPROBE_OK)
    return status;
  if (!natprobe::StructSizeFits(*report)) return NATPROBE_E_STRUCT_SIZE;
  const uint32_t size = report->struct_size;
  *report = natprobe_punch_report{};
  report->struct_size = size;
  report->end = end;
  if (from->end == natprobe::PunchEnd::Succeeded) {
    report->local_kind = static_cast<uint32_t>(from->pair.localKind);
    report->local = natprobe::ToCEndpoint(from->pair.local);
    report->remote_kind = static_cast<uint32_t>(from->pair.remoteKind);
    report->remote = natprobe::ToCEndpoint(from->pair.remote);
    report->round_trip_us = from->pair.roundTripMicros;
    report->first_success_ms = from->firstSuccessMillis;
  }
  report->elapsed_ms = from->elapsedMillis;
  report->pairs = natprobe::Count(from->pairs);
  report->peer_reflexive = natprobe::Count(from->peerReflexive);
  report->checks_sent = natprobe::Count(from->checksSent);
  report->checks_answered = natprobe::Count(from->checksAnswered);
  report->requests_answered = natprobe::Count(from->requestsAnswered);
  report->peer_heard = from->peerHeard ? 1u : 0u;
  report->refused_replays = natprobe::Count(from->refusedReplays);
  report->ignored = natprobe::Count(from->ignored);
  return NATPROBE_OK;
}

}  // extern "C"
