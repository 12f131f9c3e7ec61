// write_file_synced and write_files_synced of file_io.h, the same on every
// system, from the steps of file_writes.h.
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/file_writes.h"

namespace vesk {
namespace {

// A file being written aside, on its way to `path`.
struct Aside {
  UniqueFd fd;
  std::filesystem::path path;
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A name of its own beside `path` for each writer: threads of this process
// (the counter) and other processes (the id) never share one, so two
// writers of the same file never write into each other's half. Hidden, and
// with an extension no reader of the folders takes ("tmp").
std::expected<Aside, std::error_code> open_aside(const std::filesystem::path& path, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    std::filesystem::path aside = path;
    aside.replace_filename("." + path.filename().string() + "." + std::to_string(file_writes::process_id()) +
                           "-" + std::to_string(counter.fetch_add(1)) + ".tmp");
    auto fd = file_writes::create_new(aside, mode);
    if (fd) return Aside{std::move(*fd), std::move(aside)};
    // Left by a crash of an earlier process with the same id: take the next.
    if (fd.error() != std::errc::file_exists) return std::unexpected(fd.error());
  }
}

void discard(Aside& aside) {
  aside.fd = UniqueFd();
  std::error_code ignored;
  std::filesystem::remove(aside.path, ignored);
}

// Flushed, closed, given its mode and renamed over `path`: what stays to do
// for a file written aside. The file aside is removed on a failure.
std::expected<void, std::error_code> put_in_place(Aside& aside, const std::filesystem::path& path, mode_t mode) {
  std::expected<void, std::error_code> done = file_writes::flush(aside.fd.get());
  if (done) done = file_writes::finish(aside.fd, aside.path, mode);
  if (done) done = file_writes::replace(aside.path, path);
  if (!done) discard(aside);
  return done;
}

}  // namespace

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
  auto aside = open_aside(path, mode);
  if (!aside) return std::unexpected(aside.error());
  if (auto written = write_all(aside->fd.get(), bytes); !written) {
    discard(*aside);
    return written;
  }
  if (auto placed = put_in_place(*aside, path, mode); !placed) return placed;
  return sync_directory(folder_of(path));
}

std::expected<void, FilesWriteError> write_files_synced(std::span<const FileContent> files, mode_t mode) {
  std::vector<Aside> open;
  open.reserve(files.size());
  std::optional<FilesWriteError> failure;
  for (const FileContent& file : files) {
    auto aside = open_aside(file.path, mode);
    if (!aside) {
      failure = FilesWriteError{0, file.path, aside.error()};
      break;
    }
    if (auto written = write_all(aside->fd.get(), file.bytes); !written) {
      discard(*aside);
      failure = FilesWriteError{0, file.path, written.error()};
      break;
    }
    open.push_back(std::move(*aside));
  }
  // The files written so far are put in place even after a failure: the
  // caller goes on with them (a package replaces its record).
  std::size_t placed = 0;
  for (; placed < open.size(); ++placed) {
    if (auto done = put_in_place(open[placed], files[placed].path, mode); !done) {
      failure = FilesWriteError{0, files[placed].path, done.error()};
      for (std::size_t rest = placed + 1; rest < open.size(); ++rest) discard(open[rest]);
      break;
    }
  }
  // One flush of each folder for the whole lot.
  std::set<std::filesystem::path> folders;
  for (std::size_t i = 0; i < placed; ++i) folders.insert(folder_of(files[i].path));
  for (const std::filesystem::path& folder : folders) {
    if (auto synced = sync_directory(folder); !synced) {
      return std::unexpected(FilesWriteError{0, folder, synced.error()});
    }
  }
  if (failure) {
    failure->durable = placed;
    return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace vesk
