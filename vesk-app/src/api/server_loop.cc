#include "api/server_loop.h"

#include <thread>

#include "base/error_log.h"
#include "platform/process/process.h"

namespace vesk {

RestartHooks process_restart_hooks(std::vector<std::string> command_line) {
  return {
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .start_new_instance =
          [words = std::move(command_line)] {
            // The program stays down until it is started from outside.
            if (auto restarted = platform::restart_own_executable(words); !restarted) {
              log_error("restart: " + restarted.error() + "; the program ends");
            }
          },
      .exit = [](int code) { platform::exit_process(code); },
  };
}

void serve_requests(HttpServer& server, const ApiHandler& handler, std::atomic<bool>& restart,
                    const RestartHooks& hooks, const std::atomic<bool>* stop) {
  for (;;) {
    if (auto incoming = server.wait_request(kRequestPoll)) {
      ApiReply reply;
      try {
        reply = handler(incoming->request);
      } catch (...) {
        // The thread must outlive a faulty handler; the client learns of it.
        reply = ApiReply{500, {}, {}};
      }
      server.reply(*incoming, std::move(reply));
    }
    if (stop != nullptr && stop->load()) {
      server.close();
      hooks.exit(0);
      return;
    }
    if (!restart.load()) continue;
    hooks.sleep(kRestartPause);
    server.close();
    if (stop == nullptr || !stop->load()) hooks.start_new_instance();
    hooks.exit(0);
    return;
  }
}

}  // namespace vesk
