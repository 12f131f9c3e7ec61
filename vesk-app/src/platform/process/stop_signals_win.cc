// Windows backend of stop_signals.h: the console's control events stand for
// the signals. Ctrl+C reads as SIGINT; Ctrl+Break, closing the console, the
// user's logoff and the system's shutdown as SIGTERM.
#include "platform/process/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace vesk::platform {
namespace {

// Set by the handler, waited for by wait_for_stop_signal; made before the
// handler is installed and never closed.
HANDLE g_event = nullptr;
std::atomic<int> g_signal{0};

// How long the handler holds off the end that Windows makes of the process
// once it returns from a close, logoff or shutdown event: time for the
// request in progress (Windows gives the handler about five seconds).
constexpr DWORD kGraceMs = 4500;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      g_signal.store(SIGINT);
      ::SetEvent(g_event);
      return TRUE;
    case CTRL_BREAK_EVENT:
      g_signal.store(SIGTERM);
      ::SetEvent(g_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_signal.store(SIGTERM);
      ::SetEvent(g_event);
      ::Sleep(kGraceMs);  // the program exits meanwhile
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::expected<void, std::string> catch_stop_signals() {
  g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr) return std::unexpected("CreateEvent: error " + std::to_string(::GetLastError()));
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::unexpected("SetConsoleCtrlHandler: error " + std::to_string(::GetLastError()));
  }
  return {};
}

int wait_for_stop_signal() {
  // A wait on a valid event cannot fail; should it, block rather than spin.
  if (::WaitForSingleObject(g_event, INFINITE) != WAIT_OBJECT_0) ::Sleep(INFINITE);
  return g_signal.load();
}

}  // namespace vesk::platform
