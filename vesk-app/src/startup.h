// Start-up steps of `main` that can be tested on their own.
#ifndef VESK_STARTUP_H_
#define VESK_STARTUP_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "config/config.h"
#include "lpfr/secure_element.h"

namespace vesk {

// LUMIVANE_VESK_DIR as is; else LOCALAPPDATA/LumivaneVesk; else the XDG
// data directory ($XDG_DATA_HOME or ~/.local/share)/LumivaneVesk; else
// ./LumivaneVesk.
std::filesystem::path data_directory();

// Deletes daily error logs in `log_dir` dated more than 60 days before
// `today`. Every failure is ignored.
void remove_old_error_logs(const std::filesystem::path& log_dir, std::chrono::year_month_day today);

// Whether any word of the command line, the program's path included, is
// exactly "--card-info".
bool has_card_info_switch(std::span<const std::string_view> words);

// The element of the configured mode: a Simulator, the NoSecureElement
// placeholder (external), or a Card (card, vpfrcard). Never fails: an absent
// card shows itself only when an operation is used. The one place that knows
// every backend; others get it as an ElementFactory.
[[nodiscard]] std::unique_ptr<SecureElement> open_secure_element(SecureElementMode mode,
                                                                 const std::filesystem::path& data_dir);

}  // namespace vesk

#endif  // VESK_STARTUP_H_
