#include "startup.h"

#include <cstdlib>
#include <system_error>

#include "base/error_log.h"
#include "card/card.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/simulator.h"

namespace vesk {
namespace {

constexpr std::string_view kFolder = "LumivaneVesk";

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

std::filesystem::path data_directory() {
  if (const char* dir = env("LUMIVANE_VESK_DIR")) return std::filesystem::path(dir);
  if (const char* local = env("LOCALAPPDATA")) return std::filesystem::path(local) / kFolder;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kFolder;
  if (const char* home = env("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / kFolder;
  }
  return std::filesystem::path(".") / kFolder;
}

void remove_old_error_logs(const std::filesystem::path& log_dir, std::chrono::year_month_day today) {
  std::error_code ec;
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return;
  const auto today_days = std::chrono::sys_days(today);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    auto date = error_log_date(path);
    if (!date) continue;
    if ((today_days - std::chrono::sys_days(*date)).count() > 60) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

bool has_card_info_switch(std::span<const std::string_view> words) {
  for (auto w : words) {
    if (w == "--card-info") return true;
  }
  return false;
}

std::unique_ptr<SecureElement> open_secure_element(SecureElementMode mode, const std::filesystem::path& data_dir) {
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
