// write_file_synced and write_files_synced of file_io.h, the same on every
// system, from the steps of file_writes.h.
#include <optional>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_writes.h"

namespace vesk {

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
  auto fd = file_writes::open_rewritten(path, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  if (auto flushed = file_writes::flush(fd->get()); !flushed) return flushed;
  return file_writes::finish(*fd, path, mode);
}

std::expected<void, FilesWriteError> write_files_synced(std::span<const FileContent> files, mode_t mode) {
  std::vector<UniqueFd> open;
  open.reserve(files.size());
  std::optional<FilesWriteError> failure;
  for (const FileContent& file : files) {
    auto fd = file_writes::open_rewritten(file.path, mode);
    if (!fd) {
      failure = FilesWriteError{0, file.path, fd.error()};
      break;
    }
    if (auto written = write_all(fd->get(), file.bytes); !written) {
      failure = FilesWriteError{0, file.path, written.error()};
      break;
    }
    open.push_back(std::move(*fd));
  }
  // The files written so far are flushed even after a failure: whatever
  // the caller does with them next needs them on the disk.
  for (std::size_t i = 0; i < open.size(); ++i) {
    std::expected<void, std::error_code> done = file_writes::flush(open[i].get());
    if (done) done = file_writes::finish(open[i], files[i].path, mode);
    if (!done) return std::unexpected(FilesWriteError{i, files[i].path, done.error()});
  }
  if (failure) {
    failure->durable = open.size();
    return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace vesk
