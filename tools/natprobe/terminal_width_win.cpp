// The terminal width on Windows: the console's visible window.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "terminal_width.h"

namespace natprobe {

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Fails when standard error is not a console (redirected, or under Wine
  // without one).
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace natprobe
