// Stands in for Windows ending the user's session, for the end-to-end
// tests under wine: starts the program and sends its session window what a
// logoff sends every top-level window, WM_QUERYENDSESSION and then
// WM_ENDSESSION, when told so on standard input, one line at a time:
//   cancel   a logoff that another program refused: WM_ENDSESSION says the
//            session goes on
//   end      a logoff: WM_ENDSESSION says the session ends; then waits for
//            the program to end
// Only the window of the program it started is told, on a desktop of its
// own, so instances of other tests in the same wine prefix go on.
//
//   vesk-end-session.exe PROGRAM.exe
//
// The program's standard output and error go to this one's standard error;
// this one's standard output reports, one line each:
//   started          the program runs
//   query N          the window's answer to WM_QUERYENDSESSION (1: agreed)
//   cancelled        the window took the news that the session goes on
//   exit N           the program ended with code N (also this one's code)
//   error TEXT       something failed (exit code 2)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t kSessionClass[] = L"LumivaneVeskSession";

int fail(const char* what) {
  std::printf("error %s: %lu\n", what, ::GetLastError());
  std::fflush(stdout);
  return 2;
}

struct Search {
  DWORD process;
  HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t name[64];
  if (owner == search->process && ::GetClassNameW(window, name, 64) > 0 && std::wcscmp(name, kSessionClass) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The program's session window; waits up to 20 s for it to appear.
HWND session_window(DWORD process) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    Search search{process};
    ::EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    ::Sleep(100);
  }
  return nullptr;
}

HANDLE inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("error usage: vesk-end-session.exe PROGRAM.exe\n");
    return 2;
  }
  HANDLE output = inheritable(::GetStdHandle(STD_ERROR_HANDLE));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr);
  if (output == nullptr || nothing == INVALID_HANDLE_VALUE) return fail("handles");
  // A desktop of its own for the program (this thread joins it to reach its
  // window): the default desktop of a shared wine prefix may have been made
  // by a program without a display, where no window can be made.
  std::wstring desktop = L"vesk-end-session-" + std::to_wstring(::GetCurrentProcessId());
  HDESK own = ::CreateDesktopW(desktop.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (own == nullptr || !::SetThreadDesktop(own)) return fail("CreateDesktop");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return fail("CreateProcess");
  }
  std::printf("started\n");
  std::fflush(stdout);

  for (;;) {
    char command[16];
    const bool read = std::fgets(command, sizeof command, stdin) != nullptr;
    const bool ends = read && std::strcmp(command, "end\n") == 0;
    if (!ends && !(read && std::strcmp(command, "cancel\n") == 0)) {
      ::TerminateProcess(process.hProcess, 3);
      std::printf("error no \"end\" or \"cancel\" on standard input\n");
      return 2;
    }
    HWND window = session_window(process.dwProcessId);
    if (window == nullptr) {
      ::TerminateProcess(process.hProcess, 3);
      std::printf("error no window of class LumivaneVeskSession\n");
      return 2;
    }
    DWORD_PTR answer = 0;
    if (!::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer)) {
      return fail("WM_QUERYENDSESSION");
    }
    std::printf("query %llu\n", static_cast<unsigned long long>(answer));
    std::fflush(stdout);
    if (ends) {
      // The window holds this message while the program stops (or until it
      // has ended): its answer does not matter, the end of the process does.
      ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer);
      break;
    }
    if (!::SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer)) {
      return fail("WM_ENDSESSION");
    }
    std::printf("cancelled\n");
    std::fflush(stdout);
  }
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 3);
    std::printf("error the program did not end within 60 s\n");
    return 2;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit %lu\n", code);
  return static_cast<int>(code);
}
