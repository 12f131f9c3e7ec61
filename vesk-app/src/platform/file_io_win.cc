// Windows backend of file_io.h: the C runtime's descriptors, opened in
// binary mode and not inherited by child processes; _commit flushes a
// file through FlushFileBuffers.
#include "platform/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/file_writes.h"
#include "platform/win32_text.h"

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

std::expected<UniqueFd, std::error_code> open_rewritten(const std::filesystem::path& path, mode_t) {
  // A read-only file cannot be opened for writing: clear the flag first.
  (void)::_wchmod(path.c_str(), _S_IREAD | _S_IWRITE);
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());
  return fd;
}

std::expected<void, std::error_code> flush(int fd) {
  if (::_commit(fd) != 0) return std::unexpected(last_errno());
  return {};
}

// Windows keeps only a read-only flag, set on the closed file
// (open_rewritten clears it again before a rewrite).
std::expected<void, std::error_code> finish(UniqueFd& fd, const std::filesystem::path& path, mode_t mode) {
  if (auto closed = fd.close(); !closed) return closed;
  if (::_wchmod(path.c_str(), crt_mode(mode)) != 0) return std::unexpected(last_errno());
  return {};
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

void sync_directory(const std::filesystem::path&) {
  // NTFS journals its directory entries; MOVEFILE_WRITE_THROUGH and the
  // file flushes cover what fsync of a folder does elsewhere.
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vesk
