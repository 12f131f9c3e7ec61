// Replacing the program's file on disk while it runs.
//
//   auto staged = platform::stage_executable(exe.parent_path() / "new.exe", bytes, exe);
//   if (staged) auto swapped = platform::replace_executable(exe.parent_path() / "new.exe", exe);
//
// The running process keeps its old image (the kernel holds the old inode);
// the next start runs the new file. The new file is staged in the folder of
// the executable, so the final rename stays on one file system and is atomic:
// at every moment the executable's path names either the whole old or the
// whole new program.
#ifndef VESK_PLATFORM_PROCESS_EXECUTABLE_FILE_H_
#define VESK_PLATFORM_PROCESS_EXECUTABLE_FILE_H_

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// Creates `path` (or empties the file there) without following a symbolic
// link at `path`, with the permission bits of `like` (0755 when `like`
// cannot be read), writes `bytes` and flushes them to the disk. What was
// written stays when a step fails.
[[nodiscard]] std::expected<void, std::error_code> stage_executable(const std::filesystem::path& path,
                                                                    std::string_view bytes,
                                                                    const std::filesystem::path& like);

// Renames `staged` over `executable` and flushes the folder's entries.
// REQUIRES: both in the same folder.
[[nodiscard]] std::expected<void, std::error_code> replace_executable(const std::filesystem::path& staged,
                                                                      const std::filesystem::path& executable);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_EXECUTABLE_FILE_H_
