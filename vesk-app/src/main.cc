// The program's entry: answers --help and --version and refuses an unknown
// option, settles the data directory and the error log, reads the settings,
// opens the secure element, binds the local port (which is also the
// single-instance rule), starts the threads and parks or runs the tray loop.
// SIGTERM and SIGINT stop it between two requests; a restart runs it again
// with the same command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http_listener.h"
#include "api/http_server.h"
#include "api/port_holder.h"
#include "api/router.h"
#include "api/server_loop.h"
#include "api/settings.h"
#include "audit/audit_loop.h"
#include "audit/local_audit.h"
#include "audit/signing_hooks.h"
#include "base/error_log.h"
#include "card_diagnostics.h"
#include "config/config.h"
#include "lpfr/service_state.h"
#include "platform/desktop/browser.h"
#include "platform/process/command_line.h"
#include "platform/process/environment.h"
#include "platform/time/local_time.h"
#include "platform/process/process.h"
#include "platform/process/standard_streams.h"
#include "platform/process/stop_signals.h"
#include "startup.h"
#include "tray/tray.h"
#include "update/self_update.h"

namespace vesk {
namespace {

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

template <typename Fn>
void start_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error&) {
    std::cerr << "failed to spawn thread\n";
    std::abort();
  }
}

void run_server_thread(std::unique_ptr<HttpServer> server, std::shared_ptr<ServiceState> state, RouterDeps deps,
                       std::shared_ptr<std::atomic<bool>> stop, std::vector<std::string> command_line) {
  RestartHooks hooks = process_restart_hooks(std::move(command_line));
  // Ends the process only while no other thread is inside the state (the
  // audit thread writing a package, for one).
  hooks.exit = [state](int code) {
    auto locked = state->lock();
    platform::exit_process(code);
  };
  // Runs the program again under the same rule. The card's session is
  // closed first, so the new image finds the card free, and the state stays
  // locked to the end: no thread meets the element gone.
  hooks.start_new_instance = [state, stop, run_again = std::move(hooks.start_new_instance)] {
    auto locked = state->lock();
    locked->element.reset();
    // A stop that came while the lock was awaited would be lost with this
    // image (its pipe does not cross the exec).
    if (stop->load()) platform::exit_process(0);
    run_again();
    platform::exit_process(0);
  };
  serve_requests(
      *server, [&](const ApiRequest& r) { return route_request(*state, deps, r); }, state->restart_flag(), hooks,
      stop.get());
}

void periodic_update_thread_entry(std::shared_ptr<ServiceState> state) {
  run_periodic_update_check(std::move(state));
}

// Takes SIGTERM or SIGINT and asks the server thread to stop after the
// request in progress.
void start_stop_signal_thread(std::shared_ptr<std::atomic<bool>> stop) {
  start_detached([stop = std::move(stop)] {
    const int signal = platform::wait_for_stop_signal();
    std::cerr << "lumivane-vesk: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
              << ", stopping after the request in progress\n";
    stop->store(true);
  });
}

// The port could not be bound: a running copy of the program gets its
// settings page opened (the single-instance rule); anything else is an error.
int answer_taken_port(const std::string& host, std::uint16_t port, const std::string& bind_error,
                      const std::filesystem::path& data_dir) {
  switch (find_port_holder(port)) {
    case PortHolder::kVesk:
      open_settings_in_browser(port);
      return 0;
    case PortHolder::kOtherProgram:
      log_error("api: port " + std::to_string(port) + " is held by another program, not Lumivane Vesk; stop it or " +
                "choose another port in " + (data_dir / "config.json").string());
      return 1;
    case PortHolder::kNoAnswer:
      break;
  }
  // Nothing answers HTTP there: a program of another protocol holds the
  // port, or the address cannot be had at all.
  log_error("api: cannot listen on " + host + ":" + std::to_string(port) + ": " + bind_error + "; free port " +
            std::to_string(port) + " or choose another port in " + (data_dir / "config.json").string());
  return 1;
}

