#include "platform/process/process.h"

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
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
               : ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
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

std::expected<void, std::string> start_own_executable() {
  auto path = own_executable_path();
  if (!path) return std::unexpected(path.error());
  // The process ends right after; the child is then adopted and reaped by init.
  auto started = spawn_detached(path->string(), {}, Reap::kNo);
  if (!started) return std::unexpected(started.error());
  return {};
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vesk::platform
