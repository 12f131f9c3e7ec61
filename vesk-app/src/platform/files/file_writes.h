// The steps of replacing a whole file that synced_writes.cc asks of the
// operating system. Internal to the platform layer: file_io.cc and its
// Windows twin each define them; nothing outside platform/ includes this.
#ifndef VESK_PLATFORM_FILES_FILE_WRITES_H_
#define VESK_PLATFORM_FILES_FILE_WRITES_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/files/unique_fd.h"

namespace vesk::file_writes {

// The running process's id: part of the names of files written aside, so
// that two processes never pick the same one.
[[nodiscard]] unsigned long process_id();

// `path` created and opened for writing (not inherited), where the system
// can with exactly `mode` already; std::errc::file_exists when the name is
// taken, and nothing opened.
[[nodiscard]] std::expected<UniqueFd, std::error_code> create_new(const std::filesystem::path& path, mode_t mode);

// Everything written to `fd` on the disk.
[[nodiscard]] std::expected<void, std::error_code> flush(int fd);

// Closes `fd`, then gives `path` the `mode` where the system sets it only
// on a closed file.
[[nodiscard]] std::expected<void, std::error_code> finish(UniqueFd& fd, const std::filesystem::path& path,
                                                          mode_t mode);

// Renames `from` to `to` in one step, replacing a file of that name: a
// reader sees the old file or the new one, never neither.
[[nodiscard]] std::expected<void, std::error_code> replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

}  // namespace vesk::file_writes

#endif  // VESK_PLATFORM_FILES_FILE_WRITES_H_
