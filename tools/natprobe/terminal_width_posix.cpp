// The terminal width on POSIX systems: the TIOCGWINSZ request, which every
// Unix answers for a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include "terminal_width.h"

namespace natprobe {

int StandardErrorColumns() {
  winsize size{};
  // Fails (ENOTTY) when standard error is a file or a pipe.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace natprobe
