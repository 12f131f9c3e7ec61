/*
 * Turns the JSON text of a TaxCore reply into commands, runs them one by one and reports each
 * outcome. A command's id, type and payload are read leniently, then run_command sends the type
 * either to an update of the card's environment or to the audit proof and card directive steps,
 * which work on the service state. A failing command yields a false result and does not stop those
 * after it. The results then feed ack_command, which confirms one command per call, and
 * command_results_to_value, which builds the local audit's results.
 */
#include "audit/taxcore_commands.h"

#include <limits>
#include <utility>

#include "audit/audit_proof.h"
#include "base/error_log.h"
#include "card/card.h"
#include "lib/invoice_result_json.h"
#include "lib/json_read.h"
#include "lib/unicode.h"

namespace vesk {
namespace {

// Guards the lookup in execute_commands: operator[] on a const JSON object needs the key to exist.
bool has_string_id(const nlohmann::json& command) {
  if (!command.is_object()) return false;
  auto it = command.find("commandId");
  return it != command.end() && it->is_string();
}

// TaxCore's ids are GUIDs, which pass unchanged; anything else outside the
// unreserved characters is escaped so an id cannot reach another path.
std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. For
  // example, the two bytes D0 96 become "%D0%96".
  for (unsigned char c : id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." are dot segments even when unreserved.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// A group whose id is already present takes the old one's place, and a new id goes to the end.
// Groups 1, 3, 5 merged with 3, 9 give 1, 3, 5, 9. Since appended groups are searched as well, an
// id that occurs twice in one payload ends up once, with the later value.
void merge_tax_rates(std::vector<lpfr::TaxRateGroup>& into, std::vector<lpfr::TaxRateGroup> groups) {
  for (auto& group : groups) {
    bool replaced = false;
    for (auto& old : into) {
      if (old.groupId == group.groupId) {
        old = group;
        replaced = true;
        break;
      }
    }
    if (!replaced) into.push_back(std::move(group));
  }
}

// Fails only on text that is not JSON. Fields that are absent or not strings are skipped and leave
// the old value in place, and the rest of the payload is not stored.
bool apply_configuration(Environment& env, std::string_view payload) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // Valid JSON of another kind, such as "[1]", counts as success with nothing changed.
  if (!value.is_object()) return true;
  if (auto endpoints = value.find("endpoints"); endpoints != value.end() && endpoints->is_object()) {
    if (auto root = endpoints->find("root"); root != endpoints->end() && root->is_string())
      env.verificationBase = root->get<std::string>();
    if (auto vsdc = endpoints->find("vsdc"); vsdc != endpoints->end() && vsdc->is_string())
      env.vsdc = vsdc->get<std::string>();
  }
  if (auto ntp = value.find("ntpServer"); ntp != value.end() && ntp->is_string())
    env.ntpServer = ntp->get<std::string>();
  return true;
}

// Reads the card's environment, changes a copy and stores it, all under one lock, so that no other
// holder of the state can change it between the read and the write. A missing card, a missing
// environment or a bad payload returns false before anything is stored.
bool run_environment_command(ServiceState& state, std::int64_t type, std::string_view payload) {
  // The lock must live until the return, because card points into the locked state. The element is
  // dereferenced unchecked, so the state has to hold one even when there is no card.
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return false;
  auto env = get_environment(*card);
  if (!env) return false;
  Environment changed = std::move(*env);
  if (!apply_environment_command(changed, type, payload)) return false;
  // The cache takes the change even when taxcore.json cannot be written.
  return replace_environment(*card, std::move(changed));
}

// Environment types get the payload as it came, since tax rates must not have their quotes
// stripped. Types 5 and 8 get it trimmed and are called without the state lock held here. An
// unknown type, including the -1 of command_type, is a failed command and still gets a result.
bool run_command(ServiceState& state, const std::filesystem::path& audit_folder, std::int64_t type,
                 const std::string& payload) {
  switch (type) {
    case static_cast<std::int64_t>(CommandType::TaxRates):
    case static_cast<std::int64_t>(CommandType::TimeServer):
    case static_cast<std::int64_t>(CommandType::VerificationBase):
    case static_cast<std::int64_t>(CommandType::Configuration):
      return run_environment_command(state, type, payload);
    case static_cast<std::int64_t>(CommandType::AuditProof):
      return apply_audit_proof(state, audit_folder, trimmed_payload(payload));
    case static_cast<std::int64_t>(CommandType::CardDirective):
      return apply_card_directive(state, trimmed_payload(payload));
    default:
      return false;
  }
}

}  // namespace

std::vector<nlohmann::json> parse_commands(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!value.is_array()) return {};
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

std::vector<nlohmann::json> keep_commands_for_uid(std::vector<nlohmann::json> commands, std::string_view uid) {
  std::vector<nlohmann::json> kept;
  for (auto& command : commands) {
    if (command.is_object()) {
      auto it = command.find("uid");
      // The comparison is exact, so a uid that differs just in letter case is dropped.
      if (it != command.end() && it->is_string() && it->get_ref<const std::string&>() != uid) continue;
    }
    kept.push_back(std::move(command));
  }
  return kept;
}

std::int64_t command_type(const nlohmann::json& command) {
  if (!command.is_object()) return -1;
  auto it = command.find("type");
  if (it == command.end()) return -1;
  // The JSON library calls unsigned values integers too, and its parser stores non-negative
  // numbers as unsigned. This branch therefore takes the negative ones, and the next one checks
  // the upper limit before the cast: 9223372036854775808 is one too many and gives -1.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return -1;
}

std::string command_payload(const nlohmann::json& command) {
  if (!command.is_object()) return "";
  auto it = command.find("payload");
  if (it == command.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string trimmed_payload(std::string_view payload) {
  // White space goes first, then the quotes, so blanks inside the quotes survive. A payload that
  // is a single quote is emptied by the first loop, which is why the second tests for empty again.
  std::string_view text = lpfr::trim_white_space(payload);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

bool apply_environment_command(Environment& env, std::int64_t type, std::string_view payload) {
  switch (type) {
    case static_cast<std::int64_t>(CommandType::TaxRates): {
      lpfr::JsonTextReader reader(payload);
      auto groups = lpfr::deserialize_tax_rate_group(reader);
      // Both checks come before the merge, so text after the array, as in "[] x", rejects the
      // payload with env untouched.
      if (!groups || !reader.expect_end()) return false;
      merge_tax_rates(env.taxRates, std::move(*groups));
      return true;
    }
    case static_cast<std::int64_t>(CommandType::TimeServer):
      env.ntpServer = trimmed_payload(payload);
      return true;
    case static_cast<std::int64_t>(CommandType::VerificationBase):
      env.verificationBase = trimmed_payload(payload);
      return true;
    case static_cast<std::int64_t>(CommandType::Configuration): {
      // The change is made on a copy and moved back on success, which keeps the promise that a
      // failure leaves env as it was.
      Environment changed = env;
      if (!apply_configuration(changed, payload)) return false;
      env = std::move(changed);
      return true;
    }
    default:
      return false;
  }
}

std::vector<CommandResult> execute_commands(ServiceState& state, const std::filesystem::path& audit_folder,
                                            const std::vector<nlohmann::json>& commands) {
  std::vector<CommandResult> results;
  for (const auto& command : commands) {
    // An element without a string id is not run at all, as its outcome could not be confirmed to
    // TaxCore.
    if (!has_string_id(command)) continue;
    std::string id = command["commandId"].get<std::string>();
    std::int64_t type = command_type(command);
    bool success = run_command(state, audit_folder, type, command_payload(command));
    log_error("audit: command " + id + " (type " + std::to_string(type) + ") done: " + (success ? "true" : "false"));
    // The id is moved from here, so it must be logged before this step.
    results.push_back({std::move(id), success});
  }
  return results;
}

std::string command_ack_path(std::string_view commandId) {
  return "/api/v3/sdc/commands/" + path_segment(commandId);
}

void ack_command(const TaxCoreTransport& transport, const TaxCoreClient& client, std::string_view commandId,
                 bool success) {
  std::string path = command_ack_path(commandId);
  auto reply = transport(client, "PUT", path, success ? "true" : "false");
  if (!reply) {
    log_error("audit: Notify Command Processed failed: " + reply.error());
    return;
  }
  // A redirect status counts as a failure too: 299 passes and 300 is logged. The reply is cut to
  // keep a long error page out of the log.
  if (reply->status < 200 || reply->status > 299) {
    log_error("audit: Notify Command Processed for " + std::string(commandId) + " answered " +
              std::to_string(reply->status) + ": " + cut_reply_body(reply->body, kReplyCut));
  }
}

nlohmann::json command_results_to_value(const std::vector<CommandResult>& results, std::string_view dateAndTime) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : results) {
    out.push_back({{"commandId", r.commandId}, {"dateAndTime", std::string(dateAndTime)}, {"success", r.success}});
  }
  return out;
}

}  // namespace vesk
