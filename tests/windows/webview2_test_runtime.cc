// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for
// the Windows tests under wine (where no real runtime runs). It exports the
// entry point, answers the interfaces the window uses, and writes every
// call it receives as one line to the file named by
// VESK_TEST_WEBVIEW_LOG. After each Navigate it plays the lines of the
// file named by VESK_TEST_WEBVIEW_EVENTS (read at that moment), one every
// 50 ms, as if a page or the user did them:
//   navigation ADDRESS   a navigation starts; the line records Cancel
//   new-window ADDRESS   the page asks for a window; records Handled and
//                        whether a window was given
//   download PATH        a download starts with PATH proposed; records the
//                        path it ends at and Cancel
//   close                the user closes the window (WM_CLOSE)
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/webview2_abi_win.h"

namespace {

namespace wv = vesk::platform::webview2;

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 4096);
  return n > 0 && n < 4096 ? std::wstring(value, n) : std::wstring();
}

// One line to the call log, opened and closed each time so that the test
// reads every line as soon as it is written.
void record(const std::string& line) {
  const std::wstring path = variable(L"VESK_TEST_WEBVIEW_LOG");
  if (path.empty()) return;
  if (FILE* file = ::_wfopen(path.c_str(), L"ab")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

std::wstring task_string(LPWSTR text) {
  if (text == nullptr) return L"(null)";
  std::wstring copy(text);
  ::CoTaskMemFree(text);
  return copy;
}

HRESULT task_copy(const std::wstring& text, LPWSTR* out) {
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return S_OK;
}

// Fills the padding entries of a table: a call there is a fault of the
// declarations, and the log says so.
HRESULT STDMETHODCALLTYPE unexpected_entry() {
  record("unexpected entry called");
  return E_NOTIMPL;
}
template <std::size_t N>
void fill(void* (&slots)[N]) {
  for (auto& slot : slots) slot = reinterpret_cast<void*>(&unexpected_entry);
}
void fill(void*& slot) { slot = reinterpret_cast<void*>(&unexpected_entry); }

// Objects of this runtime live for the process; counting is recorded only
// where a test cares (the controller's Close).
template <typename T>
HRESULT STDMETHODCALLTYPE query_self(T* self, REFIID, void** out) {
  *out = self;
  return S_OK;
}
template <typename T>
ULONG STDMETHODCALLTYPE no_count(T*) {
  return 1;
}

// ------------------------------------------------------------ event args

struct NavigationArgs {
  wv::NavigationStartingArgs iface;
  std::wstring uri;
  BOOL cancel = FALSE;
};
NavigationArgs* navigation_of(wv::NavigationStartingArgs* self) { return reinterpret_cast<NavigationArgs*>(self); }

struct NewWindowArgs {
  wv::NewWindowRequestedArgs iface;
  std::wstring uri;
  BOOL handled = FALSE;
};
NewWindowArgs* new_window_of(wv::NewWindowRequestedArgs* self) { return reinterpret_cast<NewWindowArgs*>(self); }

struct DownloadArgs {
  wv::DownloadStartingArgs iface;
  std::wstring path;
  BOOL cancel = FALSE;
};
DownloadArgs* download_of(wv::DownloadStartingArgs* self) { return reinterpret_cast<DownloadArgs*>(self); }

wv::NavigationStartingArgsVtbl navigation_table() {
  wv::NavigationStartingArgsVtbl t{};
  t.QueryInterface = query_self;
  t.AddRef = no_count;
  t.Release = no_count;
  t.get_Uri = [](wv::NavigationStartingArgs* self, LPWSTR* uri) { return task_copy(navigation_of(self)->uri, uri); };
  fill(t.unused_4_to_6);
  t.get_Cancel = [](wv::NavigationStartingArgs* self, BOOL* cancel) -> HRESULT {
    *cancel = navigation_of(self)->cancel;
    return S_OK;
  };
  t.put_Cancel = [](wv::NavigationStartingArgs* self, BOOL cancel) -> HRESULT {
    navigation_of(self)->cancel = cancel;
    return S_OK;
  };
  return t;
}

wv::NewWindowRequestedArgsVtbl new_window_table() {
  wv::NewWindowRequestedArgsVtbl t{};
  t.QueryInterface = query_self;
  t.AddRef = no_count;
  t.Release = no_count;
  t.get_Uri = [](wv::NewWindowRequestedArgs* self, LPWSTR* uri) { return task_copy(new_window_of(self)->uri, uri); };
  // put_NewWindow (4) and get_NewWindow (5): giving a window is recorded.
  t.unused_4_to_5[0] = reinterpret_cast<void*>(+[](wv::NewWindowRequestedArgs*, void*) -> HRESULT {
    record("new window given");
    return S_OK;
  });
  fill(t.unused_4_to_5[1]);
  t.put_Handled = [](wv::NewWindowRequestedArgs* self, BOOL handled) -> HRESULT {
    new_window_of(self)->handled = handled;
    return S_OK;
  };
  return t;
}

wv::DownloadStartingArgsVtbl download_table() {
  wv::DownloadStartingArgsVtbl t{};
  t.QueryInterface = query_self;
  t.AddRef = no_count;
  t.Release = no_count;
  fill(t.unused_3);
  t.get_Cancel = [](wv::DownloadStartingArgs* self, BOOL* cancel) -> HRESULT {
    *cancel = download_of(self)->cancel;
    return S_OK;
  };
  t.put_Cancel = [](wv::DownloadStartingArgs* self, BOOL cancel) -> HRESULT {
    download_of(self)->cancel = cancel;
    return S_OK;
  };
  t.get_ResultFilePath = [](wv::DownloadStartingArgs* self, LPWSTR* path) {
    return task_copy(download_of(self)->path, path);
  };
  t.put_ResultFilePath = [](wv::DownloadStartingArgs* self, LPCWSTR path) -> HRESULT {
    download_of(self)->path = path;
    return S_OK;
  };
  return t;
}

const wv::NavigationStartingArgsVtbl kNavigationTable = navigation_table();
const wv::NewWindowRequestedArgsVtbl kNewWindowTable = new_window_table();
const wv::DownloadStartingArgsVtbl kDownloadTable = download_table();

// ------------------------------------------------------------ the view

struct View {
  wv::WebView4 iface;
  HWND parent = nullptr;
  wv::NavigationStartingHandler* navigation = nullptr;
  wv::NewWindowRequestedHandler* new_window = nullptr;
  wv::DownloadStartingHandler* download = nullptr;
  std::deque<std::string> events;
};

struct Control {
  wv::Controller iface;
  View* view = nullptr;
  bool closed = false;
};

View* view_of(wv::WebView4* self) { return reinterpret_cast<View*>(self); }
Control* control_of(wv::Controller* self) { return reinterpret_cast<Control*>(self); }

View* playing = nullptr;  // the view whose events the timer plays

void play_next(HWND, UINT, UINT_PTR timer, DWORD) {
  View* view = playing;
  if (view == nullptr || view->events.empty()) {
    ::KillTimer(nullptr, timer);
    return;
  }
  const std::string line = view->events.front();
  view->events.pop_front();
  const std::size_t space = line.find(' ');
  const std::string kind = line.substr(0, space);
  const std::wstring value = space == std::string::npos ? L"" : wide(line.substr(space + 1));
  auto* sender = reinterpret_cast<wv::WebView*>(&view->iface);
  if (kind == "navigation" && view->navigation != nullptr) {
    NavigationArgs args{{&kNavigationTable}, value};
    view->navigation->vtbl->Invoke(view->navigation, sender, &args.iface);
    record("navigation " + utf8(value) + " cancel=" + std::to_string(args.cancel));
  } else if (kind == "new-window" && view->new_window != nullptr) {
    NewWindowArgs args{{&kNewWindowTable}, value};
    view->new_window->vtbl->Invoke(view->new_window, sender, &args.iface);
    record("new-window " + utf8(value) + " handled=" + std::to_string(args.handled));
  } else if (kind == "download" && view->download != nullptr) {
    DownloadArgs args{{&kDownloadTable}, value};
    view->download->vtbl->Invoke(view->download, sender, &args.iface);
    record("download " + utf8(value) + " -> " + utf8(args.path) + " cancel=" + std::to_string(args.cancel));
  } else if (kind == "close") {
    record("the user closes the window");
    ::PostMessageW(view->parent, WM_CLOSE, 0, 0);
  } else {
    record("event not delivered: " + line);
  }
}

void start_events(View* view) {
  const std::wstring path = variable(L"VESK_TEST_WEBVIEW_EVENTS");
  if (path.empty()) return;
  std::ifstream file(path.c_str());
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) view->events.push_back(line);
  }
  playing = view;
  ::SetTimer(nullptr, 0, 50, play_next);
}

