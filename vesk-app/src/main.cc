// The program's entry: settles the data directory and the error log, reads
// the settings, opens the secure element, binds the local port (which is
// also the single-instance rule), starts the threads and parks or runs the
// tray loop.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http_listener.h"
#include "api/http_server.h"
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
#include "platform/browser.h"
#include "platform/local_time.h"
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

void run_server_thread(std::unique_ptr<HttpServer> server, std::shared_ptr<ServiceState> state, RouterDeps deps) {
  serve_requests(*server, [&](const ApiRequest& r) { return route_request(*state, deps, r); }, state->restart_flag());
}

void periodic_update_thread_entry(std::shared_ptr<ServiceState> state) {
  run_periodic_update_check(std::move(state));
}

int run(int argc, char** argv) {
  const std::filesystem::path data_dir = data_directory();
  set_log_directory(data_dir / "logs");
  remove_old_error_logs(data_dir / "logs", local_date(unix_seconds_now()));

  std::vector<std::string_view> words(argv, argv + argc);
  if (has_card_info_switch(words)) return run_card_diagnostics(data_dir, std::cout);

  Config config = load_config(data_dir);
  set_autostart(config.autostart);
  auto element = open_secure_element(config.secureElement, data_dir);
  const std::uint16_t port = config.port;
  const std::string host = config.network ? "0.0.0.0" : "127.0.0.1";
  auto state = std::make_shared<ServiceState>(data_dir, LockedState{std::move(config), "", std::move(element)});

  auto listener = bind_http_listener(host, port);
  if (!listener) {
    open_settings_in_browser(port);
    return 0;
  }
  // The port is bound and listening: requests wait in its queue while the
  // journal and the fence book are indexed, and find both ready.
  {
    auto locked = state->lock();
    (void)locked->journal.load();  // a failure answers at each use
    (void)locked->fences.load();
  }
  auto server = HttpServer::start(std::move(*listener));
  if (!server) {
    open_settings_in_browser(port);
    return 0;
  }
  RouterDeps deps;
  deps.signing = audit_signing_hooks(data_dir);
  deps.settings.open_element = open_secure_element;
  // POST /ui/update runs one check inside its request.
  deps.settings.check_for_update = [](ServiceState& s) { check_for_update(s, built_in_update_settings()); };
  deps.settings.run_local_audit = [](ServiceState& s, const std::filesystem::path& folder) {
    return run_local_audit(s, folder);
  };
  start_detached([s = std::move(*server), state, deps = std::move(deps)]() mutable {
    run_server_thread(std::move(s), state, std::move(deps));
  });
  start_detached([state] { run_audit_thread(state); });
  start_detached([state] { periodic_update_thread_entry(state); });
  if (std::getenv("LUMIVANE_VESK_HEADLESS") != nullptr) park_forever();
  run_tray_event_loop(state, [](const std::shared_ptr<ServiceState>& s) { check_for_update(s); });
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) { return vesk::run(argc, argv); }
