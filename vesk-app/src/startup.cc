#include "startup.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/error_log.h"
#include "base/product.h"
#include "card/card.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/simulator.h"
#include "platform/process/environment.h"

namespace vesk {
namespace {

// Appended to the shared per-user folders and to the working directory, but not to
// LUMIVANE_VESK_DIR, which names the data folder itself.
constexpr std::string_view kFolder = "LumivaneVesk";

std::optional<std::string> env(const char* name) { return platform::environment_variable(name); }

}  // namespace

std::filesystem::path data_directory() {
  using platform::path_from_utf8;
  if (auto dir = env("LUMIVANE_VESK_DIR")) return path_from_utf8(*dir);
  if (auto local = env("LOCALAPPDATA")) return path_from_utf8(*local) / kFolder;
  // A relative XDG_DATA_HOME is passed over, as the XDG rules ask: with "data" the search goes on
  // to HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return path_from_utf8(*xdg) / kFolder;
  // An empty HOME would give the relative path .local/share, so it counts as unset.
  if (auto home = env("HOME"); home && !home->empty()) return path_from_utf8(*home) / ".local" / "share" / kFolder;
  return std::filesystem::path(".") / kFolder;
}

void remove_old_error_logs(const std::filesystem::path& log_dir, std::chrono::year_month_day today) {
  std::error_code ec;
  // With an error code the constructor does not throw for a folder that is missing or unreadable;
  // the next line then leaves with nothing deleted.
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return;
  // As a day count, dates subtract exactly across months and years. For 2026-03-01, a log of
  // 2025-12-31 is 60 days old and stays, and one of 2025-12-30 is 61 and goes.
  const auto today_days = std::chrono::sys_days(today);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    auto date = error_log_date(path);
    // A file whose name yields no date is left alone, whatever its age.
    if (!date) continue;
    // The difference is signed, so a log dated after today gives a negative number and stays.
    if ((today_days - std::chrono::sys_days(*date)).count() > 60) {
      // Kept apart from `ec`, so that one file that cannot be deleted does not end the loop.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

bool has_card_info_switch(std::span<const std::string_view> words) {
  // Starts at the first word, unlike the loop in command_line_action, so the switch also counts in
  // the place of the program's path.
  for (auto w : words) {
    if (w == "--card-info") return true;
  }
  return false;
}

std::expected<CommandLineAction, std::string> command_line_action(std::span<const std::string_view> words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--help" || word == "-h") return CommandLineAction::kHelp;
    if (word == "--version" || word == "-V") return CommandLineAction::kVersion;
    if (word.starts_with('-') && word != "--card-info") return std::unexpected(std::string(word));
  }
  return has_card_info_switch(words) ? CommandLineAction::kCardInfo : CommandLineAction::kServe;
}

std::string unknown_option_text(std::string_view word) {
  return "lumivane-vesk: unknown option '" + std::string(word) + "'; see lumivane-vesk --help\n";
}

std::string version_text() { return "lumivane-vesk " + std::string(kProgramVersion) + "\n"; }

std::string help_text() {
  std::string text =
      "Usage: lumivane-vesk [--card-info | -V | --version | -h | --help]\n"
      "\n"
      "Lumivane Vesk, a local fiscal processor. Without an option it serves the\n"
      "local HTTP API and the settings page on http://127.0.0.1:PORT/ (port " +
      std::to_string(kDefaultPort) +
      "\n"
      "unless config.json names another) and shows its tray icon. SIGTERM and\n"
      "SIGINT stop it once the request in progress is answered.\n"
      "\n"
      "Options:\n"
      "  --card-info    print what the smart card in the reader holds, then exit\n"
      "  -V, --version  print the version, then exit\n"
      "  -h, --help     print this text, then exit\n"
      "Any other word that starts with \"-\" is refused with exit code 2.\n"
      "\n"
      "Environment:\n"
      "  LUMIVANE_VESK_DIR            the data folder: config.json, the journal,\n"
      "                               audit/, logs/\n"
      "  LOCALAPPDATA                 else the data folder is\n"
      "                               $LOCALAPPDATA/LumivaneVesk\n"
      "  XDG_DATA_HOME, HOME          else $XDG_DATA_HOME/LumivaneVesk, else\n"
      "                               ~/.local/share/LumivaneVesk\n"
      "  XDG_CONFIG_HOME              the autostart entry goes to its autostart/\n"
      "                               folder (default ~/.config/autostart)\n"
      "  LUMIVANE_VESK_HEADLESS       when set: serve only, no tray icon or window\n"
      "  DISPLAY, WAYLAND_DISPLAY     the display of the tray icon and window;\n"
      "                               with neither, the program serves headless\n"
      "  LUMIVANE_VESK_PKCS11_MODULE  the PKCS#11 module holding the card's\n"
      "                               certificate (default p11-kit's proxy, which\n"
      "                               loads every registered module)\n"
      "  PCSCLITE_CSOCK_NAME          the PC/SC daemon's socket (read by pcsc-lite)\n"
      "  SSL_CERT_FILE, SSL_CERT_DIR  the system trust store toward TaxCore\n"
      "                               (read by OpenSSL)\n"
      "  TZ                           the time zone of receipts and logs\n"
      "  USERPROFILE                  the window's downloads go to its Downloads\n"
      "                               folder (default the XDG download folder)\n"
      "  XDG_RUNTIME_DIR              where the tray icon's image is written\n";
#ifdef VESK_UPDATE_TEST_HOOKS
  text +=
      "  LUMIVANE_VESK_UPDATE_BASE, LUMIVANE_VESK_UPDATE_KEY,\n"
      "  LUMIVANE_VESK_UPDATE_ROOTS   test build only: the update's server, key\n"
      "                               and roots\n";
#endif
  text +=
      "\n"
      "Errors go to standard error and to logs/errors-YYYY-MM-DD.log in the data\n"
      "folder.\n";
  return text;
}

std::string startup_line(const std::filesystem::path& data_dir, SecureElementMode mode, std::uint16_t port) {
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(data_dir, ec);
  // When no absolute path can be had, for instance because the working directory is gone, the line
  // shows the folder as given.
  if (ec) shown = data_dir;
  return "lumivane-vesk " + std::string(kProgramVersion) + ": data folder " + shown.string() + ", config " +
         (shown / "config.json").string() + ", mode " + std::string(secure_element_mode_name(mode)) +
         ", settings page http://127.0.0.1:" + std::to_string(port) + "/";
}

std::unique_ptr<SecureElement> open_secure_element(SecureElementMode mode, const std::filesystem::path& data_dir) {
  // There is no default label, so a compiler can warn when a new mode is not handled. Both card
  // modes leave the switch for the shared return below.
  switch (mode) {
    case SecureElementMode::simulator:
      return std::make_unique<Simulator>(data_dir);
    case SecureElementMode::external:
      return std::make_unique<NoSecureElement>();
    case SecureElementMode::card:
    case SecureElementMode::vpfrcard:
      break;
  }
  // The card reads its mrc prefix and reader from config.json itself.
  return create_card(data_dir);
}

}  // namespace vesk