template <typename Handler>
HRESULT add_handler(const char* name, Handler*& slot, Handler* handler, EventRegistrationToken* token) {
  handler->vtbl->AddRef(handler);
  slot = handler;
  token->value = 1;
  record(std::string("add ") + name);
  return S_OK;
}

template <typename Handler>
HRESULT remove_handler(const char* name, Handler*& slot, EventRegistrationToken token) {
  record(std::string("remove ") + name + " token=" + std::to_string(token.value));
  if (slot != nullptr) slot->vtbl->Release(slot);
  slot = nullptr;
  return S_OK;
}

wv::WebView4Vtbl view_table() {
  wv::WebView4Vtbl t{};
  t.QueryInterface = [](wv::WebView4* self, REFIID iid, void** out) -> HRESULT {
    if (::IsEqualGUID(iid, wv::kIidWebView4) || ::IsEqualGUID(iid, wv::kIidWebView) ||
        ::IsEqualGUID(iid, wv::kIidUnknown)) {
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  };
  t.AddRef = no_count;
  t.Release = no_count;
  fill(t.unused_3_to_4);
  t.Navigate = [](wv::WebView4* self, LPCWSTR uri) -> HRESULT {
    record("navigate " + utf8(uri));
    start_events(view_of(self));
    return S_OK;
  };
  fill(t.unused_6);
  t.add_NavigationStarting = [](wv::WebView4* self, wv::NavigationStartingHandler* h, EventRegistrationToken* token) {
    return add_handler("navigation-starting", view_of(self)->navigation, h, token);
  };
  t.remove_NavigationStarting = [](wv::WebView4* self, EventRegistrationToken token) {
    return remove_handler("navigation-starting", view_of(self)->navigation, token);
  };
  fill(t.unused_9_to_43);
  t.add_NewWindowRequested = [](wv::WebView4* self, wv::NewWindowRequestedHandler* h, EventRegistrationToken* token) {
    return add_handler("new-window-requested", view_of(self)->new_window, h, token);
  };
  t.remove_NewWindowRequested = [](wv::WebView4* self, EventRegistrationToken token) {
    return remove_handler("new-window-requested", view_of(self)->new_window, token);
  };
  fill(t.unused_46_to_74);
  t.add_DownloadStarting = [](wv::WebView4* self, wv::DownloadStartingHandler* h, EventRegistrationToken* token) {
    return add_handler("download-starting", view_of(self)->download, h, token);
  };
  t.remove_DownloadStarting = [](wv::WebView4* self, EventRegistrationToken token) {
    return remove_handler("download-starting", view_of(self)->download, token);
  };
  return t;
}
const wv::WebView4Vtbl kViewTable = view_table();

// ------------------------------------------------------------ controller

wv::ControllerVtbl controller_table() {
  wv::ControllerVtbl t{};
  t.QueryInterface = query_self;
  t.AddRef = no_count;
  t.Release = [](wv::Controller* self) -> ULONG {
    record(std::string("release controller") + (control_of(self)->closed ? " (closed)" : " (open)"));
    return 0;
  };
  t.get_IsVisible = [](wv::Controller*, BOOL* visible) -> HRESULT {
    *visible = TRUE;
    return S_OK;
  };
  t.put_IsVisible = [](wv::Controller*, BOOL visible) -> HRESULT {
    record("visible " + std::to_string(visible));
    return S_OK;
  };
  t.get_Bounds = [](wv::Controller*, RECT* bounds) -> HRESULT {
    *bounds = RECT{};
    return S_OK;
  };
  t.put_Bounds = [](wv::Controller*, RECT r) -> HRESULT {
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom));
    return S_OK;
  };
  fill(t.unused_7_to_20);
  t.get_ParentWindow = [](wv::Controller* self, HWND* parent) -> HRESULT {
    *parent = control_of(self)->view->parent;
    return S_OK;
  };
  t.put_ParentWindow = [](wv::Controller*, HWND) -> HRESULT { return S_OK; };
  t.NotifyParentWindowPositionChanged = [](wv::Controller*) -> HRESULT { return S_OK; };
  t.Close = [](wv::Controller* self) -> HRESULT {
    Control* control = control_of(self);
    // The window must still be there when its web view closes.
    record(std::string("close controller, window ") +
           (::IsWindow(control->view->parent) ? "still there" : "already gone"));
    control->closed = true;
    if (playing == control->view) playing = nullptr;
    return S_OK;
  };
  t.get_CoreWebView2 = [](wv::Controller* self, wv::WebView** view) -> HRESULT {
    *view = reinterpret_cast<wv::WebView*>(&control_of(self)->view->iface);
    record("get web view");
    return S_OK;
  };
  return t;
}
const wv::ControllerVtbl kControllerTable = controller_table();

