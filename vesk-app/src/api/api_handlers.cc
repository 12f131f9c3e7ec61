#include "api/api_handlers.h"

#include <optional>

#include "api/responses.h"
#include "audit/audit_state.h"
#include "base/product.h"
#include "card/card.h"
#include "card/card_ops.h"
#include "card/environment.h"
#include "lib/base64.h"
#include "lib/invoice_result_json.h"
#include "lib/unicode.h"
#include "lpfr/device_key.h"
#include "lpfr/journal.h"
#include "lpfr/sign_invoice.h"
#include "platform/time/local_time.h"
#include "tax/tax_rates.h"

namespace vesk {
namespace {

// Both prefixes end in a slash, so whatever follows is the id, further slashes included.
constexpr std::string_view kInvoicesPrefix = "/api/v3/invoices/";
constexpr std::string_view kFencesPrefix = "/api/v3/lumivane/fences/";
constexpr std::string_view kReceiptLanguage = "sr-Cyrl-RS";

ApiReply empty_reply(std::uint16_t status) { return ApiReply{status, {}, {}}; }

ApiReply storage_error(Language lang, std::string text) {
  return error_response(500, lang, ApiError("api.storage", std::move(text)));
}

// The name must be given in lower case, as the map's keys are lower-cased. The result points into
// the request and is null when the header is absent.
const std::string* header(const ApiRequest& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? nullptr : &it->second;
}

ApiReply status_reply(LockedState& locked) {
  SecureElement& element = *locked.element;
  std::vector<lpfr::TaxRateGroup> groups;
  // Failed reads do not fail the status reply. Missing rates leave the list empty and
  // currentTaxRates null, and the other fields likewise fall back to a default, an empty text or
  // null.
  if (auto rates = element.tax_rates()) groups = std::move(*rates);
  // One reading of the clock serves both the choice of the current group and sdcDateTime, so the
  // two agree. `current` points into `groups`, which must not change until the body is built.
  const std::string now = format_rfc3339_local(unix_seconds_now());
  const lpfr::TaxRateGroup* current = lpfr::select_tax_rate_group(groups, now);
  auto pin = element.pin_state();
  Card* card = element.as_card();
  std::string tax_core_api;
  bool audit_required = false;
  if (card) {
    if (auto config = environment_configuration(*card)) {
      // Types are checked before use because get<std::string>() throws on a value that is not a
      // string; a configuration of another shape just leaves the address empty.
      if (auto e = config->find("endpoints"); e != config->end() && e->is_object()) {
        if (auto t = e->find("taxCoreApi"); t != e->end() && t->is_string()) tax_core_api = t->get<std::string>();
      }
    }
    if (auto amounts = card_amount_status(*card)) audit_required = audit_is_due(amounts->sum, amounts->limit);
  }
  auto last = locked.journal.last_invoice_number();
  std::string version = element.version();
  std::string mrc = card ? card->mrc() : "";
  auto uid = element.uid();

  nlohmann::json body = nlohmann::json::object();
  body["allTaxRates"] = lpfr::tax_rate_groups_to_value(groups);
  body["auditRequired"] = audit_required;
  body["currentTaxRates"] = current ? lpfr::tax_rate_group_to_value(*current) : nlohmann::json(nullptr);
  body["deviceSerialNumber"] = mrc;
  // Without a PIN state this reports "0100", and isPinRequired below is false.
  body["gsc"] = nlohmann::json::array({pin ? *pin : std::string("0100")});
  body["hardwareVersion"] = "";
  body["isPinRequired"] = pin && *pin == "1500";
  body["lastInvoiceNumber"] = last ? nlohmann::json(*last) : nlohmann::json(nullptr);
  body["make"] = "Sandrel";
  body["model"] = kProductName;
  body["mssc"] = nlohmann::json::array();
  body["protocolVersion"] = "1.0.0.0";
  body["sdcDateTime"] = now;
  body["secureElementVersion"] = version;
  body["softwareVersion"] = kProgramVersion;
  body["supportedLanguages"] = nlohmann::json::array({kReceiptLanguage});
  body["taxCoreApi"] = tax_core_api;
  body["uid"] = uid ? nlohmann::json(*uid) : nlohmann::json(nullptr);
  return json_response(200, body);
}

// The four ASCII digits of a PIN body, or none.
std::optional<std::string> pin_digits(const std::string& body) {
  // Kept in a named string because `s` views into it. White space is trimmed only outside the
  // quotes: a quoted 1234 passes, but a space inside the quotes makes five bytes and is refused.
  std::string text = lpfr::to_valid_utf8(body);
  std::string_view s = lpfr::trim_white_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.size() != 4) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(s);
}

ApiReply pin_reply(LockedState& locked, const ApiRequest& request) {
  auto digits = pin_digits(request.body);
  // A malformed PIN is answered with "2806" and never reaches the element. The HTTP status is 200
  // whatever the outcome, so the client has to read the code in the body.
  TaxCoreCode code = digits ? locked.element->verify_pin(*digits) : TaxCoreCode("2806");
  return json_response(200, nlohmann::json(code));
}

// Splits at both ',' and ';', so a weight such as "q=0.8" becomes a piece of its own that matches
// nothing, and weights play no part in the answer.
bool accepts_receipt_language(const std::string& value) {
  if (value.find('*') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(";,", start);
    if (end == std::string::npos) end = value.size();
    std::string_view piece = lpfr::trim_white_space(std::string_view(value).substr(start, end - start));
    if (lpfr::equals_ascii_ci(piece, kReceiptLanguage)) return true;
    // After the last piece this is size + 1, which ends the loop: for "en", end is 2 and start
    // becomes 3. A start equal to the size still gives one empty piece.
    start = end + 1;
  }
  return false;
}

ApiReply invoice_reply(LockedState& locked, const SigningHooks& signing, const ApiRequest& request) {
  const Language lang = locked.config.language;
  if (const std::string* al = header(request, "accept-language"); al && !accepts_receipt_language(*al)) {
    return error_response(406, lang, ApiError("api.language"));
  }
  auto parsed = lpfr::parse_invoice_request(request.body);
  if (!parsed) return validation_error_response(lang, std::move(parsed.error()));
  std::optional<std::string> request_id;
  if (const std::string* rid = header(request, "requestid")) {
    std::string trimmed(lpfr::trim_white_space(*rid));
    // An id the journal and the fence book cannot keep as it came (a legacy
    // code page's byte, a control character) is refused before anything is
    // written or signed, as the fences endpoint refuses a malformed id.
    if (!is_storable_request_id(trimmed)) return code_error_response(lang, "2806");
    if (lpfr::char_count(trimmed) > 32) return code_error_response(lang, "2801");
    if (!trimmed.empty()) request_id = std::move(trimmed);
  }
  auto signed_result = sign_invoice(*locked.element, locked.journal, locked.fences, request_id, *parsed, signing);
  ApiReply reply;
  if (signed_result) {
    reply = json_response(200, lpfr::invoice_result_into_value(std::move(*signed_result)));
  } else {
    SignError& e = signed_result.error();
    switch (e.kind) {
      case SignError::Kind::Fenced:
        reply = error_response(409, lang, ApiError("api.request_fenced"));
        break;
      case SignError::Kind::Invalid:
        reply = validation_error_response(lang, std::move(e.errors));
        break;
      case SignError::Kind::Code:
        reply = code_error_response(lang, e.code);
        break;
      case SignError::Kind::Storage:
        reply = storage_error(lang, std::move(e.text));
        break;
    }
  }
  if (request_id) reply.headers.emplace_back("RequestId", *request_id);
  return reply;
}

ApiReply invoice_lookup(LockedState& locked, std::string_view id) {
  auto found = locked.journal.find(id);
  // Two layers: the outer one fails when the journal cannot be read, the inner one is empty when
  // it holds no such invoice. The latter is answered with 200 and a JSON null, not 404.
  if (!found) return storage_error(locked.config.language, std::move(found.error()));
  if (!*found) return json_response(200, nullptr);
  return json_response(200, lpfr::invoice_result_to_value(**found));
}

// Narrower than the ids invoice_reply takes: ASCII letters, digits, '_' and '-', at most 32 bytes.
// With ':' excluded, an id cannot add a field to the colon-separated text that fence_reply signs.
bool valid_fence_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ApiReply fence_reply(LockedState& locked, const std::filesystem::path& data_dir, std::string_view id) {
  const Language lang = locked.config.language;
  if (!valid_fence_id(id)) return code_error_response(lang, "2806");
  // The journal is asked first, so an id that already has an invoice returns that invoice and is
  // not fenced.
  auto found = locked.journal.find(id);
  if (!found) return storage_error(lang, std::move(found.error()));
  if (*found) {
    return json_response(200, nlohmann::json{{"invoice", lpfr::invoice_result_to_value(**found)}, {"outcome", "SIGNED"}});
  }
  auto state = locked.fences.state(id);
  if (!state) return storage_error(lang, std::move(state.error()));
  // An open balance means the outcome for this id is not settled, so neither SIGNED nor FENCED can
  // be stated yet.
  if (state->balance > 0) return storage_error(lang, unsettled_request_error(id));
  // A repeated request adds no second mark but still gets an attestation. The mark is stored
  // before the signature is made, so if a later step fails the id stays fenced and a retry carries
  // on from here.
  if (!state->fenced) {
    if (auto ok = locked.fences.append(FenceMark::Fence, id); !ok) return storage_error(lang, ok.error());
  }
  auto key = load_or_create_device_key(data_dir);
  if (!key) return storage_error(lang, key.error().text);
  const std::string device = device_id(*key);
  // Whoever checks the attestation must rebuild this text byte for byte, including the device id
  // returned beside it.
  auto signature = key->sign("lumivane-vesk-fence:v1:" + device + ":" + std::string(id));
  if (!signature) return storage_error(lang, "key generation");
  return json_response(200, nlohmann::json{{"attestation", lpfr::base64_encode(std::span<const std::uint8_t>(*signature))},
                                           {"deviceId", device},
                                           {"outcome", "FENCED"}});
}

// Gives out the public half of the key that signs fences, as both handlers load it from the same
// data directory. The first call of either may create it.
ApiReply identity_reply(LockedState& locked, const std::filesystem::path& data_dir) {
  auto key = load_or_create_device_key(data_dir);
  if (!key) return storage_error(locked.config.language, key.error().text);
  return json_response(200, nlohmann::json{{"deviceId", device_id(*key)},
                                           {"publicKey", lpfr::base64_encode(std::span<const std::uint8_t>(key->public_key()))}});
}

ApiReply environment_parameters(LockedState& locked) {
  if (Card* card = locked.element->as_card()) {
    if (auto config = environment_configuration(*card)) return json_response(200, *config);
  }
  // Reached both without a card and when the card yields no configuration; the name is then empty
  // unless the element is a simulator.
  return json_response(200, nlohmann::json{{"environmentName", locked.element->is_simulator() ? "SIMULATOR" : ""},
                                           {"supportedLanguages", nlohmann::json::array({kReceiptLanguage})}});
}

}  // namespace

