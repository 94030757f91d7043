// natprobe check: whether peers can reach this host, and why. The command runs
// the steps of src/check/ side by side (behaviour discovery, the three
// port-mapping protocols with the proof of each mapping granted, the
// hop-limited probe, STUN over TCP when asked or when UDP gets nothing, the
// host's own addresses), deletes every mapping it made, and writes the verdict
// as text or JSON.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"

namespace natprobe::cli {

struct CheckCommandOptions {
  std::string server;
  std::string local;
  std::string timeout;  // empty: the default budget
  std::string tcpPort;  // empty: the server's port
  std::string gateway;  // empty: the default route's gateway
  std::string ssdp;     // empty: the SSDP multicast group
  bool ipv4 = false;
  bool ipv6 = false;
  bool json = false;
  bool quiet = false;
  bool noPortMapping = false;
  bool noHairpin = false;
  bool noHops = false;
  bool tcp = false;
};

// Adds `check` with its options and help to the command line.
CLI::App* AddCheckCommand(CLI::App& app, CheckCommandOptions& options);

// ExitDone whatever the verdict; ExitUnreachable when the server cannot be
// resolved or reached or the local endpoint cannot be bound; ExitUsage;
// ExitInterrupted after Ctrl-C (the report is written all the same).
int RunCheck(const CliEnvironment& environment, const CheckCommandOptions& options);

// Runs every task at once, each in a thread of its own, and returns when all
// have ended (punch's port mapping runs its clients this way too).
void RunSideBySide(const std::vector<std::function<void()>>& tasks);

}  // namespace natprobe::cli
