#include "base/error_log.h"

#include <date/date.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "lib/unicode.h"
#include "platform/files/file_io.h"
#include "platform/time/local_time.h"

namespace vesk {
namespace {

// A static inside a function is created on first use, so logging works even during the start-up of
// other static objects.
std::optional<std::filesystem::path>& log_directory_slot() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

// Standard error may be closed (a program started without a terminal); a
// failed write there is no failure of the logger.
void write_stderr(std::string_view text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

// Creates the folder and opens the file anew for each entry, so logging recovers if the folder is
// removed while the program runs. The first failing step ends the entry and its error is returned.
std::expected<void, std::error_code> append_entry(const std::filesystem::path& dir,
                                                  const std::filesystem::path& path,
                                                  std::string_view time_text,
                                                  std::string_view text) {
  if (auto made = create_private_directories(dir); !made) return std::unexpected(made.error());
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_log_line(fd->get(), time_text, text); !written) return written;
  // The result of closing is passed on, because a write error may first show up there.
  return fd->close();
}

}  // namespace

void set_log_directory(std::optional<std::filesystem::path> dir) {
  log_directory_slot() = std::move(dir);
}

const std::optional<std::filesystem::path>& log_directory() { return log_directory_slot(); }

void log_error(std::string_view text) { log_error_at(unix_seconds_now(), text); }

void log_error_at(std::int64_t unix_seconds, std::string_view text) {
  // Standard error comes first, so the text is out before any file step can fail.
  write_stderr(text);
  write_stderr("\n");
  const std::optional<std::filesystem::path>& dir = log_directory();
  if (!dir) return;

  // One reading of the clock names the file and stamps the line, so an entry
  // at midnight cannot land in the wrong day's file.
  const std::string stamp = format_local_time(unix_seconds, "%Y-%m-%d %H:%M:%S");
  const std::string day = format_local_time(unix_seconds, "%Y-%m-%d");
  const std::filesystem::path path = *dir / ("errors-" + day + ".log");
  if (auto appended = append_entry(*dir, path, stamp, text); !appended) {
    // Written directly and not through log_error, which would try the same file again and could
    // recurse without end.
    write_stderr("log: cannot write " + path.string() + ": " + appended.error().message() + "\n");
  }
}

std::expected<void, std::error_code> write_log_line(int fd, std::string_view time_text,
                                                    std::string_view message) {
  // Four separate writes, so a failure part way leaves a partial line in the file.
  for (std::string_view piece : {time_text, std::string_view(" "), message, std::string_view("\n")}) {
    if (auto written = write_all(fd, piece); !written) return written;
  }
  return {};
}

std::optional<std::chrono::year_month_day> error_log_date(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view kPrefix = "errors-";
  constexpr std::string_view kSuffix = ".log";
  // The prefix and suffix take 7 + 4 characters. Checking the length first keeps the subtraction
  // below from wrapping around; "errors-2025-03-05.log" has 21 characters, which leaves 10 for the
  // date.
  if (!lpfr::is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::istringstream in(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  date::year_month_day ymd{};
  in >> date::parse("%Y-%m-%d", ymd);
  // Rejects text that does not parse, text left over after the date as in "2025-03-05x", and dates
  // that do not exist, such as February 30.
  if (in.fail() || in.peek() != std::istringstream::traits_type::eof() || !ymd.ok()) {
    return std::nullopt;
  }
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(ymd.year())},
                                     std::chrono::month{static_cast<unsigned>(ymd.month())},
                                     std::chrono::day{static_cast<unsigned>(ymd.day())}};
}

std::optional<std::string> read_log_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !lpfr::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string collect_error_logs() {
  const std::optional<std::filesystem::path>& dir = log_directory();
  if (!dir) return "";
  // A listing error ends the listing; what was listed until then still counts.
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  // The error_code forms are used so that a missing or unreadable folder ends the loop instead of
  // throwing. Subfolders are not entered.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (error_log_date(it->path())) logs.push_back(it->path());
  }
  // A directory lists its files in no fixed order. The year comes first and month and day have
  // leading zeros in the names log_error_at writes, so name order is date order.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  std::string all;
  for (const std::filesystem::path& path : logs) {
    // A file that cannot be used is skipped and the others still count. No separator is needed, as
    // a complete entry ends with a line break.
    if (auto text = read_log_file(path)) all += *text;
  }
  return all;
}

}  // namespace vesk
