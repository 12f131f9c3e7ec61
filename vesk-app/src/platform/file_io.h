// Small file operations with the operating system's error codes, for files
// whose writes must be checked (logs, keys) rather than fire-and-forget
// streams.
#ifndef VESK_PLATFORM_FILE_IO_H_
#define VESK_PLATFORM_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.h"

namespace vesk {

// The whole file. A file longer than `max_bytes` gives
// std::errc::file_too_large without reading the rest.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = static_cast<std::size_t>(-1));

// Permissions of everything the program keeps in its data folder (receipts
// carry buyer ids): its own user's alone.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `dir` with its missing parents, each folder made here with
// kPrivateFolderMode whatever the umask; folders that exist are left as they
// are. True when `dir` itself was made.
[[nodiscard]] std::expected<bool, std::error_code> create_private_directories(const std::filesystem::path& dir);

// Opens for appending, creating the file when missing; the file gets exactly
// `mode`, whatever the umask.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_for_append(
    const std::filesystem::path& path, mode_t mode = kPrivateFileMode);

// Writes every byte, continuing after short writes and interruptions.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Creates the file, or empties it when it exists, with permissions `mode`;
// writes `bytes`, flushes them to the disk and closes the file. The file is
// left behind (possibly incomplete) when a step fails.
[[nodiscard]] std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::string_view bytes, mode_t mode);

struct FileContent {
  std::filesystem::path path;
  std::string bytes;
};

struct FilesWriteError {
  std::size_t durable = 0;  // the leading files that are written and flushed
  std::filesystem::path path;
  std::error_code code;
};

// Each file as write_file_synced writes it, but all of them before the first
// flush: the file system then commits the lot in one go rather than once a
// file, and a flush that finds the data already on the disk costs little.
// On a failure the files before the failing one are still flushed, and
// `durable` says how many those are; the failing one and those after it are
// left behind, possibly incomplete.
[[nodiscard]] std::expected<void, FilesWriteError> write_files_synced(std::span<const FileContent> files,
                                                                      mode_t mode);

// Renames `from` to `to` unless `to` exists, atomically: false (and nothing
// renamed) when `to` exists.
[[nodiscard]] std::expected<bool, std::error_code> rename_no_replace(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries (a rename in it) to the disk; best effort.
void sync_directory(const std::filesystem::path& dir);

// Whether the path's metadata can be read (following symbolic links).
bool path_exists(const std::filesystem::path& path);

}  // namespace vesk

#endif  // VESK_PLATFORM_FILE_IO_H_
