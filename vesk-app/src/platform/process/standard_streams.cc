#include "platform/process/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

// A stream the caller closed gets /dev/null in its place: left free, its
// number would go to the next file or pipe the program opens, and what is
// written to std::cout or std::cerr would land there (the stop pipe, a
// journal).
void bind_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, the ones below being open.
    (void)::open("/dev/null", O_RDWR);
  }
}

}  // namespace vesk::platform
