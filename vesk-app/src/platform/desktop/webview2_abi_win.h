// The binary interfaces of the WebView2 runtime that the window uses,
// declared here in their C layout (no SDK header): each object is a struct
// whose first member points to a table of STDMETHODCALLTYPE functions,
// IUnknown's three entries first. A table lists only the entries called
// (or, for the objects the program implements, all of them); the others
// are kept as padding, and every entry's position is checked against its
// slot number in the runtime's table. The IIDs are the released
// interfaces' (pre-release headers of 2020 carry others).
//
// Included by the Windows desktop backend and the test runtime only.
#ifndef VESK_PLATFORM_DESKTOP_WEBVIEW2_ABI_WIN_H_
#define VESK_PLATFORM_DESKTOP_WEBVIEW2_ABI_WIN_H_

#include <windows.h>
#include <eventtoken.h>

#include <cstddef>

namespace vesk::platform::webview2 {

// -------------------------------------------------------------- objects

struct Environment;
struct Controller;
struct WebView;
struct WebView4;
struct EnvironmentOptions;
struct EnvironmentCompletedHandler;
struct ControllerCompletedHandler;
struct NavigationStartingHandler;
struct NavigationStartingArgs;
struct NewWindowRequestedHandler;
struct NewWindowRequestedArgs;
struct DownloadStartingHandler;
struct DownloadStartingArgs;

// IUnknown's entries, slots 0 to 2, for an object of type T.
#define VESK_WEBVIEW2_UNKNOWN(T)                                                   \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(T * self, REFIID iid, void** object); \
  ULONG(STDMETHODCALLTYPE* AddRef)(T * self);                                      \
  ULONG(STDMETHODCALLTYPE* Release)(T * self)

struct EnvironmentVtbl {
  VESK_WEBVIEW2_UNKNOWN(Environment);
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment* self, HWND parent,
                                                            ControllerCompletedHandler* handler);
};

struct ControllerVtbl {
  VESK_WEBVIEW2_UNKNOWN(Controller);
  HRESULT(STDMETHODCALLTYPE* get_IsVisible)(Controller* self, BOOL* visible);
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller* self, BOOL visible);
  HRESULT(STDMETHODCALLTYPE* get_Bounds)(Controller* self, RECT* bounds);
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller* self, RECT bounds);
  void* unused_7_to_20[14];
  HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(Controller* self, HWND* parent);
  HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(Controller* self, HWND parent);
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller* self);
  HRESULT(STDMETHODCALLTYPE* Close)(Controller* self);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller* self, WebView** web_view);
};

// ICoreWebView2's entries, slots 0 to 45; ICoreWebView2_4 continues them.
// (Macros rather than base structs: offsetof needs a standard layout.)
#define VESK_WEBVIEW2_WEBVIEW(T)                                                                    \
  VESK_WEBVIEW2_UNKNOWN(T);                                                                         \
  void* unused_3_to_4[2];                                                                           \
  HRESULT(STDMETHODCALLTYPE* Navigate)(T * self, LPCWSTR uri);                                      \
  void* unused_6;                                                                                   \
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(T * self, NavigationStartingHandler * handler, \
                                                     EventRegistrationToken * token);               \
  HRESULT(STDMETHODCALLTYPE* remove_NavigationStarting)(T * self, EventRegistrationToken token);    \
  void* unused_9_to_43[35];                                                                         \
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(T * self, NewWindowRequestedHandler * handler, \
                                                     EventRegistrationToken * token);               \
  HRESULT(STDMETHODCALLTYPE* remove_NewWindowRequested)(T * self, EventRegistrationToken token)

struct WebViewVtbl {
  VESK_WEBVIEW2_WEBVIEW(WebView);
};

struct WebView4Vtbl {
  VESK_WEBVIEW2_WEBVIEW(WebView4);
  void* unused_46_to_74[29];
  HRESULT(STDMETHODCALLTYPE* add_DownloadStarting)(WebView4* self, DownloadStartingHandler* handler,
                                                   EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_DownloadStarting)(WebView4* self, EventRegistrationToken token);
};

// Implemented by the program: every entry is answered.
struct EnvironmentOptionsVtbl {
  VESK_WEBVIEW2_UNKNOWN(EnvironmentOptions);
  HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(EnvironmentOptions* self, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(EnvironmentOptions* self, LPCWSTR value);
  HRESULT(STDMETHODCALLTYPE* get_Language)(EnvironmentOptions* self, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_Language)(EnvironmentOptions* self, LPCWSTR value);
  HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(EnvironmentOptions* self, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(EnvironmentOptions* self, LPCWSTR value);
  HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions* self, BOOL* allow);
  HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions* self, BOOL allow);
};

// The completion and event handlers, implemented by the program: one
// Invoke after IUnknown.
template <typename T, typename... Args>
struct HandlerEntries {
  VESK_WEBVIEW2_UNKNOWN(T);
  HRESULT(STDMETHODCALLTYPE* Invoke)(T* self, Args... args);
};

