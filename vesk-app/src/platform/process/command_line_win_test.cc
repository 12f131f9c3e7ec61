#include "platform/process/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::platform {
namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {L"lumivane-vesk.exe --card-info", {"lumivane-vesk.exe", "--card-info"}},
      // Blanks between words, however many, separate them only.
      {L"vesk.exe \t a   b ", {"vesk.exe", "a", "b"}},
      // The program's path in quotes, spaces and all; its backslashes are
      // literal, also one before the closing quote.
      {L"\"C:\\Program Files\\Lumivane Vesk\\vesk.exe\" --card-info",
       {"C:\\Program Files\\Lumivane Vesk\\vesk.exe", "--card-info"}},
      {L"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      // Later words: quotes group, an empty pair is an empty word.
      {L"vesk.exe \"two words\" \"\" x\"y z\"w", {"vesk.exe", "two words", "", "xy zw"}},
      // Backslashes are literal unless a quote follows: 2n then give n and
      // the quote opens or closes; 2n+1 give n and a literal quote.
      {L"vesk.exe a\\b\\\\c", {"vesk.exe", "a\\b\\\\c"}},
      {L"vesk.exe a\\\\\"b c\"", {"vesk.exe", "a\\b c"}},
      {L"vesk.exe a\\\\\\\"b", {"vesk.exe", "a\\\"b"}},
      {L"vesk.exe \"C:\\data dir\\\\\" next", {"vesk.exe", "C:\\data dir\\", "next"}},
      // Cyrillic words, the program's path among them, come out as UTF-8.
      {L"C:\\Users\\\x0418\x0432\x0430\x043D\\vesk.exe \x041B\x0443\x043C\x0438 --card-info",
       {"C:\\Users\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\\vesk.exe", "\xD0\x9B\xD1\x83\xD0\xBC\xD0\xB8", "--card-info"}},
      {L"\"C:\\\x041F\x0430\x043F\x043A\x0430 \x0434\x0432\x0430\\vesk.exe\"",
       {"C:\\\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0 \xD0\xB4\xD0\xB2\xD0\xB0\\vesk.exe"}},
      // Not the system's answer for "" (this program's own path): no words.
      {L"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.words) << "case " << (&c - cases);
  }
}

TEST(CommandLineWords, ComeFromTheWholeCommandLineNotArgv) {
  // argv as the ANSI code page would mangle it: the words must not be these.
  char program[] = "C:\\Users\\????\\vesk.exe";
  char* argv[] = {program, nullptr};
  const auto words = command_line_words(1, argv);
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words[0], program);
  EXPECT_NE(words[0].find("vesk_app_tests"), std::string::npos) << words[0];
}

}  // namespace
}  // namespace vesk::platform
