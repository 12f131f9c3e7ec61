// Starting programs and the program's own restart.
//
//   if (auto started = platform::start_own_executable(); !started) { /* stays down */ }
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
// default attributes. Does not wait for it. With Reap::kInBackground a
// detached thread collects its exit status so no zombie stays while this
// process runs. Returns the child's process id.
[[nodiscard]] std::expected<int, std::string> spawn_detached(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             Reap reap);

// Starts the own executable again without arguments.
[[nodiscard]] std::expected<void, std::string> start_own_executable();

// Ends the process with `code` at once: standard streams are flushed, but
// no destructors of static objects run (other threads still use them).
[[noreturn]] void exit_process(int code);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_PROCESS_H_