struct EnvironmentCompletedHandlerVtbl : HandlerEntries<EnvironmentCompletedHandler, HRESULT, Environment*> {};
struct ControllerCompletedHandlerVtbl : HandlerEntries<ControllerCompletedHandler, HRESULT, Controller*> {};
struct NavigationStartingHandlerVtbl
    : HandlerEntries<NavigationStartingHandler, WebView*, NavigationStartingArgs*> {};
struct NewWindowRequestedHandlerVtbl
    : HandlerEntries<NewWindowRequestedHandler, WebView*, NewWindowRequestedArgs*> {};
struct DownloadStartingHandlerVtbl : HandlerEntries<DownloadStartingHandler, WebView*, DownloadStartingArgs*> {};

struct NavigationStartingArgsVtbl {
  VESK_WEBVIEW2_UNKNOWN(NavigationStartingArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs* self, LPWSTR* uri);  // CoTaskMemFree
  void* unused_4_to_6[3];
  HRESULT(STDMETHODCALLTYPE* get_Cancel)(NavigationStartingArgs* self, BOOL* cancel);
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs* self, BOOL cancel);
};

struct NewWindowRequestedArgsVtbl {
  VESK_WEBVIEW2_UNKNOWN(NewWindowRequestedArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NewWindowRequestedArgs* self, LPWSTR* uri);  // CoTaskMemFree
  void* unused_4_to_5[2];
  // Handled without a new window given: no window opens.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedArgs* self, BOOL handled);
};

struct DownloadStartingArgsVtbl {
  VESK_WEBVIEW2_UNKNOWN(DownloadStartingArgs);
  void* unused_3;
  HRESULT(STDMETHODCALLTYPE* get_Cancel)(DownloadStartingArgs* self, BOOL* cancel);
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(DownloadStartingArgs* self, BOOL cancel);
  HRESULT(STDMETHODCALLTYPE* get_ResultFilePath)(DownloadStartingArgs* self, LPWSTR* path);  // CoTaskMemFree
  HRESULT(STDMETHODCALLTYPE* put_ResultFilePath)(DownloadStartingArgs* self, LPCWSTR path);
};

struct Environment { const EnvironmentVtbl* vtbl; };
struct Controller { const ControllerVtbl* vtbl; };
struct WebView { const WebViewVtbl* vtbl; };
struct WebView4 { const WebView4Vtbl* vtbl; };
struct EnvironmentOptions { const EnvironmentOptionsVtbl* vtbl; };
struct EnvironmentCompletedHandler { const EnvironmentCompletedHandlerVtbl* vtbl; };
struct ControllerCompletedHandler { const ControllerCompletedHandlerVtbl* vtbl; };
struct NavigationStartingHandler { const NavigationStartingHandlerVtbl* vtbl; };
struct NavigationStartingArgs { const NavigationStartingArgsVtbl* vtbl; };
struct NewWindowRequestedHandler { const NewWindowRequestedHandlerVtbl* vtbl; };
struct NewWindowRequestedArgs { const NewWindowRequestedArgsVtbl* vtbl; };
struct DownloadStartingHandler { const DownloadStartingHandlerVtbl* vtbl; };
struct DownloadStartingArgs { const DownloadStartingArgsVtbl* vtbl; };

// ------------------------------------------------------------ slot checks

#define VESK_WEBVIEW2_SLOT(table, entry, slot) \
  static_assert(offsetof(table, entry) == (slot) * sizeof(void*), #table "::" #entry " is slot " #slot)

VESK_WEBVIEW2_SLOT(EnvironmentVtbl, QueryInterface, 0);
VESK_WEBVIEW2_SLOT(EnvironmentVtbl, AddRef, 1);
VESK_WEBVIEW2_SLOT(EnvironmentVtbl, Release, 2);
VESK_WEBVIEW2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);

VESK_WEBVIEW2_SLOT(ControllerVtbl, get_IsVisible, 3);
VESK_WEBVIEW2_SLOT(ControllerVtbl, put_IsVisible, 4);
VESK_WEBVIEW2_SLOT(ControllerVtbl, get_Bounds, 5);
VESK_WEBVIEW2_SLOT(ControllerVtbl, put_Bounds, 6);
VESK_WEBVIEW2_SLOT(ControllerVtbl, get_ParentWindow, 21);
VESK_WEBVIEW2_SLOT(ControllerVtbl, put_ParentWindow, 22);
VESK_WEBVIEW2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged, 23);
VESK_WEBVIEW2_SLOT(ControllerVtbl, Close, 24);
VESK_WEBVIEW2_SLOT(ControllerVtbl, get_CoreWebView2, 25);