ApiReply handle_api_v3(LockedState& locked, const std::filesystem::path& data_dir, const SigningHooks& signing,
                       const ApiRequest& request, const std::string& path) {
  const std::string& method = request.method;
  // Answered before the path is looked at, so OPTIONS gets 204 for unknown paths too.
  if (method == "OPTIONS") return empty_reply(204);
  if (method == "GET") {
    if (path == "/api/v3/status") return status_reply(locked);
    if (path == "/api/v3/attention") return empty_reply(200);
    if (path == "/api/v3/lumivane/identity") return identity_reply(locked, data_dir);
    if (path == "/api/v3/environment-parameters") return environment_parameters(locked);
    if (path.starts_with(kInvoicesPrefix)) {
      // The id is a view into `path`, which has to outlive the call. A path ending right after the
      // prefix looks up an empty id.
      return invoice_lookup(locked, std::string_view(path).substr(kInvoicesPrefix.size()));
    }
  } else if (method == "POST") {
    if (path == "/api/v3/pin") return pin_reply(locked, request);
    if (path == "/api/v3/invoices") return invoice_reply(locked, signing, request);
    if (path.starts_with(kFencesPrefix)) {
      return fence_reply(locked, data_dir, std::string_view(path).substr(kFencesPrefix.size()));
    }
  }
  // A known path with the wrong method ends here too, as 404.
  return error_response(404, locked.config.language, ApiError("api.unknown"));
}

}  // namespace vesk
