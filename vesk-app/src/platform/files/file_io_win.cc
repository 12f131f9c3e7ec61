// Windows backend of file_io.h: the C runtime's descriptors, opened in
// binary mode and not inherited by child processes; _commit flushes a
// file through FlushFileBuffers.
#include "platform/files/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/files/file_writes.h"
#include "platform/text/win32_text.h"

namespace vesk {
namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// The C runtime's permission bits: only "read-only" exists on Windows.
int crt_mode(mode_t mode) { return (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) return std::unexpected(last_errno());
  std::string data;
  char buffer[8192];
  for (;;) {
    const int n = ::_read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// The data folder lies in the user's own profile, whose permissions already
// keep other users out: the folders made here inherit them.
std::expected<bool, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return made;
}

std::expected<UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path,
                                                         mode_t mode) {
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                       crt_mode(mode)));
  if (!fd) return std::unexpected(last_errno());
  return fd;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    const int n = ::_write(fd, bytes.data(), chunk);
    if (n < 0) return std::unexpected(last_errno());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace file_writes {

unsigned long process_id() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

std::expected<UniqueFd, std::error_code> create_new(const std::filesystem::path& path, mode_t) {
  // Writable while it is written; finish() sets the read-only flag.
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());
  return fd;
}

std::expected<void, std::error_code> flush(int fd) {
  if (::_commit(fd) != 0) return std::unexpected(last_errno());
  return {};
}

// Windows keeps only a read-only flag, set on the closed file.
std::expected<void, std::error_code> finish(UniqueFd& fd, const std::filesystem::path& path, mode_t mode) {
  if (auto closed = fd.close(); !closed) return closed;
  if (::_wchmod(path.c_str(), crt_mode(mode)) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, std::error_code> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A read-only file cannot be replaced: clear the flag of the old one.
  (void)::_wchmod(to.c_str(), _S_IREAD | _S_IWRITE);
  // Write-through: the move is on the disk when it returns. A reader that
  // opened the old file without sharing its deletion holds the rename off
  // for as long as it reads; a few short waits let it finish.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 20) {
      return std::unexpected(platform::win32_error_code(error));
    }
    ::Sleep(10);
  }
}

}  // namespace file_writes

std::expected<bool, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return std::unexpected(platform::win32_error_code(error));
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // NTFS flushes a folder through a handle of it opened for writing; a file
  // system (or a wine) that refuses either step relies on its journal of
  // folder entries, and MOVEFILE_WRITE_THROUGH covers the renames.
  const HANDLE handle = ::CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return {};
  }
  (void)::FlushFileBuffers(handle);
  ::CloseHandle(handle);
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vesk
