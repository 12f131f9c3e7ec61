// Starting programs and the program's own restart.
//
//   if (auto restarted = platform::restart_own_executable(words); !restarted) { /* stays down */ }
//   platform::exit_process(0);
#ifndef VESK_PLATFORM_PROCESS_PROCESS_H_
#define VESK_PLATFORM_PROCESS_PROCESS_H_

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::platform {

// The file of the running program. After the file was replaced on disk (an
// installed update renames the new file over the old one) this is the path
// of the new file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_executable_path();

// Turns the text of the kernel's link to the running executable into a file
// path: the kernel appends " (deleted)" once the file was unlinked or
// replaced; that suffix is taken off unless a file of the full name exists.
std::filesystem::path executable_path_from_link(const std::string& link_text);

enum class Reap { kNo, kInBackground };

// Starts `program` (with a "/" taken as a path, else looked up in PATH) with
// `args` after argv[0], the same environment and working directory and
// default attributes, and no descriptor of this process beyond the standard
// streams (Windows: no inherited handle). Does not wait for it. With Reap::kInBackground a
// detached thread collects its exit status so no zombie stays while this
// process runs. Returns the child's process id.
[[nodiscard]] std::expected<int, std::string> spawn_detached(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             Reap reap);

// Runs the program's own file (own_executable_path: after an installed
// update, the new file) again.
//
// Linux: replaces the process image in place (execve) with `words` as its
// argv (the program's path first; empty: the file's path alone) and the
// environment as it is now. The process keeps its id, its parent, its
// working directory and its standard streams; every other descriptor is
// closed by the exec (close-on-exec is set on all of them first, so none of
// this image's files, sockets or library handles reach the next one, and
// the port is free for it). Returns only when the exec failed.
//
// Windows: starts the file as a new process without arguments and returns
// once it started; the caller then ends this process. `words` is unused.
[[nodiscard]] std::expected<void, std::string> restart_own_executable(const std::vector<std::string>& words);

// Ends the process with `code` at once: standard streams are flushed, but
// no destructors of static objects run (other threads still use them).
[[noreturn]] void exit_process(int code);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_PROCESS_H_
