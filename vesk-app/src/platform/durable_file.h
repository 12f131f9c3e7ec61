// Append-only text files that must survive a crash or a power cut: the
// invoice journal and the fence book.
//
//   auto ok = durable_append_line(data_dir, "fenced.txt", "sign:abc:0123456789abcdef");
//   auto lines = for_each_complete_line(data_dir / "fenced.txt",
//                                       [](std::string_view line) { ...; return true; });
//
// A line is complete once its line feed is on disk; bytes after the last line
// feed are a torn line left by an interrupted write. Readers never see a torn
// line, and the next append cuts it away before it writes.
//
// No locks: callers serialise every access to a file (the state mutex).
#ifndef VESK_PLATFORM_DURABLE_FILE_H_
#define VESK_PLATFORM_DURABLE_FILE_H_

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace vesk {

// Calls `line` with each complete line of the file in order (without its line
// feed; an empty line is a line), stopping early when it returns false. A
// missing file has no lines. The file is streamed, never held whole.
[[nodiscard]] std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line);

// Creates `dir` with its parents (each folder made here 0700); cuts a torn
// last line of dir/name back to the end of its last complete line (flushed to
// disk before anything is appended); then writes `line` and one line feed with
// a single write and flushes the file to disk. A file created here is made
// 0600, whatever the umask, and gets its directory entry flushed, so the new
// file survives a power cut. REQUIRES: `line` holds no line feed.
[[nodiscard]] std::expected<void, std::error_code> durable_append_line(
    const std::filesystem::path& dir, std::string_view name, std::string_view line);

// Writes `bytes` over the start of the file (created when missing; made 0600
// whatever the umask) and cuts what lies behind them. Neither truncated first
// nor renamed, which would make the file system flush it: a short text (one
// page) written this way is never left half-written by a process stopped at
// any moment, and a file that only grows is never seen short. Not flushed to
// disk.
[[nodiscard]] std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

}  // namespace vesk

#endif  // VESK_PLATFORM_DURABLE_FILE_H_
