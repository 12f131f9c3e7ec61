// The reads of a file that the line scanner (line_scan.cc) asks of the
// operating system. Internal to the platform layer: durable_file.cc and its
// Windows twin each define them; nothing outside platform/ includes this.
#ifndef VESK_PLATFORM_FILES_FILE_READS_H_
#define VESK_PLATFORM_FILES_FILE_READS_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/files/durable_file.h"
#include "platform/files/unique_fd.h"

namespace vesk::file_reads {

// `path` opened for reading (binary, not inherited); none when it does not
// exist.
[[nodiscard]] std::expected<std::optional<UniqueFd>, std::error_code> open_for_reading(
    const std::filesystem::path& path);

// The stamp of the open file.
[[nodiscard]] std::expected<FileStamp, std::error_code> stamp_of_open(int fd);

// Up to `n` bytes from the file position, which moves on; 0 at the end.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(int fd, char* buf, std::size_t n);

// Up to `n` bytes at `offset`, the file position left alone; 0 at the end.
// Safe from several threads on one descriptor.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some_at(int fd, char* buf, std::size_t n,
                                                                       std::uint64_t offset);

// Offset just behind the last line feed among the first `size` bytes, 0 when
// there is none. Reads backwards, so a long journal costs one block. Built
// on read_some_at (line_scan.cc), the same on every system.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> end_of_last_line(int fd, std::uint64_t size);

}  // namespace vesk::file_reads

#endif  // VESK_PLATFORM_FILES_FILE_READS_H_
