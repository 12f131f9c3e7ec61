// Windows backend of stop_signals.h. The program is a windowed one: it has
// no console, so what stops it is the session's end, which Windows tells
// every top-level window (WM_QUERYENDSESSION, then WM_ENDSESSION). A hidden
// top-level window of its own, on a thread of its own, takes it and reads
// as SIGTERM. The console's control events still count should the program
// ever run in one: Ctrl+C reads as SIGINT; Ctrl+Break, closing the console,
// logoff and shutdown as SIGTERM.
#include "platform/process/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <future>
#include <system_error>
#include <thread>

namespace vesk::platform {
namespace {

// Set by the handlers, waited for by wait_for_stop_signal; made before the
// handlers are installed and never closed.
HANDLE g_event = nullptr;
std::atomic<int> g_signal{0};

// How long a handler holds off the end that Windows makes of the process
// once it returns from a session's end or a console's close: time for the
// request in progress (Windows gives about five seconds).
constexpr DWORD kGraceMs = 4500;

constexpr wchar_t kSessionClass[] = L"LumivaneVeskSession";

void raise_stop(int signal) {
  g_signal.store(signal);
  ::SetEvent(g_event);
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      raise_stop(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      raise_stop(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      raise_stop(SIGTERM);
      ::Sleep(kGraceMs);  // the program exits meanwhile
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK session_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // The session may end. Nothing stops yet: another program can still
      // refuse, and then the session goes on.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        raise_stop(SIGTERM);
        // Windows may end the process once every window has answered this
        // message: the answer waits while the program stops.
        ::Sleep(kGraceMs);  // the program exits meanwhile
      }
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The body of the window's thread: makes the window, tells `made` whether
// it exists, then serves its messages for the rest of the process.
void run_session_window(std::promise<std::expected<void, std::string>>& made) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = session_procedure;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kSessionClass;
  if (::RegisterClassExW(&wc) == 0) {
    made.set_value(std::unexpected("RegisterClassEx: error " + std::to_string(::GetLastError())));
    return;
  }
  // A top-level window, never shown: a message-only window (HWND_MESSAGE)
  // would not be told of the session's end. Its title is what the shutdown
  // screen names while the program stops.
  HWND window = ::CreateWindowExW(0, kSessionClass, L"Lumivane Vesk", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    made.set_value(std::unexpected("CreateWindowEx: error " + std::to_string(::GetLastError())));
    return;
  }
  made.set_value({});
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Starts the window's thread and waits until its window exists.
std::expected<void, std::string> start_session_window() {
  std::promise<std::expected<void, std::string>> made;
  std::future<std::expected<void, std::string>> result = made.get_future();
  try {
    // The thread owns the promise: it may still be inside set_value when
    // get() below returns.
    std::thread([made = std::move(made)]() mutable { run_session_window(made); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the session's window: thread: ") + e.what());
  }
  auto outcome = result.get();
  if (!outcome) return std::unexpected("the session's window: " + outcome.error());
  return {};
}

}  // namespace

std::expected<void, std::string> catch_stop_signals() {
  g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr) return std::unexpected("CreateEvent: error " + std::to_string(::GetLastError()));
  // The window first: should it fail, no handler is left behind that takes
  // a console's events with nobody waiting for them.
  if (auto started = start_session_window(); !started) return started;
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
