// Start-up steps of `main` that can be tested on their own.
#ifndef VESK_STARTUP_H_
#define VESK_STARTUP_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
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

// What the command line asks for. The words after the program's path are
// read in order: "--help" or "-h", and "--version" or "-V" decide at once;
// any other word that starts with "-" and is not "--card-info" is refused
// (the error is that word). Without such a word "--card-info" keeps its own
// rule above. Words that do not start with "-" are ignored, as they always
// were.
enum class CommandLineAction { kServe, kCardInfo, kVersion, kHelp };
[[nodiscard]] std::expected<CommandLineAction, std::string> command_line_action(
    std::span<const std::string_view> words);

// The one line (with its line feed) that refuses `word`, for standard error.
std::string unknown_option_text(std::string_view word);

// "lumivane-vesk X.Y.Z" and a line feed.
std::string version_text();

// The usage text of --help: the options, the environment variables the
// program reads, where its files live.
std::string help_text();

// The one line written to standard error once the port is bound:
// "lumivane-vesk X.Y.Z: data folder D, config D/config.json, mode M,
// settings page http://127.0.0.1:PORT/". The settings page is only served to
// this computer, so it is named on loopback even with network access on.
std::string startup_line(const std::filesystem::path& data_dir, SecureElementMode mode, std::uint16_t port);

// The element of the configured mode: a Simulator, the NoSecureElement
// placeholder (external), or a Card (card, vpfrcard). Never fails: an absent
// card shows itself only when an operation is used. The one place that knows
// every backend; others get it as an ElementFactory.
[[nodiscard]] std::unique_ptr<SecureElement> open_secure_element(SecureElementMode mode,
                                                                 const std::filesystem::path& data_dir);

}  // namespace vesk

#endif  // VESK_STARTUP_H_
