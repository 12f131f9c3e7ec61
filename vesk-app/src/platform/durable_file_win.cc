// Windows backend of durable_file.h over the C runtime's descriptors
// (binary mode); _commit flushes a file through FlushFileBuffers. NTFS
// journals directory entries, so a new file needs no flush of its folder.
#include "platform/durable_file.h"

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

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace vesk {
namespace {

// The C runtime reports errno values, which belong to the generic category; Win32 codes need the
// system category, since the same number means different things in the two.
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> sync_fd(int fd) {
  if (::_commit(fd) != 0) return std::unexpected(last_errno());
  return {};
}

std::error_code last_win32_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// Reads up to `n` bytes at `at`, as pread: a read at an offset of its own,
// so threads may share the descriptor.
std::expected<std::size_t, std::error_code> pread_some(int fd, char* buf, std::size_t n, std::int64_t at) {
  // The handle still belongs to the descriptor, so it must not be closed here.
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The 64-bit offset goes in as two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so a request is capped at 1 GiB. A larger one comes back short
  // and the caller has to ask again for the rest.
  if (!::ReadFile(handle, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &where)) {
    // With an explicit offset, reading at or past the end is reported as this error; it is turned
    // into 0 bytes, as pread gives.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_win32_error());
  }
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

// Uses the 64-bit stat, so that sizes of 2 GiB and more do not overflow.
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
  // A second query is needed because the first one has no change time. That time shows changes
  // that leave the size and the last write time alone.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_win32_error());
  }
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
  // 0x100000005.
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

std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line) {
  auto scanned = scan_complete_lines(path, [&](std::string_view text, std::uint64_t) { return line(text); });
  if (!scanned) return std::unexpected(scanned.error());
  return {};
}

std::expected<std::optional<FileStamp>, std::error_code> file_stamp(const std::filesystem::path& path) {
  // Asking only for attributes and sharing everything lets this work while others have the file
  // open, and does not stop them writing, renaming or deleting it. The backup flag is what allows
  // a folder to be opened.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Saved at once, before another call can replace it. A missing parent folder counts as a
    // missing file too.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  }
  // The result is kept and the handle closed before it is checked, so the failing path does not
  // leak the handle.
  auto stamp = stamp_of(handle);
  ::CloseHandle(handle);
  if (!stamp) return std::unexpected(stamp.error());
  return *stamp;
}

namespace {

// Cuts a file read block by block into its complete lines: a line that
// crosses a block boundary is carried over; once `line` returns false the
// rest is only counted. What is carried at the end is a torn line.
struct LineSplitter {
  std::string carry;               // the start of a line that crosses a block boundary
  bool wanted = true;              // false once `line` asked for no more
  std::uint64_t complete_end = 0;  // offset just after the last line feed seen

  // `chunk` holds the file's bytes from offset `chunk_at`.
  void feed(std::string_view chunk, std::uint64_t chunk_at,
            const std::function<bool(std::string_view, std::uint64_t)>& line) {
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      const std::uint64_t start = chunk_at - carry.size();
      if (!wanted) {
        carry.clear();
      } else if (carry.empty()) {
        wanted = line(chunk.substr(0, lf), start);
      } else {
        carry.append(chunk.substr(0, lf));
        wanted = line(carry, start);
        carry.clear();
      }
      chunk.remove_prefix(lf + 1);
      chunk_at += lf + 1;
      complete_end = chunk_at;
    }
    if (wanted) carry.append(chunk);
  }
};

}  // namespace

std::expected<LineScan, std::error_code> scan_complete_lines(
    const std::filesystem::path& path, const std::function<bool(std::string_view, std::uint64_t)>& line) {
  LineScan scan;
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) {
    if (errno == ENOENT) return scan;
    return std::unexpected(last_errno());
  }
  // The stamp from before the read: a change made while it reads then shows
  // at the next look.
  auto stamp = stamp_of(fd.get());
  if (!stamp) return std::unexpected(stamp.error());
  scan.stamp = *stamp;
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);  // no zero fill per read
  LineSplitter lines;
  std::uint64_t at = 0;  // file offset of buffer[0]
  for (;;) {
    const int n = ::_read(fd.get(), buffer.get(), kBlock);
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;  // what the splitter still carries is a torn line
    lines.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), at, line);
    at += static_cast<std::uint64_t>(n);
  }
  scan.complete_end = lines.complete_end;
  scan.stamp->size = at;  // the bytes read
  return scan;
}

