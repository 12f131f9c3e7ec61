// Small file operations with the operating system's error codes, for files
// whose writes must be checked (logs, keys) rather than fire-and-forget
// streams.
#ifndef VESK_PLATFORM_FILES_FILE_IO_H_
#define VESK_PLATFORM_FILES_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/files/unique_fd.h"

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
// are. The parent of every folder made here is flushed to the disk after it
// (where the system flushes folders), so a new folder's name survives a power
// cut like the files later put in it. True when `dir` itself was made.
[[nodiscard]] std::expected<bool, std::error_code> create_private_directories(const std::filesystem::path& dir);

// Opens for appending, creating the file when missing; the file gets exactly
// `mode`, whatever the umask.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_for_append(
    const std::filesystem::path& path, mode_t mode = kPrivateFileMode);

// Writes every byte, continuing after short writes and interruptions.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Replaces the file at `path` whole (or creates it) with `bytes` and
// permissions `mode`: the bytes are written to a new file beside it in the
// same folder, flushed to the disk, renamed over `path`, and the folder is
// flushed, so that a crash or a power cut at any moment leaves the old file
// or the new one, never an empty or a half-written one. Done when this
// returns. On a failure `path` is as it was and the file aside is removed
// (a crash may leave one behind: its name starts with "." and ends with
// ".tmp", never ".json").
[[nodiscard]] std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::string_view bytes, mode_t mode);

struct FileContent {
  std::filesystem::path path;
  std::string bytes;
};

struct FilesWriteError {
  std::size_t durable = 0;  // the leading files that are in place and on the disk
  std::filesystem::path path;
  std::error_code code;
};

// Each file as write_file_synced writes it, but in steps over all of them:
// every file written aside before the first flush (the file system then
// commits the lot in one go rather than once a file, and a flush that finds
// the data already on the disk costs little), then each flushed and renamed
// into place, and each folder among them flushed once at the end. On a failure the files before the failing
// one are still put in place and flushed, and `durable` says how many those
// are; the failing one and those after it keep what they held before.
[[nodiscard]] std::expected<void, FilesWriteError> write_files_synced(std::span<const FileContent> files,
                                                                      mode_t mode);

// Renames `from` to `to` unless `to` exists, atomically: false (and nothing
// renamed) when `to` exists.
[[nodiscard]] std::expected<bool, std::error_code> rename_no_replace(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to the disk: a file created, renamed or deleted
// in it keeps its new state through a power cut only after this. On Windows
// the folder is flushed where its file system allows it; a refusal counts as
// done there, as NTFS journals folder entries and renames are written through.
[[nodiscard]] std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Whether the path's metadata can be read (following symbolic links).
bool path_exists(const std::filesystem::path& path);

}  // namespace vesk

#endif  // VESK_PLATFORM_FILES_FILE_IO_H_
