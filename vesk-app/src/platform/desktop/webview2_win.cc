#include "platform/desktop/webview2_win.h"

#include <objbase.h>

#include <cstdio>
#include <cwchar>

#include "platform/text/win32_text.h"

namespace vesk::platform::webview2 {

namespace {

bool same_iid(REFIID a, const IID& b) { return ::IsEqualGUID(a, b) != 0; }

// A copy of `text` in memory the caller frees with CoTaskMemFree, as the
// runtime expects of a get_ entry.
HRESULT task_copy(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  *out = copy;
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return S_OK;
}

// The common part of our objects: the interface first (its table), the
// reference count, and what the object holds, kept aside so that the
// object itself stays standard-layout and its address is the interface's.
template <typename Interface, typename Body>
struct Object {
  Interface iface;
  LONG references;
  Body* body;

  static Object* of(Interface* self) { return reinterpret_cast<Object*>(self); }

  static HRESULT STDMETHODCALLTYPE query_interface(Interface* self, REFIID iid, void** out, const IID& own) {
    if (out == nullptr) return E_POINTER;
    if (same_iid(iid, kIidUnknown) || same_iid(iid, own)) {
      add_ref(self);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* self) {
    return static_cast<ULONG>(::InterlockedIncrement(&of(self)->references));
  }
  static ULONG STDMETHODCALLTYPE release(Interface* self) {
    const LONG left = ::InterlockedDecrement(&of(self)->references);
    if (left == 0) {
      Object* object = of(self);
      delete object->body;
      delete object;
    }
    return static_cast<ULONG>(left);
  }
  template <typename Table>
  static Interface* make(const Table* table, Body* body) {
    return &(new Object{Interface{table}, 1, body})->iface;
  }
};

// ------------------------------------------------------------- options

struct OptionsBody {
  std::wstring additional_browser_arguments;
  std::wstring language;
  std::wstring target_compatible_browser_version;
  BOOL allow_single_sign_on = FALSE;
};
using OptionsObject = Object<EnvironmentOptions, OptionsBody>;
OptionsBody& options_of(EnvironmentOptions* self) { return *OptionsObject::of(self)->body; }

HRESULT put_text(std::wstring& field, LPCWSTR value) {
  field = value != nullptr ? value : L"";
  return S_OK;
}

constexpr EnvironmentOptionsVtbl kOptionsTable = {
    [](EnvironmentOptions* self, REFIID iid, void** out) {
      return OptionsObject::query_interface(self, iid, out, kIidEnvironmentOptions);
    },
    OptionsObject::add_ref,
    OptionsObject::release,
    [](EnvironmentOptions* self, LPWSTR* value) {
      return task_copy(options_of(self).additional_browser_arguments, value);
    },
    [](EnvironmentOptions* self, LPCWSTR value) {
      return put_text(options_of(self).additional_browser_arguments, value);
    },
    [](EnvironmentOptions* self, LPWSTR* value) { return task_copy(options_of(self).language, value); },
    [](EnvironmentOptions* self, LPCWSTR value) { return put_text(options_of(self).language, value); },
    [](EnvironmentOptions* self, LPWSTR* value) {
      return task_copy(options_of(self).target_compatible_browser_version, value);
    },
    [](EnvironmentOptions* self, LPCWSTR value) {
      return put_text(options_of(self).target_compatible_browser_version, value);
    },
    [](EnvironmentOptions* self, BOOL* allow) -> HRESULT {
      if (allow == nullptr) return E_POINTER;
      *allow = options_of(self).allow_single_sign_on;
      return S_OK;
    },
    [](EnvironmentOptions* self, BOOL allow) -> HRESULT {
      options_of(self).allow_single_sign_on = allow;
      return S_OK;
    },
};

// ------------------------------------------------------------- handlers

template <typename Interface, typename Table, typename First, typename Second, const IID& kIid>
struct Handler {
  using Function = std::function<HRESULT(First, Second)>;
  using Base = Object<Interface, Function>;

  static HRESULT STDMETHODCALLTYPE query_interface(Interface* self, REFIID iid, void** out) {
    return Base::query_interface(self, iid, out, kIid);
  }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* self, First first, Second second) {
    // The function stays alive through the call even if it drops the last
    // other reference to this handler.
    Base::add_ref(self);
    const Function& function = *Base::of(self)->body;
    const HRESULT result = function ? function(first, second) : S_OK;
    Base::release(self);
    return result;
  }
  static constexpr Table kTable = {query_interface, Base::add_ref, Base::release, invoke};

