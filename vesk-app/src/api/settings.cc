#include "api/settings.h"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/responses.h"
#include "api/settings_page.h"
#include "audit/audit_folders.h"
#include "audit/audit_state.h"
#include "base/error_log.h"
#include "base/messages.h"
#include "base/product.h"
#include "card/card.h"
#include "config/config.h"
#include "lib/json_record.h"
#include "lib/unicode.h"
#include "lpfr/journal.h"
#include "platform/card/pcsc.h"

namespace vesk {
namespace {

// The maker's contact block of the about section.
constexpr std::string_view kManufacturer = "Sandrel";
constexpr std::string_view kMakerAddress = "Bulevar oslobođenja 1, 21000 Novi Sad";
constexpr std::string_view kMakerWebsite = "https://www.sandrel.example";
constexpr std::string_view kMakerEmail = "podrska@sandrel.example";

constexpr std::string_view kErrorsDisposition = R"(attachment; filename="lumivane-vesk-errors.log")";

nlohmann::json config_value(const Config& c) {
  return nlohmann::json{{"allowedOrigins", c.allowedOrigins},
                        {"autostart", c.autostart},
                        {"externalUrl", c.externalUrl},
                        {"language", language_name(c.language)},
                        {"mrc", c.mrc},
                        {"network", c.network},
                        {"port", c.port},
                        {"reader", c.reader},
                        {"secureElement", secure_element_mode_name(c.secureElement)}};
}

// The names PC/SC lists now, through a context of its own so the card
// session is left alone.
std::vector<std::string> reader_names() {
  std::vector<std::string> names;
  auto context = pcsc::Context::establish();
  // Without a PC/SC context the list is simply empty, and the page still gets its state.
  if (!context) return names;
  // A reader's name may hold bytes that are not UTF-8, which JSON text cannot carry.
  for (const std::string& raw : (*context)->list_readers()) names.push_back(lpfr::to_valid_utf8(raw));
  return names;
}


// The "ui." texts; the card's uid (when known) takes the place of its marks.
nlohmann::json texts_value(Language language, const std::optional<std::string>& uid) {
  // Made an object at the start, so that it is written as {} rather than null if no key matches.
  nlohmann::json texts = nlohmann::json::object();
  for (const MessageRow& row : message_table()) {
    if (row.key.size() >= 3 && row.key.starts_with("ui.")) {
      texts[std::string(row.key)] = with_card_uid(message_text(language, row.key), uid);
    }
  }
  return texts;
}

// With no-store the browser fetches the page anew each time, so it does not show one kept from an
// earlier program version.
ApiReply page_reply() {
  // No other site may show the page in a frame: a framed page could be
  // clicked through by a page the user did not mean to trust.
  return ApiReply{200,
                  {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Frame-Options", "DENY"},
                   {"Content-Security-Policy", "frame-ancestors 'none'"}},
                  served_settings_page()};
}

// The attachment disposition makes a browser save the logs under the given file name instead of
// showing them.
ApiReply errors_reply() {
  return ApiReply{200,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Content-Disposition", std::string(kErrorsDisposition)}},
                  collect_error_logs()};
}

ApiReply save_settings(ServiceState& state, const SettingsActions& actions, const ApiRequest& request) {
  // Held to the end, so no other holder of the lock can see the new element together with the old
  // configuration.
  auto locked = state.lock();
  // Error replies speak the language in force before the change.
  const Language lang = locked->config.language;

  auto parsed = deserialize_config(request.body);
  if (!parsed) return error_response(400, lang, api_error_from_text("api.settings_invalid", parsed.error()));
  auto valid = validate_config(std::move(*parsed));
  if (!valid) return error_response(400, lang, valid.error());
  Config next = std::move(*valid);
  // The disk comes before the memory: if writing fails, the running configuration, element and
  // autostart are still the old ones.
  if (auto saved = save_config(state.data_dir(), next); !saved) {
    return error_response(500, lang, api_error_from_text("api.save_failed", saved.error()));
  }

  // A reference, not a copy, so each comparison with the old values has to be made before next is
  // moved into locked->config below.
  const Config& current = locked->config;
  // A card element reads its mrc and reader from the config.json written
  // above, so it is built only now. The old one goes only once the new one
  // stands; an unchanged element keeps its card session and PIN.
  if ((next.secureElement != current.secureElement || next.reader != current.reader) && actions.open_element) {
    auto element = actions.open_element(next.secureElement, state.data_dir());
    locked->element = std::move(element);
  }
  // Called only on a change, so saving other settings leaves the system's autostart entry alone.
  if (next.autostart != current.autostart) set_autostart(next.autostart);
  // Only these three need a new process; the rest apply from now on. A save that changes just the
  // reader replies with restart false.
  const bool restart =
      next.port != current.port || next.language != current.language || next.network != current.network;
  // Copied out because next is moved from on the next line, while the reply still needs the port.
  const std::uint16_t port = next.port;
  locked->config = std::move(next);
  // Only asks for the restart. The server loop acts on it after this reply has been sent, and the
  // port in the reply tells the page where to find the service afterwards.
  if (restart) state.request_restart();
  return json_response(200, nlohmann::json{{"port", port}, {"restart", restart}});
}

ApiReply check_update(ServiceState& state, const SettingsActions& actions) {
  // Called without the lock, since ui_state_response takes it afterwards. With no function set the
  // reply is just the current state.
  if (actions.check_for_update) actions.check_for_update(state);
  return ui_state_response(state);
}

ApiReply local_audit(ServiceState& state, const SettingsActions& actions, const ApiRequest& request,
                     Language language) {
  std::string folder;
  // With exceptions off, a malformed body gives a discarded value, which is no object. The folder
  // then stays empty, as it does when the field is missing or not a string, and the empty path is
  // passed on.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    if (auto it = body.find("folder"); it != body.end() && it->is_string()) {
      folder = std::string(lpfr::trim_white_space(it->get_ref<const std::string&>()));
    }
  }
  // Starts out as the failure, so a program without run_local_audit answers 400 with that reason.
  std::expected<std::string, std::string> outcome = std::unexpected(std::string(kLocalAuditUnavailable));
  if (actions.run_local_audit) outcome = actions.run_local_audit(state, std::filesystem::path(folder));
  if (outcome) return message_response(language, api_error_from_text("ui.local_audit_done", std::move(*outcome)));
  return error_response(400, language, api_error_from_text("ui.local_audit_failed", std::move(outcome.error())));
}

}  // namespace

