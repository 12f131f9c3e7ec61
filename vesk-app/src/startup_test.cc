#include "startup.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Startup, RemovesOnlyLogsOlderThanSixtyDays) {
  using namespace std::chrono;
  // The process id keeps test runs at the same time apart. Clearing the folder first removes what
  // an earlier process with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("vesk-logs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const year_month_day today{year{2026}, month{3}, day{1}};
  // Builds the log name for a day before `today`; a negative count gives a later day. So name(61)
  // is errors-2025-12-30.log and name(-3) is errors-2026-03-04.log.
  auto name = [&](int days_before) {
    year_month_day d{sys_days(today) - days{days_before}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "errors-%04d-%02u-%02u.log", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return std::string(buf);
  };
  // 60 and 61 lie on either side of the limit. Month 13 is no date, so that file must stay
  // although its year is long past.
  const std::string files[] = {name(60), name(61), name(400), name(-3), "errors-2020-13-01.log", "notes.txt"};
  // Each stream is a temporary and closes at once, so the files are complete before the clean-up
  // runs.
  for (const auto& f : files) std::ofstream(dir / f) << "x";
  remove_old_error_logs(dir, today);
  EXPECT_TRUE(std::filesystem::exists(dir / name(60)));
  EXPECT_FALSE(std::filesystem::exists(dir / name(61)));
  EXPECT_FALSE(std::filesystem::exists(dir / name(400)));
  EXPECT_TRUE(std::filesystem::exists(dir / name(-3)));
  EXPECT_TRUE(std::filesystem::exists(dir / "errors-2020-13-01.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
  remove_old_error_logs(dir / "missing", today);  // no folder: nothing happens
  std::filesystem::remove_all(dir);
}

TEST(Startup, CardInfoSwitchIsExact) {
  // The switch stands where the program's path would be and must still be found.
  const std::string_view first[] = {"--card-info", "/usr/bin/lumivane-vesk"};
  const std::string_view later[] = {"/usr/bin/lumivane-vesk", "x", "--card-info"};
  const std::string_view cased[] = {"/usr/bin/lumivane-vesk", "--Card-Info"};
  const std::string_view valued[] = {"/usr/bin/lumivane-vesk", "--card-info=1"};
  EXPECT_TRUE(has_card_info_switch(first));
  EXPECT_TRUE(has_card_info_switch(later));
  EXPECT_FALSE(has_card_info_switch(cased));
  EXPECT_FALSE(has_card_info_switch(valued));
}

TEST(Startup, CommandLineActions) {
  using A = CommandLineAction;
  struct Case {
    std::vector<std::string_view> words;
    std::expected<A, std::string> want;
  };
  const auto refused = [](std::string word) { return std::unexpected(std::move(word)); };
  const Case cases[] = {
      {{"/usr/bin/lumivane-vesk"}, A::kServe},
      {{"/usr/bin/lumivane-vesk", "help", "start"}, A::kServe},  // plain words are ignored
      {{"/usr/bin/lumivane-vesk", "--version"}, A::kVersion},
      {{"/usr/bin/lumivane-vesk", "-V"}, A::kVersion},
      {{"/usr/bin/lumivane-vesk", "--help"}, A::kHelp},
      {{"/usr/bin/lumivane-vesk", "-h"}, A::kHelp},
      {{"/usr/bin/lumivane-vesk", "--card-info", "--version"}, A::kVersion},
      {{"/usr/bin/lumivane-vesk", "--help", "--version"}, A::kHelp},
      {{"/usr/bin/lumivane-vesk", "-h", "--bogus"}, A::kHelp},  // read in order, as getopt does
      {{"/usr/bin/lumivane-vesk", "--card-info"}, A::kCardInfo},
      {{"/usr/bin/lumivane-vesk", "x", "--card-info"}, A::kCardInfo},
      {{"--card-info"}, A::kCardInfo},  // the program's path counts for this one
      {{"--version"}, A::kServe},       // but not for these
      {{"/usr/bin/lumivane-vesk", "--bogus", "--help"}, refused("--bogus")},
      {{"/usr/bin/lumivane-vesk", "-v"}, refused("-v")},
      {{"/usr/bin/lumivane-vesk", "--Version"}, refused("--Version")},
      {{"/usr/bin/lumivane-vesk", "--help=1"}, refused("--help=1")},
      {{"/usr/bin/lumivane-vesk", "--card-info", "--card-info=1"}, refused("--card-info=1")},
      {{"/usr/bin/lumivane-vesk", "--desktop"}, refused("--desktop")},
      {{"/usr/bin/lumivane-vesk", "-"}, refused("-")},
      {{"/usr/bin/lumivane-vesk", "--"}, refused("--")},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_action(c.words), c.want) << c.words.back();
  EXPECT_EQ(version_text(), "lumivane-vesk " + std::string(VESK_PROGRAM_VERSION) + "\n");
}

TEST(Startup, StartUpLineNamesTheSettingsPageOnLoopback) {
  // "/d" is already absolute, so it appears unchanged and the result does not depend on the
  // working directory.
  EXPECT_EQ(startup_line("/d", SecureElementMode::card, 17431),
            "lumivane-vesk " + std::string(VESK_PROGRAM_VERSION) +
                ": data folder /d, config /d/config.json, mode card, settings page http://127.0.0.1:17431/");
}

TEST(Startup, DataDirectoryFallbacks) {
  // Copies the value, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv. Nothing is returned for an unset variable, which differs from an empty one.
  auto keep = [](const char* n) { const char* v = std::getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
  auto dir = keep("LUMIVANE_VESK_DIR"), local = keep("LOCALAPPDATA"), xdg = keep("XDG_DATA_HOME"), home = keep("HOME");
  ::setenv("LUMIVANE_VESK_DIR", "rel/dir", 1);
  EXPECT_EQ(data_directory(), std::filesystem::path("rel/dir"));
  ::unsetenv("LUMIVANE_VESK_DIR");
  ::setenv("LOCALAPPDATA", "/la", 1);
  // XDG_DATA_HOME and HOME may still hold the user's own values here; they rank lower and cannot
  // change the result.
  EXPECT_EQ(data_directory(), std::filesystem::path("/la/LumivaneVesk"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(data_directory(), std::filesystem::path("/xdg/LumivaneVesk"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(data_directory(), std::filesystem::path("/h/.local/share/LumivaneVesk"));
  ::unsetenv("HOME");
  // All four variables are unset by now, which leaves the folder under the working directory.
  EXPECT_EQ(data_directory(), std::filesystem::path("./LumivaneVesk"));
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1); else ::unsetenv(n);
  };
  // The EXPECT checks above do not end the test when they fail, so the old values come back in
  // that case too.
  restore("LUMIVANE_VESK_DIR", dir); restore("LOCALAPPDATA", local); restore("XDG_DATA_HOME", xdg); restore("HOME", home);
}

}  // namespace
}  // namespace vesk
