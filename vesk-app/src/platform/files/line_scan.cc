// The line reads of the journal files, the same on every system: whole
// reads, reads in parts by several threads, and one line at an offset. The
// operating system's side is in file_reads.h.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/durable_file.h"
#include "platform/files/file_reads.h"
#include "platform/files/unique_fd.h"

namespace vesk {

std::expected<void, std::error_code> for_each_complete_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& line) {
  auto scanned = scan_complete_lines(path, [&](std::string_view text, std::uint64_t) { return line(text); });
  if (!scanned) return std::unexpected(scanned.error());
  return {};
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

// `path` opened for reading with its stamp in `scan`; none when it does not
// exist. The stamp is from before the read: a change made while it reads
// then shows at the next look.
std::expected<std::optional<UniqueFd>, std::error_code> open_stamped(const std::filesystem::path& path,
                                                                     LineScan& scan) {
  auto opened = file_reads::open_for_reading(path);
  if (!opened || !*opened) return opened;
  auto stamp = file_reads::stamp_of_open((*opened)->get());
  if (!stamp) return std::unexpected(stamp.error());
  scan.stamp = *stamp;
  return opened;
}

}  // namespace

std::expected<LineScan, std::error_code> scan_complete_lines(
    const std::filesystem::path& path, const std::function<bool(std::string_view, std::uint64_t)>& line) {
  LineScan scan;
  auto opened = open_stamped(path, scan);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return scan;
  const UniqueFd& fd = **opened;
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);  // no zero fill per read
  LineSplitter lines;
  std::uint64_t at = 0;  // file offset of buffer[0]
  for (;;) {
    auto n = file_reads::read_some(fd.get(), buffer.get(), kBlock);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;  // what the splitter still carries is a torn line
    lines.feed(std::string_view(buffer.get(), *n), at, line);
    at += *n;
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
    auto got = file_reads::read_some_at(fd, buffer.get(), want, at);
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
    auto got = file_reads::read_some_at(fd, block.data(), want, from);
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
  auto opened = open_stamped(path, scan);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return scan;
  const UniqueFd& fd = **opened;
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
  auto opened = file_reads::open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const UniqueFd& fd = **opened;
  std::string out;
  std::array<char, 32768> block;
  std::uint64_t at = offset;
  for (;;) {
    auto got = file_reads::read_some_at(fd.get(), block.data(), block.size(), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // no line feed
    const std::string_view piece(block.data(), *got);
    if (const std::size_t lf = piece.find('\n'); lf != std::string_view::npos) {
      out.append(piece.substr(0, lf));
      return out;
    }
    out.append(piece);
    at += *got;
  }
}

namespace file_reads {

std::expected<std::uint64_t, std::error_code> end_of_last_line(int fd, std::uint64_t size) {
  std::array<char, 65536> block;
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t start = end > block.size() ? end - block.size() : 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    std::size_t have = 0;
    while (have < want) {
      auto got = read_some_at(fd, block.data() + have, want - have, start + have);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shrank under us
      have += *got;
    }
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

}  // namespace file_reads

}  // namespace vesk
