#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/file_reads.h"
#include "platform/files/unique_fd.h"

namespace vesk {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<void, std::error_code> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::size_t, std::error_code> pread_some(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

std::expected<std::optional<FileStamp>, std::error_code> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return stamp_of(st);
}

namespace file_reads {

std::expected<std::optional<UniqueFd>, std::error_code> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return fd;
}

std::expected<FileStamp, std::error_code> stamp_of_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return stamp_of(st);
}

std::expected<std::size_t, std::error_code> read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> read_some_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  return pread_some(fd, buf, n, static_cast<off_t>(offset));
}

}  // namespace file_reads

std::expected<void, std::error_code> durable_append_line(const std::filesystem::path& dir,
                                                        std::string_view name, std::string_view line) {
  // A folder made here is flushed into its parent there.
  if (auto made_dir = create_private_directories(dir); !made_dir) return std::unexpected(made_dir.error());

  const std::filesystem::path path = dir / name;
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd) break;
    if (errno != ENOENT) return std::unexpected(last_error());
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (fd) {
      // The umask may have taken bits off: the file is new, so it is ours.
      if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(last_error());
      // The name on the disk before any line goes in: a later append finds
      // the file and takes it for durable, so a file whose name could not be
      // flushed does not stay.
      if (auto synced = sync_directory(dir); !synced) {
        fd = UniqueFd();
        ::unlink(path.c_str());
        return synced;
      }
      break;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  const off_t size = st.st_size;
  if (size > 0) {
    char last = 0;
    auto got = pread_some(fd.get(), &last, 1, size - 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && last != '\n') {
      auto keep = file_reads::end_of_last_line(fd.get(), static_cast<std::uint64_t>(size - 1));
      if (!keep) return std::unexpected(keep.error());
      if (::ftruncate(fd.get(), static_cast<off_t>(*keep)) != 0) return std::unexpected(last_error());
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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  if (!fd) return std::unexpected(last_error());
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(last_error());
  off_t at = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (st.st_size > at && ::ftruncate(fd.get(), at) != 0) return std::unexpected(last_error());
  return fd.close();
}

}  // namespace vesk