  static Interface* make(Function function) { return Base::make(&kTable, new Function(std::move(function))); }
};

}  // namespace

EnvironmentOptions* make_environment_options(std::wstring additional_browser_arguments) {
  auto* body = new OptionsBody{std::move(additional_browser_arguments), L"", kMinimumRuntimeVersion, FALSE};
  return OptionsObject::make(&kOptionsTable, body);
}

EnvironmentCompletedHandler* make_handler(std::function<HRESULT(HRESULT, Environment*)> invoke) {
  return Handler<EnvironmentCompletedHandler, EnvironmentCompletedHandlerVtbl, HRESULT, Environment*, kIidEnvironmentCompletedHandler>::make(
      std::move(invoke));
}
ControllerCompletedHandler* make_handler(std::function<HRESULT(HRESULT, Controller*)> invoke) {
  return Handler<ControllerCompletedHandler, ControllerCompletedHandlerVtbl, HRESULT, Controller*, kIidControllerCompletedHandler>::make(
      std::move(invoke));
}
NavigationStartingHandler* make_handler(std::function<HRESULT(WebView*, NavigationStartingArgs*)> invoke) {
  return Handler<NavigationStartingHandler, NavigationStartingHandlerVtbl, WebView*, NavigationStartingArgs*, kIidNavigationStartingHandler>::make(
      std::move(invoke));
}
NewWindowRequestedHandler* make_handler(std::function<HRESULT(WebView*, NewWindowRequestedArgs*)> invoke) {
  return Handler<NewWindowRequestedHandler, NewWindowRequestedHandlerVtbl, WebView*, NewWindowRequestedArgs*,
                 kIidNewWindowRequestedHandler>::make(std::move(invoke));
}
DownloadStartingHandler* make_handler(std::function<HRESULT(WebView*, DownloadStartingArgs*)> invoke) {
  return Handler<DownloadStartingHandler, DownloadStartingHandlerVtbl, WebView*, DownloadStartingArgs*, kIidDownloadStartingHandler>::make(
      std::move(invoke));
}

std::wstring take_runtime_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring copy(text);
  ::CoTaskMemFree(text);
  return copy;
}

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// ------------------------------------------------------------- runtime

std::optional<Version> parse_version(std::wstring_view text) {
  Version version{};
  std::size_t part = 0;
  std::size_t at = 0;
  while (true) {
    if (part == version.size() || at == text.size() || text[at] < L'0' || text[at] > L'9') return std::nullopt;
    unsigned long value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
      if (value > 999999) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(text[at] - L'0');
    }
    version[part++] = value;
    if (at == text.size()) return version;
    if (text[at++] != L'.') return std::nullopt;
  }
}

namespace {

// The registered folder of the installed runtime: HKLM first, then HKCU.
std::optional<std::wstring> registered_runtime_folder() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, kRuntimeClientStateKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
      continue;
    }
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value - sizeof(wchar_t);  // room for a terminator the value may lack
    DWORD type = 0;
    const LSTATUS read =
        ::RegQueryValueExW(key, kRuntimeFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    ::RegCloseKey(key);
    if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && value[0] != L'\0') {
      return std::wstring(value);
    }
  }
  return std::nullopt;
}

std::string text_of(const std::filesystem::path& path) { return narrow(path.wstring()); }

}  // namespace

std::expected<Runtime, std::string> load_runtime() {
  Runtime runtime;
  auto folder = registered_runtime_folder();
  if (!folder) {
    return std::unexpected(
        "the WebView2 runtime is not installed (no EBWebView folder registered under HKLM or HKCU\\" +
        narrow(kRuntimeClientStateKey) + ")");
  }
  runtime.folder = std::filesystem::path(*folder);
  // Trailing separators do not hide the version.
  while (runtime.folder.has_relative_path() && !runtime.folder.has_filename()) {
    runtime.folder = runtime.folder.parent_path();
  }
  runtime.version = runtime.folder.filename().wstring();
  const auto version = parse_version(runtime.version);
  if (!version || *version < *parse_version(kMinimumRuntimeVersion)) {
    return std::unexpected("the WebView2 runtime in " + text_of(runtime.folder) + " is version " +
                           narrow(runtime.version) + ", older than " + narrow(kMinimumRuntimeVersion) +
                           " or not a version");
  }
  const std::filesystem::path dll = runtime.folder / kRuntimeDll;
  // Its own folder first for the DLLs it loads itself.
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return std::unexpected("the WebView2 runtime's " + text_of(dll) + " cannot be loaded: " +
                           win32_error_text(::GetLastError()));
  }
  // The module stays loaded: the runtime keeps threads of its own in it.
  runtime.create_environment =
      reinterpret_cast<CreateEnvironmentEntry>(reinterpret_cast<void*>(::GetProcAddress(module, kRuntimeEntryPoint)));
  if (runtime.create_environment == nullptr) {
    return std::unexpected("the WebView2 runtime's " + text_of(dll) + " has no entry point " +
                           std::string(kRuntimeEntryPoint));
  }
  return runtime;
}

}  // namespace vesk::platform::webview2
