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
#ifndef VESK_PLATFORM_FILES_DURABLE_FILE_H_
#define VESK_PLATFORM_FILES_DURABLE_FILE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

// Calls `line` with each complete line of the file in order (without its line
// feed; an empty line is a line), stopping early when it returns false. A
// missing file has no lines. The file is streamed, never held whole.
[[nodiscard]] std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line);

// What tells one state of a file from another without reading it: which file
// the name leads to, its size and its last change. Any write, cut, rename
// over it or change of its permissions gives a different stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // status change: also moves on chmod and on writes
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`; none when it does not exist.
[[nodiscard]] std::expected<std::optional<FileStamp>, std::error_code> file_stamp(const std::filesystem::path& path);

// A whole read of a file's complete lines, as for_each_complete_line, with
// the offset of each line's first byte; once `line` returns false it is not
// called again, but the read goes on to the end. Gives the stamp the file
// had when the read began (none when it was missing; its size is the bytes
// read), so that a change made during the read shows at the next look, and
// the offset just after its last line feed.
struct LineScan {
  std::optional<FileStamp> stamp;
  std::uint64_t complete_end = 0;
};
[[nodiscard]] std::expected<LineScan, std::error_code> scan_complete_lines(
    const std::filesystem::path& path, const std::function<bool(std::string_view, std::uint64_t)>& line);

// As scan_complete_lines, with the file cut at line starts into up to
// `parts` pieces that as many threads read at once. `line` also gets the
// piece's number (pieces are numbered in file order); it is called from
// several threads at once, but one piece's lines come in order from one
// thread. Returning false ends only that piece's calls.
[[nodiscard]] std::expected<LineScan, std::error_code> scan_complete_lines_in_parts(
    const std::filesystem::path& path, unsigned parts,
    const std::function<bool(unsigned, std::string_view, std::uint64_t)>& line);

// The bytes from `offset` up to the next line feed (not included); an error
// when the file ends before one.
[[nodiscard]] std::expected<std::string, std::error_code> read_line_at(const std::filesystem::path& path,
                                                                       std::uint64_t offset);

// Creates `dir` with its parents (each folder made here 0700 and flushed into
// its parent, as create_private_directories does); cuts a torn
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

#endif  // VESK_PLATFORM_FILES_DURABLE_FILE_H_
