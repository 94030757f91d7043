// The natprobe command line: parses arguments, runs one subcommand on the
// internal library and writes its result. main() only supplies the streams and
// says whether stderr is a terminal, so tests can run every command in-process.
#pragma once

#include <ostream>

namespace natprobe::cli {

// The documented exit codes.
enum ExitCode : int {
  ExitDone = 0,           // the command ran to its end, whatever NAT type it found
  ExitUnreachable = 1,    // the server could not be resolved or reached, or nothing answered
  ExitUsage = 2,          // the command line was wrong
  ExitInterrupted = 130,  // check: stopped by Ctrl-C, after deleting its mappings (128 + SIGINT)
};

struct CliEnvironment {
  std::ostream& out;
  std::ostream& err;
  bool stderrIsTerminal;  // the live progress line is drawn only on a terminal
};

int RunCommandLine(int argc, const char* const* argv, const CliEnvironment& environment);

}  // namespace natprobe::cli
