// The self-update: fetch the signed manifest, compare versions, download and
// verify the offered executable, put it in place of the program's file and
// ask for a restart.
//
//   check_for_update(state);              // tray entry, POST /ui/update
//   run_periodic_update_check(state);     // the periodic update thread; never returns
//
// Every check reports only through `update_status` (one line of text in the
// language in force when it began) and, after an install, the restart flag.
// Downloaded bytes reach the disk only after both signatures verified.
#ifndef VESK_UPDATE_SELF_UPDATE_H_
#define VESK_UPDATE_SELF_UPDATE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/messages.h"
#include "lpfr/service_state.h"

namespace vesk {

// Where a check looks and what it trusts.
struct UpdateSettings {
  std::string manifest_url;
  std::string public_key;  // base64 line of a minisign public key
  // PEM bundle standing in for the embedded roots; empty: the embedded roots.
  std::string roots_override;
  // The file to replace; empty: the running program's own file.
  std::filesystem::path executable;
  // The program's file belongs to a distribution package, whose manager
  // alone replaces it: a newer version is only reported, never downloaded.
  bool packaged = false;
};

// "lumivane-vesk-update.exe"
std::string_view update_file_name();

// `base` (scheme and host, no trailing "/") with "/downloads/lumivane-vesk-update.json".
std::string update_manifest_url(std::string_view base);

// The build's settings: the manifest on the update server, the release key
// given at build time and whether the build is made for a package
// (VESK_PACKAGED). Only a build configured with
// VESK_UPDATE_TEST_HOOKS lets the environment (LUMIVANE_VESK_UPDATE_BASE,
// LUMIVANE_VESK_UPDATE_KEY, LUMIVANE_VESK_UPDATE_ROOTS naming a PEM file)
// change them; a normal build ignores these variables.
UpdateSettings built_in_update_settings();

// One check without the shared state: the outcome key, with the client's,
// reader's or file error's text or (upd.installed) the offered version as
// detail. Never touches a file unless a newer version verified. A packaged
// build stops at a newer version with upd.packaged and that version as detail.
[[nodiscard]] ApiError run_update(const UpdateSettings& settings);

// Reads the language under the state mutex, runs one check, stores its text
// in update_status and, after an install, sets restart. Blocks for up to two
// requests of 60 s each plus the file work; holds no lock meanwhile.
void check_for_update(ServiceState& state, const UpdateSettings& settings);
void check_for_update(const std::shared_ptr<ServiceState>& state);

// Sleeps 30 s, then checks and sleeps 21,600 s after each check, for ever.
[[noreturn]] void run_periodic_update_check(std::shared_ptr<ServiceState> state);

}  // namespace vesk

#endif  // VESK_UPDATE_SELF_UPDATE_H_
