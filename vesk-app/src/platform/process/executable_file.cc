#include "platform/process/executable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/file_io.h"
#include "platform/files/unique_fd.h"

namespace vesk::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> stage_executable(const std::filesystem::path& path, std::string_view bytes,
                                                      const std::filesystem::path& like) {
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(like.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // O_NOFOLLOW: a link planted at the staging name must not redirect the
  // write to another file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The bits are set after the content is complete, and also on a file that
  // existed before (O_CREAT's mode does not apply to it).
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
  // Flushed before the rename, so a power cut cannot leave an empty program.
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

std::expected<void, std::error_code> replace_executable(const std::filesystem::path& staged,
                                                        const std::filesystem::path& executable) {
  if (std::rename(staged.c_str(), executable.c_str()) != 0) return std::unexpected(last_error());
  return sync_directory(executable.parent_path());
}

}  // namespace vesk::platform
