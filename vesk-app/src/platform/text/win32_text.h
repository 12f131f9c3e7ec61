// Text conversions for the Windows backends: UTF-8 (the program's text)
// to and from UTF-16 (the system's), and command lines as the C runtime
// splits them. Included by *_win.cc files only.
#ifndef VESK_PLATFORM_TEXT_WIN32_TEXT_H_
#define VESK_PLATFORM_TEXT_WIN32_TEXT_H_

#include <string>
#include <string_view>
#include <system_error>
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

// A Win32 error code as the portable error it stands for (ENOENT for
// ERROR_FILE_NOT_FOUND, ...), whose text is then the same as on Linux;
// codes without a counterpart keep the system category. (GCC 12's runtime
// words system-category codes with the C library's texts of the same
// numbers, which name other errors.)
std::error_code win32_error_code(unsigned long code);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_TEXT_WIN32_TEXT_H_
