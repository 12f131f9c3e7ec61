#include "config/config.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/json_record.h"
#include "lib/json_write.h"
#include "lib/unicode.h"
#include "platform/desktop/autostart.h"
#include "platform/files/file_io.h"

namespace vesk {
namespace {

// The position of a name is its enum value: readers cast the index to the enum and writers index
// with the enum. Reordering either side alone would change what saved files mean.
constexpr std::string_view kModeNames[] = {"card", "simulator", "vpfrcard", "external"};
constexpr std::string_view kLanguageNames[] = {"sr", "en"};

template <std::size_t N>
std::string unknown_variant(std::string_view found, const std::string_view (&names)[N]) {
  std::string out = "unknown variant ";
  out += "`" + std::string(found) + "`, expected ";
  // Two names read "expected `sr` or `en`"; the four modes read "expected one of `card`,
  // `simulator`, ...".
  if (N == 2) {
    out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// An enum field written as its exact name.
template <typename Enum, std::size_t N>
lpfr::CustomField variant_field(Enum* out, const std::string_view (&names)[N]) {
  // The field's callbacks outlive this call, so they may hold only the target pointer and a
  // reference to the name table, which has static lifetime.
  auto pick = [out, &names](const std::string& s) -> std::optional<std::string> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == s) {
        *out = static_cast<Enum>(i);
        return std::nullopt;
      }
    }
    return unknown_variant(s, names);
  };
  return lpfr::CustomField{
      [pick](lpfr::JsonTextReader& r) -> lpfr::ReadResult {
        // Checked before reading, so that a number or object is reported as a wrong kind and not
        // as a broken string.
        if (r.peek() != '"') return lpfr::refuse_wrong_kind(r, "variant identifier");
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        // The text reader adds line and column to the message; the parsed-value callback below has
        // no position and returns the bare text.
        if (auto err = pick(*s)) return std::unexpected(r.error(*err));
        return {};
      },
      [pick](const nlohmann::json& v) -> lpfr::ReadResult {
        if (!v.is_string()) return std::unexpected(lpfr::invalid_type(lpfr::describe_value(v), "variant identifier"));
        if (auto err = pick(v.get<std::string>())) return std::unexpected(*err);
        return {};
      }};
}

// The entries point into `c`, which must outlive the returned vector. Their order matters as well:
// a document in array form is matched by position, so [3000, [], "card"] sets port, allowedOrigins
// and secureElement.
std::vector<lpfr::RecordField> config_fields(Config& c) {
  // Every key may be missing: it keeps its default.
  return {{"port", &c.port, false},
          {"allowedOrigins", &c.allowedOrigins, false},
          {"secureElement", variant_field(&c.secureElement, kModeNames), false},
          {"externalUrl", &c.externalUrl, false},
          {"autostart", &c.autostart, false},
          {"language", variant_field(&c.language, kLanguageNames), false},
          {"mrc", &c.mrc, false},
          {"reader", &c.reader, false},
          {"network", &c.network, false}};
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test must come first, because the unsigned subtraction would wrap for a tail longer
  // than the text.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The top-level keys of a config.json object that no setting reads.
// REQUIRES: `text` was read by deserialize_config.
std::vector<std::string> unknown_config_keys(std::string_view text) {
  std::vector<std::string> unknown;
  try {
    // The ordered variant keeps the keys in file order; the plain json type would sort them.
    const auto value = nlohmann::ordered_json::parse(text);
    if (!value.is_object()) return unknown;
    // Only the names in the table are used; the scratch record gives its pointers something to
    // point at.
    Config scratch;
    const auto fields = config_fields(scratch);
    for (const auto& [key, _] : value.items()) {
      const bool known = std::any_of(fields.begin(), fields.end(), [&](const lpfr::RecordField& f) { return f.name == key; });
      if (!known) unknown.push_back(key);
    }
  } catch (const nlohmann::json::exception&) {
  }
  return unknown;
}

}  // namespace

std::string_view secure_element_mode_name(SecureElementMode mode) {
  // The mask keeps the index inside the table of four. It works because four is a power of two, so
  // a fifth mode needs a different bound.
  return kModeNames[static_cast<std::size_t>(mode) & 3];
}

std::string_view language_name(Language language) {
  return kLanguageNames[static_cast<std::size_t>(language) & 1];
}

// The match is exact, including case: "card" is found, "Card" gives none.
std::optional<SecureElementMode> secure_element_mode_variant(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kModeNames); ++i) {
    if (kModeNames[i] == name) return static_cast<SecureElementMode>(i);
  }
  return std::nullopt;
}

