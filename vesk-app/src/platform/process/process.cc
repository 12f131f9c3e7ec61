#include "platform/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vesk::platform {
namespace {

// argv of exec and spawn: pointers into `words`, which must outlive it.
std::vector<char*> argument_vector(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Sets close-on-exec on every descriptor above the standard streams, ours
// and those that libraries opened without it (a PC/SC or PKCS#11 client's
// socket, for one).
std::expected<void, std::string> close_other_descriptors_at_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  // Kernels before 5.11 lack the flag: one descriptor at a time.
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::unexpected("cannot list /proc/self/fd: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list /proc/self/fd: " + ec.message());
    const int fd = std::atoi(it->path().filename().c_str());
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // else closed meanwhile
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
  auto path = executable_path_from_link(link.string());
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected("the program file is gone: " + path.string());
  }
  return path;
}

std::expected<int, std::string> spawn_detached(const std::string& program,
                                               const std::vector<std::string>& args, Reap reap) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argument_vector(words);

  // The child gets the standard streams only: no socket or file of this
  // process, whatever its flags (a library's descriptor in a long-lived
  // browser would outlive this process).
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) {
    rc = program.find('/') != std::string::npos
             ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
             : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  if (reap == Reap::kInBackground) {
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the child stays a zombie until this process ends.
    }
  }
  return static_cast<int>(pid);
}

std::expected<void, std::string> restart_own_executable(const std::vector<std::string>& words) {
  auto path = own_executable_path();
  if (!path) return std::unexpected(path.error());
  const std::string file = path->string();
  const std::vector<std::string> file_alone{file};
  std::vector<char*> argv = argument_vector(words.empty() ? file_alone : words);
  if (auto marked = close_other_descriptors_at_exec(); !marked) return marked;
  // What the standard streams were given must not vanish with this image.
  std::fflush(nullptr);
  ::execve(file.c_str(), argv.data(), environ);
  return std::unexpected("cannot run " + file + ": " + std::strerror(errno));
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vesk::platform
