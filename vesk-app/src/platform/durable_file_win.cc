// Windows backend of durable_file.h over the C runtime's descriptors
// (binary mode); _commit flushes a file through FlushFileBuffers. NTFS
// journals directory entries, so a new file needs no flush of its folder.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace vesk {
namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> sync_fd(int fd) {
  if (::_commit(fd) != 0) return std::unexpected(last_errno());
  return {};
}

// Reads up to `n` bytes at `at`. Moves the file position: callers own the
// descriptor alone.
std::expected<std::size_t, std::error_code> pread_some(int fd, char* buf, std::size_t n, std::int64_t at) {
  if (::_lseeki64(fd, at, SEEK_SET) < 0) return std::unexpected(last_errno());
  const int got = ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
  if (got < 0) return std::unexpected(last_errno());
  return static_cast<std::size_t>(got);
}

// Offset just behind the last line feed among the first `size` bytes, 0 when
// there is none. Reads backwards, so a long journal costs one block.
std::expected<std::int64_t, std::error_code> end_of_last_line(int fd, std::int64_t size) {
  std::array<char, 65536> block;
  std::int64_t end = size;
  while (end > 0) {
    const std::int64_t start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(block.size()));
    const std::size_t want = static_cast<std::size_t>(end - start);
    std::size_t have = 0;
    while (have < want) {
      auto got = pread_some(fd, block.data() + have, want - have, start + static_cast<std::int64_t>(have));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shrank under us
      have += *got;
    }
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + static_cast<std::int64_t>(i);
    }
    end = start;
  }
  return 0;
}

std::expected<std::int64_t, std::error_code> file_size(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return std::unexpected(last_errno());
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line) {
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_errno());
  }
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  std::string carry;  // the start of a line that crosses a block boundary
  for (;;) {
    const int n = ::_read(fd.get(), buffer.get(), kBlock);
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;  // what is left in `carry` is a torn line
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      if (carry.empty()) {
        if (!line(chunk.substr(0, lf))) return {};
      } else {
        carry.append(chunk.substr(0, lf));
        if (!line(carry)) return {};
        carry.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    carry.append(chunk);
  }
  return {};
}

std::expected<void, std::error_code> durable_append_line(const std::filesystem::path& dir,
                                                        std::string_view name, std::string_view line) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);

  const std::filesystem::path path = dir / name;
  UniqueFd fd(::_wopen(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());

  auto size = file_size(fd.get());
  if (!size) return std::unexpected(size.error());
  if (*size > 0) {
    char last = 0;
    auto got = pread_some(fd.get(), &last, 1, *size - 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && last != '\n') {
      auto keep = end_of_last_line(fd.get(), *size - 1);
      if (!keep) return std::unexpected(keep.error());
      if (::_chsize_s(fd.get(), *keep) != 0) return std::unexpected(last_errno());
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
