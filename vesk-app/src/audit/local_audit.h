// The local audit: one pass that writes the card's audit to a folder the
// shop chose (usually a removable drive) for the Tax Administration, and
// executes the TaxCore commands the drive brought back for this card.
//
//   F/{uid}.commands        read when present: TaxCore commands
//   F/{uid}.results         written when the commands file was there
//   F/{uid}/                copies of every package of audit/ and audit/sent,
//                           {uid}.arp (the audit request) and errors.log
//
//   auto summary = run_local_audit(state, "/media/usb");
//   // "2 commands executed; 5 audit packages and AAAA0000.arp copied to /media/usb/AAAA0000"
//
// The first failure ends the pass; what was done before it stays done (the
// results file, the copies). The audit state changes only after the request
// file was written. Packages are copied, never moved: TaxCore still gets
// them over the network later.
//
// Thread-safety: runs on the caller's thread (the server thread) and takes
// the state mutex only for the mode check, the uid and each card step.
// Nothing orders it against the service thread's cycles on the same audit
// folder; the later write of state.json wins.
#ifndef VESK_AUDIT_LOCAL_AUDIT_H_
#define VESK_AUDIT_LOCAL_AUDIT_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_state.h"
#include "card/card_ops.h"
#include "lpfr/service_state.h"

namespace vesk {

// The card steps and the clock of a pass; tests replace them.
struct LocalAuditSteps {
  // The card's uid under the state mutex. Errors: "the card is gone", "the
  // card does not answer ({code})".
  std::function<std::expected<std::string, std::string>(ServiceState&)> uid;
  std::function<std::expected<void, std::string>(ServiceState&, const std::filesystem::path& audit_folder)> seal;
  std::function<std::optional<std::expected<AmountStatus, std::string>>(ServiceState&)> amount_status;
  std::function<std::expected<AuditRequest, std::string>(ServiceState&, std::uint64_t sum, std::uint64_t limit)>
      start_audit;
  std::function<std::int64_t()> now;  // Unix seconds
};

// card_uid, seal_unsealed, read_amount_status, start_audit and the clock.
LocalAuditSteps default_local_audit_steps();

// One pass to `folder` as the user typed it: the summary text, or the text
// of the failure that ended it.
//
// Errors: "local audit is only for the smart card in this computer", "{F} is
// not a folder", the uid step's texts, "the card's uid is not a plain file
// name", the I/O error's text of the commands file, a copy, the folder
// creation and the writes of the results, the request and the state, the
// JSON reader's text for the commands file, and the texts of sealing,
// Amount Status and Start Audit.
//
// A failure to write errors.log does not end the pass (the audit is already
// recorded by then); it is logged and named in the summary.
[[nodiscard]] std::expected<std::string, std::string> run_local_audit(ServiceState& state,
                                                                      const std::filesystem::path& folder);
[[nodiscard]] std::expected<std::string, std::string> run_local_audit(ServiceState& state,
                                                                      const std::filesystem::path& folder,
                                                                      const LocalAuditSteps& steps);

// Whether a card's uid may name files and a folder: 1 to 64 ASCII letters,
// digits, '-' or '_'. Anything else ("..", "a/b", a NUL) could point the
// pass's writes elsewhere.
[[nodiscard]] bool is_plain_uid(std::string_view uid);

// The list as a pretty JSON array (two-space indent), creating or replacing
// the file. The error is the I/O error's text. Creates no folders.
[[nodiscard]] std::expected<void, std::string> write_command_results(const std::filesystem::path& path,
                                                                     const std::vector<nlohmann::json>& results);

// The value as pretty JSON (two-space indent), creating or replacing the
// file. The error is the I/O error's text. Creates no folders.
[[nodiscard]] std::expected<void, std::string> write_audit_request(const std::filesystem::path& path,
                                                                   const nlohmann::json& request);

}  // namespace vesk

#endif  // VESK_AUDIT_LOCAL_AUDIT_H_
