/*
 * Exercises the error log from entry to file: what reaches standard error, which daily file an
 * entry lands in, what collect_error_logs() gathers, and how a failed write is reported. The log
 * directory and TZ are process-wide, so the fixture sets up a folder and a zone for each test and
 * undoes both afterwards. Entries with fixed times go through log_error_at(), which lets the tests
 * compare whole lines byte for byte. The last two tests need neither folder nor zone and run
 * without the fixture.
 */
#include "base/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is on disk before the log
// code looks at the folder. The parent folder must already exist.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A private folder, the zone fixed to Belgrade, and the log directory unset
// at the end.
class ErrorLogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-log-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer; root_ takes the name only
    // after that.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Copied at once: the pointer from getenv may become invalid with the setenv below.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    ::setenv("TZ", "Europe/Belgrade", 1);
  }
  void TearDown() override {
    // Goes before the folder is deleted, so that no later entry is sent to a path that is gone.
    set_log_directory(std::nullopt);
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  fs::path root_;
  // Empty when TZ was not set at all, which TearDown restores differently from a TZ set to "".
  std::optional<std::string> old_tz_;
};

// 2025-03-04 23:59:59 and 2025-03-05 00:00:00 local time (+01:00).
constexpr std::int64_t kBeforeMidnight = 1741129199;
// In UTC this is 23:00:00 on 4 March, the same date as the second before it; only the local date
// separates the two.
constexpr std::int64_t kAfterMidnight = 1741129200;

TEST_F(ErrorLogTest, UnsetDirectoryWritesStandardErrorOnly) {
  CaptureStderr();
  log_error("card: no reader");
  EXPECT_EQ(GetCapturedStderr(), "card: no reader\n");
  EXPECT_EQ(collect_error_logs(), "");
}

TEST_F(ErrorLogTest, DailyFilesByLocalDate) {
  const fs::path dir = root_ / "data" / "logs";  // created with its parents
  set_log_directory(dir);
  CaptureStderr();
  log_error_at(kBeforeMidnight, "clock: first");
  log_error_at(kAfterMidnight, "clock: second");
  // 3661 seconds are 1 h 1 min 1 s, hence 01:01:01 in the file.
  log_error_at(kAfterMidnight + 3661, "audit: third");
  EXPECT_EQ(GetCapturedStderr(), "clock: first\nclock: second\naudit: third\n");

  EXPECT_EQ(read_all(dir / "errors-2025-03-04.log"), "2025-03-04 23:59:59 clock: first\n");
  EXPECT_EQ(read_all(dir / "errors-2025-03-05.log"),
            "2025-03-05 00:00:00 clock: second\n2025-03-05 01:01:01 audit: third\n");
  EXPECT_EQ(collect_error_logs(),
            "2025-03-04 23:59:59 clock: first\n"
            "2025-03-05 00:00:00 clock: second\n2025-03-05 01:01:01 audit: third\n");
}

// Midnight in Belgrade is 18:00 of the previous day in New York, so the entry moves to the file of
// 4 March. TZ changes after SetUp, so a zone remembered from earlier would fail here.
TEST_F(ErrorLogTest, ZoneComesFromTz) {
  ::setenv("TZ", "America/New_York", 1);
  set_log_directory(root_);
  CaptureStderr();
  log_error_at(kAfterMidnight, "window: x");
  GetCapturedStderr();
  EXPECT_EQ(read_all(root_ / "errors-2025-03-04.log"), "2025-03-04 18:00:00 window: x\n");
}

TEST_F(ErrorLogTest, TheClockIsReadForEveryEntry) {
  set_log_directory(root_);
  CaptureStderr();
  log_error("audit: now");
  GetCapturedStderr();
  // The time is unknown, so only the shape is checked: 19 characters of date and time plus 12 of "
  // audit: now\n" make 31.
  const std::string logs = collect_error_logs();
  // "YYYY-MM-DD HH:MM:SS audit: now\n"
  ASSERT_EQ(logs.size(), 31u) << logs;
  EXPECT_EQ(logs.substr(19), " audit: now\n");
}

