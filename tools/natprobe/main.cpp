// natprobe: the command-line face of the library. Everything but the choice of
// streams lives in cli.cpp.
#include <unistd.h>  // isatty; mingw-w64 ships it as well

#include <cstdio>
#include <exception>
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  const natprobe::cli::CliEnvironment environment{std::cout, std::cerr,
                                                  isatty(fileno(stderr)) != 0};
  try {
    return natprobe::cli::RunCommandLine(argc, argv, environment);
  } catch (const std::exception& error) {
    // Only an allocation failure or a stream error can get here; say so on one
    // line rather than letting the runtime abort.
    std::cerr << "natprobe: " << error.what() << "\n";
    return natprobe::cli::ExitUnreachable;
  }
}