// ------------------------------------------------------------ environment

struct Env {
  wv::Environment iface;
};

// Completion handlers are called back through the thread's message loop,
// as the runtime does: never inside the call that started the work.
template <typename Handler, typename Result>
void call_back_later(Handler* handler, Result* result) {
  struct Call {
    Handler* handler;
    Result* result;
  };
  handler->vtbl->AddRef(handler);
  auto* call = new Call{handler, result};
  static HWND messages = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m == WM_APP + 7) {
        reinterpret_cast<void (*)(void*)>(wp)(reinterpret_cast<void*>(lp));
        return 0;
      }
      return ::DefWindowProcW(w, m, wp, lp);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TestWebViewRuntimeMessages";
    ::RegisterClassW(&wc);
    return ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  void (*run)(void*) = [](void* p) {
    auto* c = static_cast<Call*>(p);
    c->handler->vtbl->Invoke(c->handler, S_OK, c->result);
    c->handler->vtbl->Release(c->handler);
    delete c;
  };
  ::PostMessageW(messages, WM_APP + 7, reinterpret_cast<WPARAM>(run), reinterpret_cast<LPARAM>(call));
}

std::string awareness_text() {
  using Get = DPI_AWARENESS_CONTEXT(WINAPI*)();
  using Of = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  auto get = reinterpret_cast<Get>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  auto of = reinterpret_cast<Of>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  if (get == nullptr || of == nullptr) return "unknown";
  switch (of(get())) {
    case DPI_AWARENESS_UNAWARE:
      return "unaware";
    case DPI_AWARENESS_SYSTEM_AWARE:
      return "system";
    case DPI_AWARENESS_PER_MONITOR_AWARE:
      return "per-monitor";
    default:
      return "invalid";
  }
}

