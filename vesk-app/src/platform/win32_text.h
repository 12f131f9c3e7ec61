// Text conversions for the Windows backends: UTF-8 (the program's text)
// to and from UTF-16 (the system's), and command lines as the C runtime
// splits them. Included by *_win.cc files only.
#ifndef VESK_PLATFORM_WIN32_TEXT_H_
#define VESK_PLATFORM_WIN32_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// UTF-16 of `text`; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);

// UTF-8 of `text`; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged.
std::wstring quote_argument(std::wstring_view argument);

// `program` and `args`, each quoted, separated by spaces.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args);

// The system's text of a Win32 error code, without a trailing line break.
std::string win32_error_text(unsigned long code);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_WIN32_TEXT_H_
