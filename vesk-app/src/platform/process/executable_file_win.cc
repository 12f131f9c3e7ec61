// Windows backend of executable_file.h. A running program's file cannot be
// overwritten or deleted, but it can be renamed: the old file moves aside
// to "<name>.old" (removed by the next update) and the staged file takes
// its name. Between the two moves the name is briefly free; when the
// second move fails the old file is moved back.
#include "platform/process/executable_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/files/file_io.h"
#include "platform/files/unique_fd.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {
namespace {

std::error_code last_win32_error() { return win32_error_code(::GetLastError()); }

}  // namespace

std::expected<void, std::error_code> stage_executable(const std::filesystem::path& path, std::string_view bytes,
                                                      const std::filesystem::path&) {
  // A link planted at the staging name must not redirect the write.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Flushed before the rename, so a power cut cannot leave an empty program.
  if (::_commit(fd.get()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fd.close();
}

std::expected<void, std::error_code> replace_executable(const std::filesystem::path& staged,
                                                        const std::filesystem::path& executable) {
  std::filesystem::path aside = executable;
  aside += ".old";
  ::DeleteFileW(aside.c_str());  // left by the previous update; gone once that program ended
  if (!::MoveFileExW(executable.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_win32_error());
  }
  if (!::MoveFileExW(staged.c_str(), executable.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const auto error = last_win32_error();
    ::MoveFileExW(aside.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace vesk::platform
