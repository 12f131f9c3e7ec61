// How much the file system of a folder can still take, so that work which
// cannot be undone (a card's signature) is not begun when its record could
// not be kept.
//
//   auto free = available_space(data_dir);   // bytes, or the error of asking
#ifndef VESK_PLATFORM_FILES_DISK_SPACE_H_
#define VESK_PLATFORM_FILES_DISK_SPACE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace vesk {

// The bytes the program's user may still write on the file system that holds
// `path` (what is kept back for the administrator does not count). A path
// not made yet is looked up through its nearest existing parent.
[[nodiscard]] std::expected<std::uintmax_t, std::error_code> available_space(const std::filesystem::path& path);

}  // namespace vesk

#endif  // VESK_PLATFORM_FILES_DISK_SPACE_H_
