// The program's settings: one record in "config.json" in the data directory.
//
//   Config c = load_config(data_dir);          // never fails
//   auto body = deserialize_config(request);   // POST /ui/config
//   auto ok = validate_config(*body);          // normalised or ApiError
//   save_config(data_dir, *ok);
#ifndef VESK_CONFIG_CONFIG_H_
#define VESK_CONFIG_CONFIG_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/language.h"
#include "base/messages.h"

namespace vesk {

// Written in config.json by name; the numbers are the stored order.
enum class SecureElementMode : std::uint8_t { card = 0, simulator = 1, vpfrcard = 2, external = 3 };

std::string_view secure_element_mode_name(SecureElementMode mode);
std::string_view language_name(Language language);
std::optional<SecureElementMode> secure_element_mode_variant(std::string_view name);
std::optional<Language> language_variant(std::string_view name);

// The production web invoicing application's origin (a build setting).
inline constexpr std::string_view kProductionOrigin = VESK_PRODUCTION_ORIGIN;
inline constexpr std::uint16_t kDefaultPort = 17431;

struct Config {
  std::uint16_t port = kDefaultPort;
  std::vector<std::string> allowedOrigins{std::string(kProductionOrigin)};
  SecureElementMode secureElement = SecureElementMode::external;
  std::string externalUrl;
  bool autostart = true;
  Language language = Language::sr;
  std::string mrc;
  std::string reader;
  bool network = false;
  bool operator==(const Config&) const = default;
};

Config default_config();

// Reads data_dir/config.json. A missing, unreadable or malformed file gives
// the defaults; a file that fails validation is used exactly as read. The
// simulated element never comes from the file, except in a development build
// (VESK_DEV_SIMULATOR), where "simulator" is kept so the API can be tried
// without a card; saving settings refuses it there too.
Config load_config(const std::filesystem::path& data_dir);

// What load_config found, for the start-up, which reports a file it could not
// use and must not act on defaults the user did not choose.
struct ConfigFile {
  Config config;  // exactly what load_config gives
  // Why the existing file was not used, naming the file and the position or
  // key at fault ("/d/config.json: expected `,` or `}` at line 3 column 5").
  // None when the file was used or does not exist.
  std::optional<std::string> problem;
  // Keys of a file that was used which no setting has (a misspelt name, for
  // one): read and ignored, as every reader of the file does; in file order.
  std::vector<std::string> unknown_keys;
  // The file named the simulated element in a build without it: `config`
  // holds the default mode instead.
  bool simulator_refused = false;
};

// As load_config; never writes, renames or removes the file.
ConfigFile read_config_file(const std::filesystem::path& data_dir);

// Reads a Config from a request body; missing keys take their defaults.
// The error is the JSON reader's text.
[[nodiscard]] std::expected<Config, std::string> deserialize_config(std::string_view body);

// Normalises origins and the external address; the first failure gives one
// of "cfg.port", "cfg.origin" (detail: the origin), "cfg.external_url",
// "cfg.simulator".
[[nodiscard]] std::expected<Config, ApiError> validate_config(Config config);

// config.json as two-space pretty JSON in field order, without a final line
// feed: one plain write, no temporary file, no flush.
[[nodiscard]] std::expected<void, std::string> save_config(const std::filesystem::path& data_dir,
                                                           const Config& config);
std::string config_to_text(const Config& config);

// Applies the autostart setting; every failure is ignored.
void set_autostart(bool on);

}  // namespace vesk

#endif  // VESK_CONFIG_CONFIG_H_