namespace {

// The lines of [begin, end) of the file; `begin` is the start of a line and
// `end` the start of one or the file's end. Gives the offset just after the
// range's last line feed, 0 when it has none.
std::expected<std::uint64_t, std::error_code> scan_range(
    int fd, std::uint64_t begin, std::uint64_t end,
    const std::function<bool(std::string_view, std::uint64_t)>& line) {
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  LineSplitter lines;
  std::uint64_t at = begin;
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
    auto got = pread_some(fd, buffer.get(), want, static_cast<std::int64_t>(at));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shrank under us
    lines.feed(std::string_view(buffer.get(), *got), at, line);
    at += *got;
  }
  return lines.complete_end;
}

// The offset just after the first line feed at or after `from`, `size` when
// there is none before it.
std::expected<std::uint64_t, std::error_code> next_line_start(int fd, std::uint64_t from, std::uint64_t size) {
  std::array<char, 65536> block;
  while (from < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - from));
    auto got = pread_some(fd, block.data(), want, static_cast<std::int64_t>(from));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return size;
    const std::string_view piece(block.data(), *got);
    if (const std::size_t lf = piece.find('\n'); lf != std::string_view::npos) return from + lf + 1;
    from += *got;
  }
  return size;
}

}  // namespace

std::expected<LineScan, std::error_code> scan_complete_lines_in_parts(
    const std::filesystem::path& path, unsigned parts,
    const std::function<bool(unsigned, std::string_view, std::uint64_t)>& line) {
  LineScan scan;
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) {
    if (errno == ENOENT) return scan;
    return std::unexpected(last_errno());
  }
  auto stamp = stamp_of(fd.get());
  if (!stamp) return std::unexpected(stamp.error());
  scan.stamp = *stamp;
  const std::uint64_t size = scan.stamp->size;

  std::vector<std::uint64_t> starts{0};
  for (unsigned i = 1; i < std::max(parts, 1u); ++i) {
    const std::uint64_t nominal = size / parts * i;
    if (nominal <= starts.back()) continue;
    auto next = next_line_start(fd.get(), nominal, size);
    if (!next) return std::unexpected(next.error());
    if (*next > starts.back() && *next < size) starts.push_back(*next);
  }
  starts.push_back(size);

  const std::size_t n = starts.size() - 1;
  std::vector<std::expected<std::uint64_t, std::error_code>> ends(n, std::uint64_t{0});
  auto run = [&](std::size_t p) {
    ends[p] = scan_range(fd.get(), starts[p], starts[p + 1], [&](std::string_view text, std::uint64_t at) {
      return line(static_cast<unsigned>(p), text, at);
    });
  };
  std::vector<std::thread> threads;
  for (std::size_t p = 1; p < n; ++p) {
    try {
      threads.emplace_back(run, p);
    } catch (const std::system_error&) {
      run(p);  // no thread to be had: this one reads it
    }
  }
  if (n > 0) run(0);
  for (auto& t : threads) t.join();
  for (const auto& end : ends) {
    if (!end) return std::unexpected(end.error());
    scan.complete_end = std::max(scan.complete_end, *end);
  }
  return scan;
}

std::expected<std::string, std::error_code> read_line_at(const std::filesystem::path& path, std::uint64_t offset) {
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) return std::unexpected(last_errno());
  std::string out;
  std::array<char, 32768> block;
  std::int64_t at = static_cast<std::int64_t>(offset);
  for (;;) {
    auto got = pread_some(fd.get(), block.data(), block.size(), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // no line feed
    const std::string_view piece(block.data(), *got);
    if (const std::size_t lf = piece.find('\n'); lf != std::string_view::npos) {
      out.append(piece.substr(0, lf));
      return out;
    }
    out.append(piece);
    at += static_cast<std::int64_t>(*got);
  }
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

// A newly opened descriptor without _O_APPEND starts at offset 0, so write_all replaces the old
// bytes from the front. _O_TRUNC is left out so that the file is not emptied first.
std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(last_errno());
  if (auto ok = write_all(fd.get(), bytes); !ok) return ok;
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(size.error());
  const auto at = static_cast<std::int64_t>(bytes.size());
  // Cuts only after the new text is written: 3 bytes over an old 8 leave a size of 8, which is cut
  // to 3. When the old text was no longer than the new, nothing is left to cut.
  if (*size > at && ::_chsize_s(fd.get(), at) != 0) return std::unexpected(last_errno());
  return fd.close();
}

}  // namespace vesk
