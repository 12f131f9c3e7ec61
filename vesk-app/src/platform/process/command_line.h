// The words the program was started with, as UTF-8.
//
//   int main(int argc, char** argv) {
//     const std::vector<std::string> words = platform::command_line_words(argc, argv);
#ifndef VESK_PLATFORM_PROCESS_COMMAND_LINE_H_
#define VESK_PLATFORM_PROCESS_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// Every word of the command line, the program's own path first, as UTF-8.
// On Windows they are the process's whole command line split by the
// system's rules (argc and argv, which the C runtime gives in the ANSI code
// page, are read only when that line cannot be split); elsewhere they are
// argv as it is.
[[nodiscard]] std::vector<std::string> command_line_words(int argc, char** argv);

#ifdef _WIN32
// `line` split into words by the Windows rules (those of CommandLineToArgvW:
// the first word ends at the next quote or blank, backslashes escape only
// quotes), each as UTF-8. An empty line gives no words.
[[nodiscard]] std::vector<std::string> split_command_line(std::wstring_view line);
#endif

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_COMMAND_LINE_H_
