// The steps of rewriting a whole file that synced_writes.cc asks of the
// operating system. Internal to the platform layer: file_io.cc and its
// Windows twin each define them; nothing outside platform/ includes this.
#ifndef VESK_PLATFORM_FILE_WRITES_H_
#define VESK_PLATFORM_FILE_WRITES_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/unique_fd.h"

namespace vesk::file_writes {

// `path` created, or emptied when it exists, and opened for writing (not
// inherited); where the system can, with exactly `mode` already.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_rewritten(const std::filesystem::path& path,
                                                                      mode_t mode);

// Everything written to `fd` on the disk.
[[nodiscard]] std::expected<void, std::error_code> flush(int fd);

// Closes `fd`, then gives `path` the `mode` where the system sets it only
// on a closed file.
[[nodiscard]] std::expected<void, std::error_code> finish(UniqueFd& fd, const std::filesystem::path& path,
                                                          mode_t mode);

}  // namespace vesk::file_writes

#endif  // VESK_PLATFORM_FILE_WRITES_H_