VESK_WEBVIEW2_SLOT(WebViewVtbl, Navigate, 5);
VESK_WEBVIEW2_SLOT(WebViewVtbl, add_NavigationStarting, 7);
VESK_WEBVIEW2_SLOT(WebViewVtbl, remove_NavigationStarting, 8);
VESK_WEBVIEW2_SLOT(WebViewVtbl, add_NewWindowRequested, 44);
VESK_WEBVIEW2_SLOT(WebViewVtbl, remove_NewWindowRequested, 45);
VESK_WEBVIEW2_SLOT(WebView4Vtbl, Navigate, 5);
VESK_WEBVIEW2_SLOT(WebView4Vtbl, remove_NewWindowRequested, 45);
VESK_WEBVIEW2_SLOT(WebView4Vtbl, add_DownloadStarting, 75);
VESK_WEBVIEW2_SLOT(WebView4Vtbl, remove_DownloadStarting, 76);

VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, get_AdditionalBrowserArguments, 3);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, put_AdditionalBrowserArguments, 4);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, get_Language, 5);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, put_Language, 6);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, get_TargetCompatibleBrowserVersion, 7);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, put_TargetCompatibleBrowserVersion, 8);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, get_AllowSingleSignOnUsingOSPrimaryAccount, 9);
VESK_WEBVIEW2_SLOT(EnvironmentOptionsVtbl, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);
static_assert(sizeof(EnvironmentOptionsVtbl) == 11 * sizeof(void*), "the options answer all 11 slots");

VESK_WEBVIEW2_SLOT(EnvironmentCompletedHandlerVtbl, Invoke, 3);
VESK_WEBVIEW2_SLOT(ControllerCompletedHandlerVtbl, Invoke, 3);
VESK_WEBVIEW2_SLOT(NavigationStartingHandlerVtbl, Invoke, 3);
VESK_WEBVIEW2_SLOT(NewWindowRequestedHandlerVtbl, Invoke, 3);
VESK_WEBVIEW2_SLOT(DownloadStartingHandlerVtbl, Invoke, 3);

VESK_WEBVIEW2_SLOT(NavigationStartingArgsVtbl, get_Uri, 3);
VESK_WEBVIEW2_SLOT(NavigationStartingArgsVtbl, get_Cancel, 7);
VESK_WEBVIEW2_SLOT(NavigationStartingArgsVtbl, put_Cancel, 8);
VESK_WEBVIEW2_SLOT(NewWindowRequestedArgsVtbl, get_Uri, 3);
VESK_WEBVIEW2_SLOT(NewWindowRequestedArgsVtbl, put_Handled, 6);
VESK_WEBVIEW2_SLOT(DownloadStartingArgsVtbl, get_Cancel, 4);
VESK_WEBVIEW2_SLOT(DownloadStartingArgsVtbl, put_Cancel, 5);
VESK_WEBVIEW2_SLOT(DownloadStartingArgsVtbl, get_ResultFilePath, 6);
VESK_WEBVIEW2_SLOT(DownloadStartingArgsVtbl, put_ResultFilePath, 7);

#undef VESK_WEBVIEW2_SLOT
#undef VESK_WEBVIEW2_WEBVIEW
#undef VESK_WEBVIEW2_UNKNOWN

// ------------------------------------------------------------------ IIDs

inline constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID kIidEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr IID kIidController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr IID kIidWebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID kIidWebView4 = {0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};
inline constexpr IID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr IID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID kIidNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID kIidNavigationStartingArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr IID kIidNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID kIidNewWindowRequestedArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr IID kIidDownloadStartingHandler = {
    0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
inline constexpr IID kIidDownloadStartingArgs = {
    0xe99bbe21, 0x43e9, 0x4544, {0xa7, 0x32, 0x28, 0x27, 0x64, 0xea, 0xfa, 0x60}};

// ------------------------------------------------------ the runtime's DLL

// The runtime's folder: the value EBWebView of this key (HKLM, then HKCU,
// in the 32-bit view); the folder's last component is its version.
inline constexpr wchar_t kRuntimeClientStateKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kRuntimeFolderValue[] = L"EBWebView";
// The oldest runtime whose interfaces match the declarations above.
inline constexpr wchar_t kMinimumRuntimeVersion[] = L"86.0.616.0";
// The DLL inside the runtime's folder and its entry point.
inline constexpr wchar_t kRuntimeDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
inline constexpr char kRuntimeEntryPoint[] = "CreateWebViewEnvironmentWithOptionsInternal";

enum class RuntimeType : int { kInstalled = 0, kFixedVersion = 1 };

// Starts an environment; `handler` is called back on the calling thread's
// message loop with the outcome. The first argument is always true.
using CreateEnvironmentEntry = HRESULT(STDMETHODCALLTYPE*)(bool, int runtime_type, PCWSTR user_data_folder,
                                                           EnvironmentOptions* options,
                                                           EnvironmentCompletedHandler* handler);

}  // namespace vesk::platform::webview2

#endif  // VESK_PLATFORM_DESKTOP_WEBVIEW2_ABI_WIN_H_
