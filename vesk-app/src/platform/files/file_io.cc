#include "platform/files/file_io.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/file_writes.h"

namespace vesk {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<bool, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) {
    if (errno != EEXIST) return std::unexpected(last_error());
    if (std::filesystem::is_directory(dir, ec)) return false;  // made by someone else meanwhile
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // The umask may have taken bits off; the folder is new, so it is ours.
  if (::chmod(dir.c_str(), kPrivateFolderMode) != 0) return std::unexpected(last_error());
  // Its name lives in the parent: without this a power cut could take the
  // folder away with every file flushed into it.
  if (auto synced = sync_directory(parent.empty() ? std::filesystem::path(".") : parent); !synced) {
    return std::unexpected(synced.error());
  }
  return true;
}

std::expected<UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path,
                                                         mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace file_writes {

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::expected<UniqueFd, std::error_code> create_new(const std::filesystem::path& path, mode_t mode) {
  // O_NOFOLLOW: a link planted at the name must not redirect the write.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  // The umask may have taken bits off: the file is new, so it is ours.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> finish(UniqueFd& fd, const std::filesystem::path&, mode_t) { return fd.close(); }

std::expected<void, std::error_code> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace file_writes

std::expected<bool, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // File systems without RENAME_NOREPLACE: a hard link fails just as
  // atomically when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  ::unlink(from.c_str());
  return true;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (auto synced = file_writes::flush(fd.get()); !synced) return synced;
  return fd.close();
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vesk
