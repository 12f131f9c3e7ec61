// Windows backend of command_line.h.
#include "platform/process/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text/win32_text.h"

namespace vesk::platform {

std::vector<std::string> split_command_line(std::wstring_view line) {
  // The system splits an empty line into the path of this program instead.
  if (line.empty()) return {};
  const std::wstring terminated(line);
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(terminated.c_str(), &count);
  if (words == nullptr) return {};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(words[i]));
  ::LocalFree(words);
  return out;
}

std::vector<std::string> command_line_words(int argc, char** argv) {
  if (const wchar_t* line = ::GetCommandLineW(); line != nullptr) {
    std::vector<std::string> words = split_command_line(line);
    if (!words.empty()) return words;
  }
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vesk::platform
