// The WebView2 runtime as the Windows desktop backend uses it: finding and
// loading the installed runtime, and the objects that the program hands to
// it (the environment's options and the completion and event handlers).
//
//   auto runtime = webview2::load_runtime();
//   if (!runtime) return std::unexpected(runtime.error());   // names the runtime
//   ComRef options(webview2::make_environment_options(L"--flag"));
//   runtime->create_environment(true, int(runtime->type), folder, options.get(), handler.get());
//
// Included by desktop_win.cc only; everything here runs on the thread of
// the event loop (a single-threaded COM apartment).
#ifndef VESK_PLATFORM_DESKTOP_WEBVIEW2_WIN_H_
#define VESK_PLATFORM_DESKTOP_WEBVIEW2_WIN_H_

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop/webview2_abi_win.h"

namespace vesk::platform::webview2 {

// One reference to a runtime object (or one of ours), released at the end.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : p_(adopted) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  // A new reference to `borrowed` (AddRef).
  static ComRef share(T* borrowed) {
    if (borrowed != nullptr) borrowed->vtbl->AddRef(borrowed);
    return ComRef(borrowed);
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->vtbl->Release(p);
  }
  T* get() const { return p_; }
  // For an out-parameter: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A version "a.b.c.d" (one to four numbers; missing ones are 0), or none
// when the text is something else.
using Version = std::array<unsigned long, 4>;
std::optional<Version> parse_version(std::wstring_view text);

struct Runtime {
  std::filesystem::path folder;  // holds EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring version;          // the folder's last component
  RuntimeType type = RuntimeType::kInstalled;  // the only kind looked for
  CreateEnvironmentEntry create_environment = nullptr;
};

// The installed runtime (stable channel): the folder registered under
// kRuntimeClientStateKey in HKLM, else in HKCU, at least
// kMinimumRuntimeVersion, with its DLL loaded (kept for the process's life)
// and its entry point. Failure: a text that names the
// WebView2 runtime and what is missing (not installed, too old, no DLL, no
// entry point).
[[nodiscard]] std::expected<Runtime, std::string> load_runtime();

// The environment's options, an object of ours answering all of its
// entries: the extra browser arguments as given, no language, the oldest
// runtime version whose interfaces this program declares as the target, no
// single sign-on. One reference, for the caller.
EnvironmentOptions* make_environment_options(std::wstring additional_browser_arguments);

// Handler objects of ours around a function, with one reference for the
// caller; the runtime keeps its own while it may call them.
EnvironmentCompletedHandler* make_handler(std::function<HRESULT(HRESULT, Environment*)> invoke);
ControllerCompletedHandler* make_handler(std::function<HRESULT(HRESULT, Controller*)> invoke);
NavigationStartingHandler* make_handler(std::function<HRESULT(WebView*, NavigationStartingArgs*)> invoke);
NewWindowRequestedHandler* make_handler(std::function<HRESULT(WebView*, NewWindowRequestedArgs*)> invoke);
DownloadStartingHandler* make_handler(std::function<HRESULT(WebView*, DownloadStartingArgs*)> invoke);

// The text of a string that the runtime allocated (freed here), or empty.
std::wstring take_runtime_string(LPWSTR text);

// "0x8007..." for error texts.
std::string hresult_text(HRESULT result);

}  // namespace vesk::platform::webview2

#endif  // VESK_PLATFORM_DESKTOP_WEBVIEW2_WIN_H_
