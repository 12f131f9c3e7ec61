// Posts a window message to the top-level window of a class that belongs
// to a running program, as the desktop would; for the Windows tests under
// wine (a click on a tray menu entry arrives as WM_COMMAND).
//   post-window-message CLASS PROGRAM MESSAGE WPARAM LPARAM
// PROGRAM is the end of the program's file name (any case), so that the
// instances of other builds are left alone. Exit 0 when it was posted to
// one window, 1 when no such window exists, 2 on a usage error.
#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <string>

namespace {

struct Search {
  std::wstring window_class;
  std::wstring program;
  HWND found = nullptr;
};

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

BOOL CALLBACK visit(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, 256);
  if (search->window_class != name) return TRUE;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return TRUE;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  const bool named = ::QueryFullProcessImageNameW(process, 0, image, &size) != 0;
  ::CloseHandle(process);
  const std::wstring path = lower(std::wstring(image, named ? size : 0));
  if (path.size() >= search->program.size() &&
      path.compare(path.size() - search->program.size(), std::wstring::npos, search->program) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fwprintf(stderr, L"usage: post-window-message CLASS PROGRAM MESSAGE WPARAM LPARAM\n");
    return 2;
  }
  Search search{argv[1], lower(argv[2])};
  // Message-only windows are not top-level windows of the desktop.
  ::EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) {
    std::fwprintf(stderr, L"no window of class %ls in %ls\n", argv[1], argv[2]);
    return 1;
  }
  const auto number = [](const wchar_t* text) { return std::wcstoull(text, nullptr, 0); };
  if (!::PostMessageW(search.found, static_cast<UINT>(number(argv[3])), static_cast<WPARAM>(number(argv[4])),
                      static_cast<LPARAM>(number(argv[5])))) {
    return 1;
  }
  return 0;
}
