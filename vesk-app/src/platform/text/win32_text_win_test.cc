#include "platform/text/win32_text.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <vector>

namespace vesk::platform {
namespace {

// How a started program sees its arguments: the system's own splitting.
std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(parts, parts + count);
  ::LocalFree(parts);
  return out;
}

TEST(CommandLine, EveryArgumentComesBackAsItWas) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "with space",
      "tab\there",
      "quote\"inside",
      "trailing\\",
      "C:\\Program Files\\Lumivane Vesk\\",
      "back\\\\\"slashes before a quote",
      "\"already quoted\"",
      "url.dll,FileProtocolHandler",
      "http://127.0.0.1:7777/?a=1&b=2",
      "\xC5\xA0ifra \xE2\x82\xAC",  // "Šifra €"
  };
  const auto parts = split(command_line(L"C:\\dir with space\\reg.exe", args));
  ASSERT_EQ(parts.size(), args.size() + 1);
  EXPECT_EQ(parts[0], L"C:\\dir with space\\reg.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(narrow(parts[i + 1]), args[i]) << args[i];
}

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  const std::string text = "\xC5\xA0\xC4\x91\xC4\x8D\xC4\x87\xC5\xBE \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(narrow(widen(text)), text);
  EXPECT_EQ(widen("\xFF"), std::wstring(1, L'\xFFFD'));
  EXPECT_EQ(narrow(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // unpaired surrogate
  EXPECT_EQ(widen(""), L"");
}

TEST(Win32Errors, CommonCodesAreThePortableErrors) {
  EXPECT_EQ(win32_error_code(ERROR_FILE_NOT_FOUND), std::errc::no_such_file_or_directory);
  EXPECT_EQ(win32_error_code(ERROR_PATH_NOT_FOUND), std::errc::no_such_file_or_directory);
  EXPECT_EQ(win32_error_code(ERROR_ACCESS_DENIED), std::errc::permission_denied);
  EXPECT_EQ(win32_error_code(ERROR_ALREADY_EXISTS), std::errc::file_exists);
  EXPECT_EQ(win32_error_code(ERROR_DISK_FULL), std::errc::no_space_on_device);
  const auto other = win32_error_code(ERROR_INVALID_HANDLE);
  EXPECT_EQ(other.category(), std::system_category());
  EXPECT_EQ(other.value(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win32_error_text(ERROR_FILE_NOT_FOUND).empty());
  EXPECT_NE(win32_error_text(ERROR_FILE_NOT_FOUND).back(), '\n');
}

}  // namespace
}  // namespace vesk::platform
