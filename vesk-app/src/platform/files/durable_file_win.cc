// Windows backend of durable_file.h over the C runtime's descriptors
// (binary mode); _commit flushes a file through FlushFileBuffers.
#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/file_reads.h"
#include "platform/files/unique_fd.h"

namespace vesk {
namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> sync_fd(int fd) {
  if (::_commit(fd) != 0) return std::unexpected(last_errno());
  return {};
}

std::error_code last_win32_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// Reads up to `n` bytes at `at`, as pread: a read at an offset of its own,
// so threads may share the descriptor.
std::expected<std::size_t, std::error_code> pread_some(int fd, char* buf, std::size_t n, std::int64_t at) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &where)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_win32_error());
  }
  return static_cast<std::size_t>(got);
}

std::expected<std::int64_t, std::error_code> file_size(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return std::unexpected(last_errno());
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t nanoseconds(LARGE_INTEGER filetime) {
  return filetime.QuadPart * 100;  // 100 ns units; the epoch does not matter for a stamp
}

// The stamp of an open file: its volume and file index stand for device and
// inode, the change time moves on attribute changes too.
std::expected<FileStamp, std::error_code> stamp_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::unexpected(last_win32_error());
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_win32_error());
  }
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified_ns = nanoseconds(basic.LastWriteTime);
  stamp.changed_ns = nanoseconds(basic.ChangeTime);
  return stamp;
}

std::expected<FileStamp, std::error_code> stamp_of(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return stamp_of(handle);
}

}  // namespace

std::expected<std::optional<FileStamp>, std::error_code> file_stamp(const std::filesystem::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  }
  auto stamp = stamp_of(handle);
  ::CloseHandle(handle);
  if (!stamp) return std::unexpected(stamp.error());
  return *stamp;
}

namespace file_reads {

std::expected<std::optional<UniqueFd>, std::error_code> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_errno());
  }
  return fd;
}

std::expected<FileStamp, std::error_code> stamp_of_open(int fd) { return stamp_of(fd); }

std::expected<std::size_t, std::error_code> read_some(int fd, char* buf, std::size_t n) {
  const int got = ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
  if (got < 0) return std::unexpected(last_errno());
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::error_code> read_some_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  return pread_some(fd, buf, n, static_cast<std::int64_t>(offset));
}

}  // namespace file_reads

std::expected<void, std::error_code> durable_append_line(const std::filesystem::path& dir,
                                                        std::string_view name, std::string_view line) {
  if (auto made_dir = create_private_directories(dir); !made_dir) return std::unexpected(made_dir.error());

  const std::filesystem::path path = dir / name;
  const bool existed = path_exists(path);
  UniqueFd fd(::_wopen(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());
  // A new file's name is flushed before any line goes in, where the file
  // system allows it: a later append takes a file it finds for durable.
  if (!existed) {
    if (auto synced = sync_directory(dir); !synced) {
      fd = UniqueFd();
      ::_wunlink(path.c_str());
      return synced;
    }
  }

  auto size = file_size(fd.get());
  if (!size) return std::unexpected(size.error());
  if (*size > 0) {
    char last = 0;
    auto got = pread_some(fd.get(), &last, 1, *size - 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && last != '\n') {
      auto keep = file_reads::end_of_last_line(fd.get(), static_cast<std::uint64_t>(*size - 1));
      if (!keep) return std::unexpected(keep.error());
      if (::_chsize_s(fd.get(), static_cast<std::int64_t>(*keep)) != 0) return std::unexpected(last_errno());
      // The cut must be on disk before the new line can follow it.
      if (auto ok = sync_fd(fd.get()); !ok) return ok;
    }
  }

  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  if (auto ok = write_all(fd.get(), buffer); !ok) return ok;
  if (auto ok = sync_fd(fd.get()); !ok) return ok;
  return fd.close();
}

std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());
  if (auto ok = write_all(fd.get(), bytes); !ok) return ok;
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(size.error());
  const auto at = static_cast<std::int64_t>(bytes.size());
  if (*size > at && ::_chsize_s(fd.get(), at) != 0) return std::unexpected(last_errno());
  return fd.close();
}

}  // namespace vesk
