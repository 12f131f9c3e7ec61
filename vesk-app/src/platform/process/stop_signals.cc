#include "platform/process/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform {
namespace {

// Written by the handler, read by wait_for_stop_signal; set before the
// handler is installed and never closed.
int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a pending stop: dropping this one is right.
  [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

std::expected<void, std::string> catch_stop_signals() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);  // the handler must never block
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) {
      return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
    }
  }
  return {};
}

int wait_for_stop_signal() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t got = ::read(g_pipe[0], &number, 1);
    if (got == 1) return number;
    if (got < 0 && errno != EINTR) ::pause();  // cannot happen with a valid pipe; never spin
  }
}

}  // namespace vesk::platform