wv::EnvironmentVtbl environment_table() {
  wv::EnvironmentVtbl t{};
  t.QueryInterface = query_self;
  t.AddRef = no_count;
  t.Release = no_count;
  t.CreateCoreWebView2Controller = [](wv::Environment*, HWND parent, wv::ControllerCompletedHandler* handler) {
    wchar_t title[256] = {};
    ::GetWindowTextW(parent, title, 256);
    RECT client{};
    ::GetClientRect(parent, &client);
    record("controller parent=" + std::string(::IsWindow(parent) ? "window" : "none") + " title=" + utf8(title) +
           " dpi-awareness=" + awareness_text() + " visible=" + std::to_string(::IsWindowVisible(parent) != 0));
    auto* view = new View;
    view->iface.vtbl = &kViewTable;
    view->parent = parent;
    auto* control = new Control;
    control->iface.vtbl = &kControllerTable;
    control->view = view;
    call_back_later(handler, &control->iface);
    return S_OK;
  };
  return t;
}
const wv::EnvironmentVtbl kEnvironmentTable = environment_table();

// Calls every entry of the program's options object and says what came back.
std::string read_options(wv::EnvironmentOptions* options) {
  if (options == nullptr) return "options=none";
  void* same = nullptr;
  void* other = nullptr;
  const IID unknown_iid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  const bool answers = options->vtbl->QueryInterface(options, wv::kIidEnvironmentOptions, &same) == S_OK &&
                       same == options &&
                       options->vtbl->QueryInterface(options, unknown_iid, &other) == E_NOINTERFACE &&
                       other == nullptr;
  if (same != nullptr) options->vtbl->Release(options);
  LPWSTR arguments = nullptr, language = nullptr, target = nullptr;
  BOOL sso = TRUE;
  options->vtbl->get_AdditionalBrowserArguments(options, &arguments);
  options->vtbl->get_Language(options, &language);
  options->vtbl->get_TargetCompatibleBrowserVersion(options, &target);
  options->vtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &sso);
  const std::wstring saved_arguments = task_string(arguments);
  const std::wstring saved_language = task_string(language);
  const std::wstring saved_target = task_string(target);
  std::string text = "arguments=" + utf8(saved_arguments) + " language=" + utf8(saved_language) +
                     " target=" + utf8(saved_target) + " sso=" + std::to_string(sso) +
                     " interfaces=" + (answers ? "answered" : "wrong");
  // Every put is read back by its get, then the first values return.
  options->vtbl->put_AdditionalBrowserArguments(options, L"--a");
  options->vtbl->put_Language(options, L"sr");
  options->vtbl->put_TargetCompatibleBrowserVersion(options, L"1.2.3.4");
  options->vtbl->put_AllowSingleSignOnUsingOSPrimaryAccount(options, TRUE);
  LPWSTR a = nullptr, l = nullptr, v = nullptr;
  BOOL s = FALSE;
  options->vtbl->get_AdditionalBrowserArguments(options, &a);
  options->vtbl->get_Language(options, &l);
  options->vtbl->get_TargetCompatibleBrowserVersion(options, &v);
  options->vtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &s);
  const bool round_trip = task_string(a) == L"--a" && task_string(l) == L"sr" && task_string(v) == L"1.2.3.4" && s;
  text += std::string(" puts=") + (round_trip ? "kept" : "lost");
  options->vtbl->put_AdditionalBrowserArguments(options, saved_arguments.c_str());
  options->vtbl->put_Language(options, saved_language.c_str());
  options->vtbl->put_TargetCompatibleBrowserVersion(options, saved_target.c_str());
  options->vtbl->put_AllowSingleSignOnUsingOSPrimaryAccount(options, sso);
  return text;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool first, int runtime_type, PCWSTR user_data_folder, wv::EnvironmentOptions* options,
    wv::EnvironmentCompletedHandler* handler) {
  record("environment first=" + std::to_string(first) + " type=" + std::to_string(runtime_type) + " folder=" +
         utf8(user_data_folder != nullptr ? user_data_folder : L"(null)") + " " + read_options(options));
  static Env environment{{&kEnvironmentTable}};
  call_back_later(handler, &environment.iface);
  return S_OK;
}
