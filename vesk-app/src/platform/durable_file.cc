#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace vesk {
namespace {

// Call it straight after the failed call: a later library call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Repeats the flush when a signal interrupts it. Any other failure goes back to the caller, which
// then must not report the data as on disk.
std::expected<void, std::error_code> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// The folder is opened read-only just to have a descriptor to flush. A file's name lives in its
// folder, so flushing the file alone need not save a new name.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (auto ok = sync_fd(fd.get()); !ok) return ok;
  return fd.close();
}

// May give fewer bytes than asked for; 0 means that `at` is at or past the end. The descriptor's
// own position is neither used nor moved.
std::expected<std::size_t, std::error_code> pread_some(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Offset just behind the last line feed among the first `size` bytes, 0 when
// there is none. Reads backwards, so a long journal costs one block.
std::expected<off_t, std::error_code> end_of_last_line(int fd, off_t size) {
  std::array<char, 65536> block;
  off_t end = size;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(block.size()));
    const std::size_t want = static_cast<std::size_t>(end - start);
    std::size_t have = 0;
    while (have < want) {
      auto got = pread_some(fd, block.data() + have, want - have, start + static_cast<off_t>(have));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shrank under us
      have += *got;
    }
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying, then joined into one number: 2 s and 5 ns give
  // 2000000005.
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line) {
  auto scanned = scan_complete_lines(path, [&](std::string_view text, std::uint64_t) { return line(text); });
  if (!scanned) return std::unexpected(scanned.error());
  return {};
}

std::expected<std::optional<FileStamp>, std::error_code> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the stamp is that of the target. Only ENOENT counts as "no
  // file"; a refused permission, say, is an error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return stamp_of(st);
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return scan;
    return std::unexpected(last_error());
  }
  // The stamp from before the read: a change made while it reads then shows
  // at the next look.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  scan.stamp = stamp_of(st);
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);  // no zero fill per read
  LineSplitter lines;
  std::uint64_t at = 0;  // file offset of buffer[0]
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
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
    auto got = pread_some(fd, buffer.get(), want, static_cast<off_t>(at));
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
    auto got = pread_some(fd, block.data(), want, static_cast<off_t>(from));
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return scan;
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  scan.stamp = stamp_of(st);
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string out;
  std::array<char, 32768> block;
  off_t at = static_cast<off_t>(offset);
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
    at += static_cast<off_t>(*got);
  }
}

std::expected<void, std::error_code> durable_append_line(const std::filesystem::path& dir,
                                                        std::string_view name, std::string_view line) {
  auto made_dir = create_private_directories(dir);
  if (!made_dir) return std::unexpected(made_dir.error());
  if (*made_dir) {
    // Best effort: the file's own entry is flushed below; this keeps the
    // new folder's entry in its parent.
    (void)sync_dir(dir.parent_path().empty() ? std::filesystem::path(".") : dir.parent_path());
  }

  const std::filesystem::path path = dir / name;
  UniqueFd fd;
  bool created = false;
  for (;;) {
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd) break;
    if (errno != ENOENT) return std::unexpected(last_error());
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (fd) {
      created = true;
      // The umask may have taken bits off: the file is new, so it is ours.
      if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(last_error());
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
      auto keep = end_of_last_line(fd.get(), size - 1);
      if (!keep) return std::unexpected(keep.error());
      if (::ftruncate(fd.get(), *keep) != 0) return std::unexpected(last_error());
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
  if (auto ok = fd.close(); !ok) return ok;
  // A new file's directory entry must reach the disk too, or a power cut
  // could lose the whole file with the line just reported as written.
  if (created) return sync_dir(dir);
  return {};
}

std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  // No O_TRUNC: the old bytes stay until new ones replace them, so the file is not empty in
  // between.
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
  // Only a longer old text needs the cut: 4 bytes written over 10 leave `at` at 4 and the file is
  // cut to 4. Empty `bytes` skips the loop and cuts to 0.
  if (st.st_size > at && ::ftruncate(fd.get(), at) != 0) return std::unexpected(last_error());
  return fd.close();
}

}  // namespace vesk
