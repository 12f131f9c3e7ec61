// Windows backend of standard_streams.h.
#include "platform/process/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace vesk::platform {
namespace {

// A handle that names a file, a pipe or a console: what the process's
// parent handed over. A windowed program started without redirection has
// none, or one left over from a console it does not share.
bool names_a_file(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void bind(int descriptor, DWORD which, std::FILE* stream, int access) {
  if (names_a_file(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)))) return;
  HANDLE handle = ::GetStdHandle(which);
  if (!names_a_file(handle)) return;
  // A copy: the descriptor owns what it closes, and the process's own
  // standard handle stays valid for whoever asks for it.
  HANDLE copy = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
  const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), access);
  if (opened < 0) {
    ::CloseHandle(copy);
    return;
  }
  if (opened != descriptor) {
    const int moved = ::_dup2(opened, descriptor);
    ::_close(opened);
    if (moved != 0) return;
  }
  std::clearerr(stream);
}

}  // namespace

void bind_standard_streams() {
  bind(0, STD_INPUT_HANDLE, stdin, _O_RDONLY | _O_TEXT);
  bind(1, STD_OUTPUT_HANDLE, stdout, _O_WRONLY | _O_TEXT);
  bind(2, STD_ERROR_HANDLE, stderr, _O_WRONLY | _O_TEXT);
}

}  // namespace vesk::platform