// Settings as the file gives them; a file that does not read is reported and
// its defaults are not acted on (the autostart entry stays as it was).
Config start_up_config(const std::filesystem::path& data_dir) {
  ConfigFile file = read_config_file(data_dir);
  if (file.problem) {
    log_error("config: " + *file.problem + "; the defaults apply, the file is left as it is");
  } else {
    set_autostart(file.config.autostart);
  }
  for (const std::string& key : file.unknown_keys) {
    log_error("config: " + (data_dir / "config.json").string() + ": unknown key `" + key + "` ignored");
  }
  if (file.simulator_refused) {
    log_error("config: " + (data_dir / "config.json").string() +
              ": secureElement \"simulator\" ignored, the simulator exists only in development builds; mode " +
              std::string(secure_element_mode_name(file.config.secureElement)) + " applies");
  }
  return std::move(file.config);
}

// `command_line`: the words the program was started with, for a restart.
int serve(const std::filesystem::path& data_dir, std::vector<std::string> command_line) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto caught = platform::catch_stop_signals(); caught) {
    start_stop_signal_thread(stop);
  } else {
    log_error("signals: " + caught.error() + "; SIGTERM and SIGINT end the program at once");
  }

  Config config = start_up_config(data_dir);
  const SecureElementMode mode = config.secureElement;
  auto element = open_secure_element(config.secureElement, data_dir);
  const std::uint16_t port = config.port;
  const std::string host = config.network ? "0.0.0.0" : "127.0.0.1";
  auto state = std::make_shared<ServiceState>(data_dir, LockedState{std::move(config), "", std::move(element)});

  auto listener = bind_http_listener(host, port);
  if (!listener) return answer_taken_port(host, port, listener.error(), data_dir);
  // The port is bound and listening: requests wait in its queue while the
  // journal and the fence book are indexed, and find both ready.
  {
    auto locked = state->lock();
    (void)locked->journal.load();  // a failure answers at each use
    (void)locked->fences.load();
  }
  auto server = HttpServer::start(std::move(*listener));
  if (!server) {
    log_error("api: " + server.error());
    return 1;
  }
  std::cerr << startup_line(data_dir, mode, port) << std::endl;
  RouterDeps deps;
  deps.signing = audit_signing_hooks(data_dir);
  deps.settings.open_element = open_secure_element;
  // POST /ui/update runs one check inside its request.
  deps.settings.check_for_update = [](ServiceState& s) { check_for_update(s, built_in_update_settings()); };
  deps.settings.run_local_audit = [](ServiceState& s, const std::filesystem::path& folder) {
    return run_local_audit(s, folder);
  };
  start_detached([s = std::move(*server), state, deps = std::move(deps), stop,
                  words = std::move(command_line)]() mutable {
    run_server_thread(std::move(s), state, std::move(deps), stop, std::move(words));
  });
  start_detached([state] { run_audit_thread(state); });
  start_detached([state] { periodic_update_thread_entry(state); });
  if (platform::environment_variable("LUMIVANE_VESK_HEADLESS")) park_forever();
  run_tray_event_loop(state, [](const std::shared_ptr<ServiceState>& s) { check_for_update(s); });
}

int run(int argc, char** argv) {
  platform::bind_standard_streams();  // a windowed program's redirected output
  const std::vector<std::string> command_line = platform::command_line_words(argc, argv);
  const std::vector<std::string_view> words(command_line.begin(), command_line.end());
  const auto chosen = command_line_action(words);
  // Answered before the data folder is looked at: nothing is created.
  if (!chosen) {
    std::cerr << unknown_option_text(chosen.error()) << std::flush;
    return 2;
  }
  const CommandLineAction action = *chosen;
  if (action == CommandLineAction::kHelp) {
    std::cout << help_text();
    return 0;
  }
  if (action == CommandLineAction::kVersion) {
    std::cout << version_text();
    return 0;
  }

  const std::filesystem::path data_dir = data_directory();
  set_log_directory(data_dir / "logs");
  remove_old_error_logs(data_dir / "logs", local_date(unix_seconds_now()));
  if (action == CommandLineAction::kCardInfo) return run_card_diagnostics(data_dir, std::cout);
  return serve(data_dir, command_line);
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) { return vesk::run(argc, argv); }