TEST_F(ErrorLogTest, UnwritableFolderGivesOneStandardErrorLine) {
  const fs::path not_a_folder = root_ / "logs";
  write(not_a_folder, "a file where the folder should be");
  set_log_directory(not_a_folder);
  CaptureStderr();
  log_error_at(kAfterMidnight, "card: x");
  EXPECT_EQ(GetCapturedStderr(),
            "card: x\nlog: cannot write " + (not_a_folder / "errors-2025-03-05.log").string() +
                ": Not a directory\n");
  EXPECT_EQ(read_all(not_a_folder), "a file where the folder should be");

  // A folder that cannot be created below a file, and one the process may
  // not write to (root writes anywhere, so it gets a folder in sysfs).
  fs::path read_only = root_ / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) read_only = "/sys/vesk-error-log-test";
  // The system's reason differs between these folders, so the checks below fix the start of the
  // line and its shape, not the reason.
  for (const fs::path& dir : {not_a_folder / "sub", read_only / "logs"}) {
    SCOPED_TRACE(dir.string());
    set_log_directory(dir);
    CaptureStderr();
    log_error_at(kAfterMidnight, "card: y");
    const std::string err = GetCapturedStderr();
    const std::string head =
        "card: y\nlog: cannot write " + (dir / "errors-2025-03-05.log").string() + ": ";
    ASSERT_TRUE(err.starts_with(head)) << err;
    EXPECT_GT(err.size(), head.size() + 1);
    EXPECT_EQ(err.back(), '\n');
    // The first line break after the head is also the last character: the reason stays on one
    // line.
    EXPECT_EQ(err.find('\n', head.size()), err.size() - 1);
  }
}

// March is written before February, so the order must come from the names. Left out are the
// impossible date, the foreign name, the file with invalid UTF-8 as a whole, and the folder named
// like a log; the empty file adds nothing.
TEST_F(ErrorLogTest, CollectKeepsRealDailyLogsOldestFirst) {
  set_log_directory(root_);
  write(root_ / "errors-2025-03-05.log", "march\n");
  write(root_ / "errors-2025-02-28.log", "february\n");
  write(root_ / "errors-2025-02-30.log", "no such day\n");
  write(root_ / "notes.txt", "other\n");
  write(root_ / "errors-2025-03-01.log", "bad \xFF utf-8\n");
  write(root_ / "errors-2024-12-31.log", "");
  fs::create_directory(root_ / "errors-2025-03-02.log");
  EXPECT_EQ(collect_error_logs(), "february\nmarch\n");

  set_log_directory(root_ / "missing");
  EXPECT_EQ(collect_error_logs(), "");
}

TEST(ErrorLogDate, RecognisesDailyLogNames) {
  using std::chrono::day;
  using std::chrono::year;
  using std::chrono::year_month_day;
  struct Case {
    const char* path;
    std::optional<year_month_day> date;
  };
  const Case cases[] = {
      {"errors-2025-03-05.log", year_month_day(year(2025), std::chrono::March, day(5))},
      {"/data/logs/errors-2024-02-29.log", year_month_day(year(2024), std::chrono::February, day(29))},
      {"errors-2023-02-29.log", std::nullopt},
      {"errors-2025-02-30.log", std::nullopt},
      {"errors-2025-13-01.log", std::nullopt},
      {"errors-.log", std::nullopt},
      {"errors.log", std::nullopt},
      {"errors-2025-03-05.log.1", std::nullopt},
      {"errors-2025-03-05x.log", std::nullopt},
      {"errors-2025-03-05 .log", std::nullopt},
      {"Errors-2025-03-05.log", std::nullopt},
      {"errors-\xFF-03-05.log", std::nullopt},
      {"errors-2025-03-05.log/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_log_date(c.path), c.date);
  }
}

TEST(ErrorLogLine, WritesTheLineAndReportsTheFilesError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_log_line(fds[1], "2025-03-05 10:00:00", "card: z"));
  ::close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  // read returns -1 on failure, which as a size would be enormous; it counts as an empty text
  // instead.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "2025-03-05 10:00:00 card: z\n");

  const auto failed = write_log_line(fds[1], "t", "m");  // closed now
  ASSERT_FALSE(failed);
  // error_code equality compares the category as well as the number, so EBADF in another category
  // would not pass.
  EXPECT_EQ(failed.error(), std::error_code(EBADF, std::system_category()));
}

}  // namespace
}  // namespace vesk