std::optional<Language> language_variant(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLanguageNames); ++i) {
    if (kLanguageNames[i] == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

Config default_config() { return Config{}; }

// Checks form and types only. A port of 80 passes here and is refused later by validate_config.
std::expected<Config, std::string> deserialize_config(std::string_view body) {
  Config c = default_config();
  auto fields = config_fields(c);
  if (auto ok = lpfr::read_record_document(body, "Config", fields); !ok) return std::unexpected(ok.error());
  return c;
}

ConfigFile read_config_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "config.json";
  ConfigFile result{default_config(), std::nullopt, {}};
  auto refuse = [&](std::string why) {
    result.problem = path.string() + ": " + std::move(why);
    return result;
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("cannot be read: " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return refuse("cannot be read");
  std::string text = buf.str();
  if (!lpfr::is_valid_utf8(text)) return refuse("not valid UTF-8");
  auto parsed = deserialize_config(text);
  if (!parsed) return refuse(parsed.error());
  Config config = *parsed;
  if (auto valid = validate_config(config)) config = std::move(*valid);
#ifndef VESK_DEV_SIMULATOR
  if (config.secureElement == SecureElementMode::simulator) {
    config.secureElement = default_config().secureElement;
    result.simulator_refused = true;
  }
#endif
  result.config = std::move(config);
  result.unknown_keys = unknown_config_keys(text);
  return result;
}

Config load_config(const std::filesystem::path& data_dir) { return read_config_file(data_dir).config; }

// Checks run in a fixed order, port, origins, external address, simulator, and the first failure
// is returned. The argument is a copy, so the caller's record is untouched.
std::expected<Config, ApiError> validate_config(Config config) {
  if (config.port < 1024) return std::unexpected(ApiError("cfg.port"));

  std::vector<std::string> origins;
  for (const auto& entry : config.allowedOrigins) {
    std::string o = strip_trailing_slashes(std::string(lpfr::trim_white_space(entry)));
    // Blank entries are dropped, not refused; " / " becomes empty after trimming and stripping.
    if (o.empty()) continue;
    origins.push_back(std::move(o));
  }
  for (const auto& o : origins) {
    if (!o.starts_with("https://") && !o.starts_with("http://localhost")) {
      // The detail is the normalised origin, without outer spaces or final slashes.
      return std::unexpected(ApiError("cfg.origin", o));
    }
  }
  config.allowedOrigins = std::move(origins);

  std::string url = strip_trailing_slashes(std::string(lpfr::trim_white_space(config.externalUrl)));
  if (ends_with(url, "/v3")) url.resize(url.size() - 3);
  if (ends_with(url, "/api")) url.resize(url.size() - 4);
  config.externalUrl = std::move(url);

  if (config.secureElement == SecureElementMode::external && !config.externalUrl.starts_with("http://") &&
      !config.externalUrl.starts_with("https://")) {
    return std::unexpected(ApiError("cfg.external_url"));
  }
  if (config.secureElement == SecureElementMode::simulator) return std::unexpected(ApiError("cfg.simulator"));
  return config;
}

std::string config_to_text(const Config& c) {
  // Insertion order is the output order, so these lines fix the file's layout. The keys must match
  // those in config_fields, or a saved setting would read back as unknown.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["port"] = c.port;
  j["allowedOrigins"] = c.allowedOrigins;
  j["secureElement"] = secure_element_mode_name(c.secureElement);
  j["externalUrl"] = c.externalUrl;
  j["autostart"] = c.autostart;
  j["language"] = language_name(c.language);
  j["mrc"] = c.mrc;
  j["reader"] = c.reader;
  j["network"] = c.network;
  return lpfr::write_json(j, lpfr::JsonStyle::kPretty);
}

// Writes the record as given, without validating it, and leaves the autostart entry alone;
// set_autostart is a separate step.
std::expected<void, std::string> save_config(const std::filesystem::path& data_dir, const Config& config) {
  if (auto made = create_private_directories(data_dir); !made) return std::unexpected(made.error().message());
  const std::string text = config_to_text(config);
  if (auto written = write_file_synced(data_dir / "config.json", text, kPrivateFileMode); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void set_autostart(bool on) { platform::set_autostart_entry(on); }

}  // namespace vesk
