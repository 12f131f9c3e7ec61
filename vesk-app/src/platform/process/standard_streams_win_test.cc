#include "platform/process/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace vesk::platform {
namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { ::CreatePipe(&read, &write, nullptr, 0); }
  ~Pipe() {
    ::CloseHandle(read);
    ::CloseHandle(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // What was written so far, without waiting for more.
  std::string drain() const {
    std::string text;
    DWORD waiting = 0;
    while (::PeekNamedPipe(read, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
      char buffer[256];
      DWORD got = 0;
      if (!::ReadFile(read, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      text.append(buffer, got);
    }
    return text;
  }
};

// Keeps descriptor 2 and the standard error handle of the test process and
// puts both back at the end, whatever the test did to them.
class KeptStandardError {
 public:
  KeptStandardError() : saved_(::_dup(2)) {}
  ~KeptStandardError() {
    ::_dup2(saved_, 2);
    ::_close(saved_);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    std::clearerr(stderr);
  }
  KeptStandardError(const KeptStandardError&) = delete;
  KeptStandardError& operator=(const KeptStandardError&) = delete;

 private:
  int saved_;
};

bool names_a_pipe(HANDLE handle) { return ::GetFileType(handle) == FILE_TYPE_PIPE; }

TEST(BindStandardStreams, GivesTheRuntimeTheHandleTheCallerHandedOver) {
  // The runtime's descriptor: without a file, or on a pipe of its own. The
  // process's standard handle: the caller's pipe, or none.
  struct Case {
    const char* name;
    bool descriptor_has_a_file;
    bool caller_handed_a_pipe;
    const char* on_callers_pipe;
    const char* on_descriptors_pipe;
  };
  const Case cases[] = {
      {"a windowed program's redirected stream", false, true, "through\r\n", ""},
      {"a descriptor with a file keeps it", true, true, "", "through\r\n"},
      {"no stream at all stays without", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe callers;
    Pipe descriptors;
    std::string on_callers;
    std::string on_descriptors;
    bool std_handle_still_a_pipe = true;
    bool descriptor_has_a_file_after = false;
    {
      KeptStandardError kept;
      ::_close(2);
      if (c.descriptor_has_a_file) {
        HANDLE copy = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), descriptors.write, ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_TEXT);
        if (opened != 2) {
          ::_dup2(opened, 2);
          ::_close(opened);
        }
      }
      ::SetStdHandle(STD_ERROR_HANDLE, c.caller_handed_a_pipe ? callers.write : nullptr);

      bind_standard_streams();
      std::fputs("through\n", stderr);
      std::fflush(stderr);

      descriptor_has_a_file_after = ::_get_osfhandle(2) != -1 && ::_get_osfhandle(2) != -2;
      if (c.caller_handed_a_pipe) std_handle_still_a_pipe = names_a_pipe(::GetStdHandle(STD_ERROR_HANDLE));
    }
    on_callers = callers.drain();
    on_descriptors = descriptors.drain();
    EXPECT_EQ(on_callers, c.on_callers_pipe);
    EXPECT_EQ(on_descriptors, c.on_descriptors_pipe);
    // The descriptor holds a copy: the caller's handle stays the process's
    // own and open.
    EXPECT_TRUE(std_handle_still_a_pipe);
    EXPECT_EQ(descriptor_has_a_file_after, c.descriptor_has_a_file || c.caller_handed_a_pipe);
  }
}

}  // namespace
}  // namespace vesk::platform
