// The card steps of TaxCore's commands AuditProof (End Audit) and
// CardDirective, and what a proof that the card took does to the audit
// folder: the packages it covers leave audit/sent and the audit state stops
// waiting.
//
//   bool done = apply_audit_proof(state, data_dir / "audit", payload);
//
// The state mutex is held for the card step only; the deletions and
// state.json are written without it.
#ifndef VESK_AUDIT_AUDIT_PROOF_H_
#define VESK_AUDIT_AUDIT_PROOF_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lpfr/service_state.h"

namespace vesk {

inline constexpr std::size_t kAuditProofSize = 256;
inline constexpr std::size_t kCardDirectiveSize = 512;

// End Audit: 88 20 04 00 00 01 00 and the 256 proof bytes (263 bytes, no Le).
// REQUIRES: proof.size() == kAuditProofSize.
[[nodiscard]] std::vector<std::uint8_t> end_audit_command(std::span<const std::uint8_t> proof);

// The directive: 88 40 04 00 00 02 00, the 512 bytes, then 00 00 (521 bytes).
// REQUIRES: directive.size() == kCardDirectiveSize.
[[nodiscard]] std::vector<std::uint8_t> card_directive_command(std::span<const std::uint8_t> directive);

// Sends `command` to the card in the card-operation frame, under the state
// mutex, with the PIN restored once on 6301. The status word; none when the
// element is not a card, the session cannot be had or the transport failed
// (the session is then closed).
[[nodiscard]] std::optional<std::uint16_t> send_card_audit_command(ServiceState& state,
                                                                   std::span<const std::uint8_t> command);

// After End Audit answered 9000: deletes the packages of audit/sent whose
// number is at most the state's auditedUpTo (failed deletions ignored) and
// writes {lastAuditStart kept, null, false}; an unreadable state is replaced
// by {0, null, false} and nothing is deleted. A failed write is ignored.
void clear_audited_packages(const std::filesystem::path& audit_folder);

// AuditProof with the command's payload (trimmed base64 of 256 bytes):
// End Audit, then clear_audited_packages. False when the element is not a
// card, the payload is not 256 bytes of base64 (the card is not touched),
// the card cannot be reached, or End Audit answered other than 9000 (logged
// "card: End Audit answered {SW:04X}").
[[nodiscard]] bool apply_audit_proof(ServiceState& state, const std::filesystem::path& audit_folder,
                                     std::string_view payload);

// CardDirective with the command's payload (trimmed base64 of 512 bytes):
// true when the card answered 9000.
[[nodiscard]] bool apply_card_directive(ServiceState& state, std::string_view payload);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_PROOF_H_
