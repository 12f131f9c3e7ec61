// The program's one error logger and the reader of its daily files.
//
//   set_log_directory(data_dir / "logs");         // main, before any thread
//   log_error("card: transmit failed: ...");       // anywhere, any thread
//
// Each entry goes to standard error as "{text}\n" and is appended to
// "errors-YYYY-MM-DD.log" (local date) in the log directory as
// "YYYY-MM-DD HH:MM:SS {text}\n" (local time). Texts are English and begin
// with their area's word ("card: ", "audit: ", "clock: ", "window: ").
// Never log a PIN, a key or any other secret.
//
// Logging never fails toward the caller: when the file cannot be written the
// one line "log: cannot write {path}: {error}\n" goes to standard error
// instead. Lines of two threads logging at once may interleave; there is no
// lock.
#ifndef VESK_BASE_ERROR_LOG_H_
#define VESK_BASE_ERROR_LOG_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

// REQUIRES: called before any other thread exists (main at start; tests).
// std::nullopt unsets it again: entries then go to standard error only.
void set_log_directory(std::optional<std::filesystem::path> dir);

// The folder of the daily logs, or none while unset.
const std::optional<std::filesystem::path>& log_directory();

// Writes `text` as one line to standard error and, while a log directory is
// set, to that day's file "errors-YYYY-MM-DD.log" stamped with the local
// time. Never fails; a file that cannot be written is reported on stderr.
void log_error(std::string_view text);

// As log_error, with the instant given instead of read from the clock.
void log_error_at(std::int64_t unix_seconds, std::string_view text);

// Writes "{time_text} {message}\n" to the open file, piece by piece.
[[nodiscard]] std::expected<void, std::error_code> write_log_line(int fd,
                                                                  std::string_view time_text,
                                                                  std::string_view message);

// Every daily log of the log directory, oldest first, joined without
// separators. Unlisted folders, unreadable files and files that are not
// valid UTF-8 are left out; at worst the result is "".
std::string collect_error_logs();

// The date in a daily log's file name ("errors-2025-03-05.log"), or none
// when the path's last component is not such a name of a real date.
std::optional<std::chrono::year_month_day> error_log_date(const std::filesystem::path& path);

// The file's text, or none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_log_file(const std::filesystem::path& path);

}  // namespace vesk

#endif  // VESK_BASE_ERROR_LOG_H_
