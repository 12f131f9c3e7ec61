// The body of the server thread: answers the local HTTP requests one at a
// time and restarts the program when asked to.
//
//   serve_requests(*server, [&](const ApiRequest& r) { return route(r); }, state->restart);
#ifndef VESK_API_SERVER_LOOP_H_
#define VESK_API_SERVER_LOOP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/api_types.h"
#include "api/http_server.h"

namespace vesk {

inline constexpr std::chrono::milliseconds kRequestPoll{500};
inline constexpr std::chrono::milliseconds kRestartPause{400};

// The steps of a restart after the server is closed, replaceable for tests.
struct RestartHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the program again: replaces this process (Linux) or starts a new
  // copy (Windows). Returns only when the process is still to be ended;
  // failures are the hook's to report.
  std::function<void()> start_new_instance;
  // Ends the process with the code; the real one does not return.
  std::function<void(int)> exit;
};

// The real steps: sleep the thread; run the own executable again
// (platform::restart_own_executable with `command_line`, the words the
// program was started with), logging a failure; end the process at once
// (other threads are not told).
RestartHooks process_restart_hooks(std::vector<std::string> command_line = {});

// Takes requests from `server` with a 500 ms wait, answers each with
// `handler` and, after every answered request and every empty wait, reads
// `restart`. Once it is set: sleeps 400 ms, closes the server, starts a new
// instance and exits with code 0. Returns only if `hooks.exit` returns.
// A handler that throws is answered with status 500 and an empty body.
//
// `stop` (when given) is read at the same points: once it is set the server
// is closed (a reply being written is finished first, requests not yet taken
// are dropped) and `hooks.exit(0)` is called, without a new instance. The
// request being handled when it was set is thus answered in full. A stop
// that comes during the restart's pause also ends the process instead of
// running it again.
void serve_requests(HttpServer& server, const ApiHandler& handler, std::atomic<bool>& restart,
                    const RestartHooks& hooks = process_restart_hooks(),
                    const std::atomic<bool>* stop = nullptr);

}  // namespace vesk

#endif  // VESK_API_SERVER_LOOP_H_