std::int64_t last_audit_start(const std::filesystem::path& state_file) {
  auto saved = read_audit_state(state_file);
  // A state file that cannot be read counts as 0, the same as no audit yet, and the error is not
  // passed on.
  return saved ? saved->lastAuditStart : 0;
}

AuditCounts audit_counts(const std::filesystem::path& audit_dir) {
  AuditCounts counts;
  // Waiting adds two places: with 3 audit packages and 2 JSON files in the unsealed folder it is
  // 5.
  counts.waiting = list_audit_packages(audit_dir).size() + list_json_files(audit_dir / kUnsealedFolder).size();
  counts.sent = list_json_files(audit_dir / kSentFolder).size();
  counts.rejected = list_json_files(audit_dir / kRejectedFolder).size();
  counts.lastAuditStart = last_audit_start(audit_dir / kAuditStateFile);
  return counts;
}

ApiReply ui_state_response(ServiceState& state) {
  // Held while the card, the journal, the audit folders and the reader list are read, so API
  // requests wait for as long as that takes.
  auto locked = state.lock();
  const Config& config = locked->config;
  SecureElement& element = *locked->element;

  // One reading serves both flags below. With "1500" the card is present and wants its PIN, with
  // "1300" it is absent, and with no code it is present and needs none.
  const std::optional<TaxCoreCode> pin = element.pin_state();
  nlohmann::json element_value{{"external", config.secureElement == SecureElementMode::external},
                               {"name", element.kind()},
                               {"pinRequired", pin == "1500"},
                               {"present", pin != "1300"},
                               {"simulated", element.is_simulator()},
                               {"vpfr", config.secureElement == SecureElementMode::vpfrcard}};
  const Card* card = element.as_card();
  // An element that is no card has no serial to show and gives an empty string.
  std::string serial = card ? card->mrc() : std::string();
  std::optional<std::string> uid;
  // A failed reading leaves uid empty instead of failing the whole snapshot.
  if (auto known = element.uid()) uid = std::move(*known);

  std::uint64_t invoices = 0;
  // If the journal cannot be counted the page shows 0 invoices rather than an error.
  if (auto count = locked->journal.count()) invoices = *count;
  const AuditCounts audit = audit_counts(state.data_dir() / kAuditFolder);

  nlohmann::json value{
      {"about",
       {{"address", kMakerAddress},
        {"email", kMakerEmail},
        {"manufacturer", kManufacturer},
        {"product", kProductName},
        {"version", kProgramVersion},
        {"website", kMakerWebsite}}},
      {"audit",
       {{"lastAuditStart", audit.lastAuditStart},
        {"rejected", audit.rejected},
        {"sent", audit.sent},
        {"waiting", audit.waiting}}},
      {"config", config_value(config)},
      {"element", std::move(element_value)},
      {"invoices", invoices},
      {"readers", reader_names()},
      {"restart", state.restart_requested()},
      {"serial", std::move(serial)},
      {"texts", texts_value(config.language, uid)},
      {"update", locked->update_status},
      {"updateReady", true},
      {"version", kProgramVersion},
  };
  return json_response(200, value);
}

// The path must come without its query and is matched exactly. The language is used for the 404
// and the local audit; the other handlers that need one read it from the state.
ApiReply handle_settings_request(ServiceState& state, const SettingsActions& actions, const ApiRequest& request,
                                 std::string_view path, Language language) {
  const std::string& method = request.method;
  if (method == "GET") {
    if (path == "/") return page_reply();
    if (path == "/ui/state") return ui_state_response(state);
    if (path == "/ui/errors") return errors_reply();
  } else if (method == "POST") {
    if (path == "/ui/config") return save_settings(state, actions, request);
    if (path == "/ui/update") return check_update(state, actions);
    if (path == "/ui/local-audit") return local_audit(state, actions, request, language);
  }
  // Reached for unknown paths and for known paths with the wrong method alike, so a POST to "/"
  // gets 404, not 405.
  return error_response(404, language, ApiError("api.unknown"));
}

}  // namespace vesk
