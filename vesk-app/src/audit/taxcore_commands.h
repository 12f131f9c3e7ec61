// TaxCore's commands: reading them from a reply, keeping those meant for a
// card, executing them, confirming each to TaxCore, and the results file of
// a local audit.
//
//   auto commands = parse_commands(reply.body);
//   for (const CommandResult& r : execute_commands(state, audit_folder, commands))
//     ack_command(transport, client, r.commandId, r.success);
//
// Commands are kept as the JSON values TaxCore sent. Thread-safety:
// execute_commands takes the state mutex per command (around the card step
// of types 5 and 8; around the environment lookup, update, file write and
// cache update of types 0, 1, 2 and 7); ack_command holds no lock.
#ifndef VESK_AUDIT_TAXCORE_COMMANDS_H_
#define VESK_AUDIT_TAXCORE_COMMANDS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/taxcore_client.h"
#include "card/environment.h"
#include "lpfr/service_state.h"

namespace vesk {

enum class CommandType : std::int64_t {
  TaxRates = 0,
  TimeServer = 1,
  VerificationBase = 2,
  AuditProof = 5,
  Configuration = 7,
  CardDirective = 8,
};

struct CommandResult {
  std::string commandId;
  bool success = false;
  bool operator==(const CommandResult&) const = default;
};

// The elements of a JSON array body in order; anything else is empty.
std::vector<nlohmann::json> parse_commands(std::string_view body);

// Drops the objects whose "uid" is a string other than `uid`.
std::vector<nlohmann::json> keep_commands_for_uid(std::vector<nlohmann::json> commands, std::string_view uid);

// "type" as a signed 64-bit integer; -1 when absent, not an integer or out
// of range.
std::int64_t command_type(const nlohmann::json& command);

// "payload" when it is a string, else "".
std::string command_payload(const nlohmann::json& command);

// White_Space, then '"', removed at both ends.
std::string trimmed_payload(std::string_view payload);

// The environment change of commands 0, 1, 2 and 7 applied to `env`; false
// (env unchanged) when the payload is not what the type needs or the type
// is another one. `payload` is as it came; types 1 and 2 trim it.
[[nodiscard]] bool apply_environment_command(Environment& env, std::int64_t type, std::string_view payload);

// Runs every element with a string commandId, in order, logging
// "audit: command {id} (type {t}) done: {true|false}" for each; one result
// per such element.
[[nodiscard]] std::vector<CommandResult> execute_commands(ServiceState& state,
                                                          const std::filesystem::path& audit_folder,
                                                          const std::vector<nlohmann::json>& commands);

// "/api/v3/sdc/commands/{id}" with the id as one path segment: characters
// other than A-Z a-z 0-9 - . _ ~ percent-encoded (a GUID passes unchanged).
std::string command_ack_path(std::string_view commandId);

// Notify Command Processed: PUT /api/v3/sdc/commands/{id} with "true" or
// "false". Failures are logged, never retried.
void ack_command(const TaxCoreTransport& transport, const TaxCoreClient& client, std::string_view commandId,
                 bool success);

// The results file of a local audit: [{"commandId", "dateAndTime", "success"}].
nlohmann::json command_results_to_value(const std::vector<CommandResult>& results, std::string_view dateAndTime);

}  // namespace vesk

#endif  // VESK_AUDIT_TAXCORE_COMMANDS_H_
