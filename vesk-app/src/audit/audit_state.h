// The audit state in audit/state.json, the audit request that Start Audit
// gives, and the card steps of starting an audit.
//
//   Saved saved = read_audit_state(audit / "state.json").value_or(Saved{});
//   auto request = start_audit(state, amounts.sum, amounts.limit);
//   if (request) send(lpfr::write_json(audit_request_to_value(*request)));
//   write_audit_state(audit / "state.json", {now, last_package_number(audit / "sent"), true});
//
// state.json has no lock of its own: the service thread and a local audit
// may both write it, and the last write wins.
#ifndef VESK_AUDIT_AUDIT_STATE_H_
#define VESK_AUDIT_AUDIT_STATE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card_ops.h"
#include "lpfr/service_state.h"

namespace vesk {

// A failed read counts as the default: no audit started, nothing pending.
struct Saved {
  std::int64_t lastAuditStart = 0;           // Unix seconds of the last start
  std::optional<std::uint64_t> auditedUpTo;  // highest package number it covers
  bool waitingForProof = false;
  bool operator==(const Saved&) const = default;
};

// The state from its JSON text: an object (any key order, unknown keys
// ignored, missing keys take their defaults) or an array of the three values
// in order (missing trailing values take their defaults). Errors are the JSON
// reader's texts, the record being "struct Saved".
[[nodiscard]] std::expected<Saved, std::string> parse_audit_state(std::string_view text);

// The pretty text: three members in declared order, two-space indent, no
// final line feed.
[[nodiscard]] std::string audit_state_text(const Saved& saved);

// The I/O error's text when the file cannot be read, else the reader's.
[[nodiscard]] std::expected<Saved, std::string> read_audit_state(const std::filesystem::path& path);

// Creates or truncates the file in place. The folder must exist.
[[nodiscard]] std::expected<void, std::string> write_audit_state(const std::filesystem::path& path,
                                                                 const Saved& saved);

// What Start Audit gave, with the Amount Status read just before it.
struct AuditRequest {
  std::vector<std::uint8_t> payload;  // the card's 260 bytes, untouched
  std::uint64_t sum = 0;
  std::uint64_t limit = 0;
};

// {"auditRequestPayload": base64, "limit", "sum"}: the body of Submit Audit
// Request Payload (compact) and the local audit's ".arp" file (pretty).
[[nodiscard]] nlohmann::json audit_request_to_value(const AuditRequest& request);

// The Start Audit command: 88 21 04 00 00 00 00.
inline constexpr std::uint8_t kStartAuditCommand[] = {0x88, 0x21, 0x04, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::size_t kAuditRequestSize = 260;

// Start Audit in the card-operation frame, under the state mutex, with the
// PIN restored once on 6301. Errors: "the card is gone", the session's code,
// or "Start Audit answered {SW:04X} with {n} bytes" (the session stays open).
[[nodiscard]] std::expected<AuditRequest, std::string> start_audit(ServiceState& state, std::uint64_t sum,
                                                                   std::uint64_t limit);

// The card's Amount Status under the state mutex; none when the element is
// not a card.
[[nodiscard]] std::optional<std::expected<AmountStatus, std::string>> read_amount_status(ServiceState& state);

// The failure of every audit step whose element is not a card.
[[nodiscard]] std::unexpected<std::string> card_gone_error();

// Success without an error, else its display text.
[[nodiscard]] std::expected<void, std::string> io_result_to_text(const std::optional<std::error_code>& error);

// An audit is due when the limit is not 0 and the sum reaches 2^62 or
// three quarters of the limit (4 * sum >= 3 * limit, a 3 * limit beyond 64
// bits counting as larger).
[[nodiscard]] bool audit_is_due(std::uint64_t sum, std::uint64_t limit);

// Seconds between audit starts: 600 while an audit is due, else 1,800.
[[nodiscard]] std::int64_t audit_start_interval(std::uint64_t sum, std::uint64_t limit);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_STATE_H_
