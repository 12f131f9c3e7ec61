#include "platform/desktop/webview2_win.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::platform::webview2 {
namespace {

// The runtime's folder name is its version; the oldest usable one is
// compared number by number, not as text.
TEST(WebView2Version, ReadsFolderNamesAndComparesNumerically) {
  const Version minimum = *parse_version(kMinimumRuntimeVersion);
  struct Case {
    const wchar_t* text;
    std::optional<Version> version;
    bool usable;
  };
  const Case cases[] = {
      {L"86.0.616.0", Version{86, 0, 616, 0}, true},
      {L"120.0.2210.91", Version{120, 0, 2210, 91}, true},
      {L"100.0.0.0", Version{100, 0, 0, 0}, true},  // "1" sorts before "8" as text
      {L"86.0.615.99", Version{86, 0, 615, 99}, false},
      {L"9.0.700.0", Version{9, 0, 700, 0}, false},
      {L"86", Version{86, 0, 0, 0}, false},
      {L"86.1", Version{86, 1, 0, 0}, true},
      {L"", std::nullopt, false},
      {L"EBWebView", std::nullopt, false},
      {L"86..616.0", std::nullopt, false},
      {L"86.0.616.0.1", std::nullopt, false},
      {L"86.0.616.", std::nullopt, false},
      {L"-86.0.616.0", std::nullopt, false},
      {L"99999999999.0.0.0", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto version = parse_version(c.text);
    EXPECT_EQ(version, c.version) << std::wstring(c.text).size();
    EXPECT_EQ(version && *version >= minimum, c.usable) << std::wstring(c.text).size();
  }
}

// The runtime reads the options through their entries and frees what a
// get gives with CoTaskMemFree; a put is what the next get gives.
TEST(WebView2Options, AnswerEveryEntryWithCopiesOfTheirOwn) {
  ComRef<EnvironmentOptions> options(make_environment_options(L"--one --two"));
  EnvironmentOptions* o = options.get();
  auto text = [](HRESULT (*get)(EnvironmentOptions*, LPWSTR*), EnvironmentOptions* self) {
    LPWSTR value = nullptr;
    EXPECT_EQ(get(self, &value), S_OK);
    return take_runtime_string(value);
  };
  EXPECT_EQ(text(o->vtbl->get_AdditionalBrowserArguments, o), L"--one --two");
  EXPECT_EQ(text(o->vtbl->get_Language, o), L"");
  EXPECT_EQ(text(o->vtbl->get_TargetCompatibleBrowserVersion, o), kMinimumRuntimeVersion);
  BOOL allow = TRUE;
  EXPECT_EQ(o->vtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &allow), S_OK);
  EXPECT_FALSE(allow);
  EXPECT_EQ(o->vtbl->get_Language(o, nullptr), E_POINTER);

  EXPECT_EQ(o->vtbl->put_Language(o, L"sr-Latn-RS"), S_OK);
  EXPECT_EQ(o->vtbl->put_AdditionalBrowserArguments(o, nullptr), S_OK);
  EXPECT_EQ(o->vtbl->put_AllowSingleSignOnUsingOSPrimaryAccount(o, TRUE), S_OK);
  EXPECT_EQ(text(o->vtbl->get_Language, o), L"sr-Latn-RS");
  EXPECT_EQ(text(o->vtbl->get_AdditionalBrowserArguments, o), L"");
  EXPECT_EQ(o->vtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &allow), S_OK);
  EXPECT_TRUE(allow);

  // Its own interface and IUnknown, each a new reference; nothing else.
  void* same = nullptr;
  ASSERT_EQ(o->vtbl->QueryInterface(o, kIidEnvironmentOptions, &same), S_OK);
  EXPECT_EQ(same, o);
  EXPECT_EQ(o->vtbl->Release(o), 1u);
  ASSERT_EQ(o->vtbl->QueryInterface(o, kIidUnknown, &same), S_OK);
  EXPECT_EQ(o->vtbl->Release(o), 1u);
  void* other = &same;
  EXPECT_EQ(o->vtbl->QueryInterface(o, kIidWebView, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace vesk::platform::webview2
