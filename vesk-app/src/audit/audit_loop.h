// The service thread's link to TaxCore's SDC API: in every cycle, while the
// configured mode is card, the clock check, the card's credentials, sealing,
// the access token (over TLS with the card's certificate), TaxCore's
// initialization commands, the packages, the online status and the audit
// start. Between cycles it sleeps on the audit wake-up for up to 60 s; the
// wake-ups of a burst of receipts give one cycle.
//
//   std::thread([state] { run_audit_thread(state); }).detach();   // main
//
// Thread-safety: the loop's own state is a local of the service thread. The
// state mutex is taken only per card step, environment lookup or command,
// never during a time-server or TaxCore exchange.
#ifndef VESK_AUDIT_AUDIT_LOOP_H_
#define VESK_AUDIT_AUDIT_LOOP_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_state.h"
#include "audit/taxcore_client.h"
#include "card/card.h"
#include "lpfr/service_state.h"
#include "token/card_https.h"

namespace vesk {

// Never written to disk or logged.
struct TaxCoreToken {
  std::string token;
  std::int64_t expiresAt = 0;  // Unix seconds, UTC
};

struct AuditLoopState {
  std::string cardUid;
  std::optional<TaxCoreToken> token;
  std::int64_t lastStatusAt = 0;  // when Notify Online Status last answered 200
  bool initialCommandsDone = false;
};

inline constexpr std::int64_t kTokenMargin = 601;            // s left before a token is fetched again
inline constexpr std::int64_t kTokenDefaultLifetime = 3600;  // s, when expiresAt cannot be read
inline constexpr std::int64_t kStatusInterval = 300;         // s between online status reports
inline constexpr std::int64_t kProofWait = 3599;             // s without a new start while waiting for proof
inline constexpr std::int64_t kAuditWakeSeconds = 60;        // longest sleep between cycles
// Wake-ups within this of the first one give one cycle: receipts in quick
// succession cost the card one cycle's commands, not one per receipt.
inline constexpr std::chrono::milliseconds kAuditWakeMerge{500};

// What a cycle reaches outside the program; tests replace parts.
struct AuditLinkDeps {
  TaxCoreTransport transport = default_taxcore_transport();
  // GET /api/v3/sdc/token over TLS with the card's certificate.
  std::function<std::expected<RawHttpResponse, std::string>(const SessionCredentials&)> token_request;
  std::function<std::int64_t()> now;
  std::function<void(ServiceState&)> clock_check;
};

// The real ones: https_request_with_card_certificate, the system clock,
// check_clock.
AuditLinkDeps default_audit_link_deps();

// True exactly when the configured mode is card (takes the state mutex).
[[nodiscard]] bool is_card_mode(ServiceState& state);

// "YYYY-MM-DD HH:MM:SS" read as UTC after every trailing "Z" is removed;
// the whole text must match (no "T", fraction or offset).
std::optional<std::int64_t> parse_token_expiry(std::string_view text);

// The instant as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_time_text(std::int64_t unix_seconds);

// The token from the token request's reply. Errors: "the token request
// answered {status}: {first 200 characters}", the JSON reader's text, "the
// token answer has no token". `now` gives the time for an unreadable expiry.
[[nodiscard]] std::expected<TaxCoreToken, std::string> token_from_reply(const RawHttpResponse& reply,
                                                                        const std::function<std::int64_t()>& now);

// The reply of Submit Audit Package: "status" when a signed 64-bit integer,
// else -1; the elements of "commands" when an array. The error is the JSON
// reader's text.
struct PackageReply {
  std::int64_t status = -1;
  std::vector<nlohmann::json> commands;
};
[[nodiscard]] std::expected<PackageReply, std::string> read_package_reply(std::string_view body);

// The file stem, or "package" when it is not text.
std::string package_stem(const std::filesystem::path& package);

// "{stem}.status-{status}.json", with "package" for a stem that is not text.
std::string rejected_package_name(const std::filesystem::path& package, std::int64_t status);

// Whether an audit starts now: sum > 0, the interval since the last start
// has passed, and a pending proof has waited more than 3,599 s.
[[nodiscard]] bool audit_start_allowed(const Saved& saved, std::uint64_t sum, std::uint64_t limit, std::int64_t now);

// One cycle after the mode check (steps clock to audit start). The error is
// the cycle's text, logged by the caller as "audit: {}".
[[nodiscard]] std::expected<void, std::string> run_audit_cycle(ServiceState& state, AuditLoopState& loop,
                                                               const AuditLinkDeps& deps);

// Cycles for ever, waking on wake_audit (merged over kAuditWakeMerge) or
// after 60 s.
[[noreturn]] void audit_loop(std::shared_ptr<ServiceState> state);

// The service thread's body.
[[noreturn]] void run_audit_thread(std::shared_ptr<ServiceState> state);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_LOOP_H_
