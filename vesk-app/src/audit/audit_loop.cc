#include "audit/audit_loop.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "audit/audit_folders.h"
#include "audit/audit_wake.h"
#include "audit/clock_check.h"
#include "audit/seal_unsealed.h"
#include "audit/taxcore_commands.h"
#include "base/error_log.h"
#include "lib/json_write.h"
#include "lib/unicode.h"
#include "platform/files/file_io.h"
#include "platform/time/local_time.h"

namespace vesk {
namespace {

// Confirming a command list: execute, then acknowledge every result in order.
void confirm_commands(ServiceState& state, const std::filesystem::path& audit_folder,
                      const std::vector<nlohmann::json>& commands, const TaxCoreTransport& transport,
                      const TaxCoreClient& client) {
  // The range is evaluated once, so execute_commands is called before the first acknowledgement
  // goes out. r.success travels with the acknowledgement, so an unsuccessful result is reported
  // rather than skipped.
  for (const CommandResult& r : execute_commands(state, audit_folder, commands))
    ack_command(transport, client, r.commandId, r.success);
}

std::string answered(std::string_view what, std::uint16_t status, std::string_view body) {
  return std::string(what) + " answered " + std::to_string(status) + ": " + cut_reply_body(body, kReplyCut);
}

// Reads digits [min, max] long; false on none.
bool read_digits(std::string_view& text, std::size_t min, std::size_t max, int& out) {
  // Stops at max even when more digits follow: with max 2, "123" gives 12 and leaves "3" for the
  // next read_char to refuse. The callers' limit of 9 digits also keeps value within an int. On
  // failure text and out are unchanged.
  std::size_t n = 0;
  int value = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  if (n < min) return false;
  text.remove_prefix(n);
  out = value;
  return true;
}

bool read_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Has three outcomes: an error, an empty optional when the secure element is no card, or the
// credentials. The lock ends with this function, so the requests made later in the pass do not run
// under it.
std::expected<std::optional<SessionCredentials>, std::string> card_credentials(ServiceState& state) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::optional<SessionCredentials>();
  return session_credentials(*card);
}

std::expected<void, std::string> fetch_token(AuditLoopState& loop, const SessionCredentials& credentials,
                                             const AuditLinkDeps& deps) {
  std::int64_t now = deps.now();
  // A token with at least kTokenMargin seconds left is reused; one nearer its expiry is renewed
  // now, so that it does not run out in the middle of a pass. loop.token is replaced after the new
  // reply has been parsed, so an error leaves the old one in place.
  if (loop.token && loop.token->expiresAt - now >= kTokenMargin) return {};
  auto reply = deps.token_request(credentials);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto token = token_from_reply(*reply, deps.now);
  if (!token) return std::unexpected(std::move(token.error()));
  log_error("audit: TaxCore token until " + utc_time_text(token->expiresAt));
  loop.token = std::move(*token);
  return {};
}

// Submits the waiting packages in package-number order and files each by TaxCore's
// answer. True when every package went through, false when TaxCore asked to
// wait.
std::expected<bool, std::string> submit_packages(ServiceState& state, const std::filesystem::path& audit_folder,
                                                 const AuditLinkDeps& deps, const TaxCoreClient& client) {
  // A sealing whose deletions did not reach the disk (its flush failed) may
  // bring records back after a power cut, to be sealed and sent again: no
  // package goes before they are on the disk. Cheap when they already are.
  const std::filesystem::path unsealed = audit_folder / kUnsealedFolder;
  if (auto synced = sync_directory(unsealed); !synced && synced.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(unsealed.string() + ": " + synced.error().message());
  }
  for (const auto& package : list_audit_packages(audit_folder)) {
    auto text = read_file(package);
    if (!text) return std::unexpected(text.error().message());
    if (!lpfr::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto reply = deps.transport(client, "POST", "/api/v3/sdc/audit", *text);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != 200) return std::unexpected(answered("Submit Audit Package", reply->status, reply->body));
    auto parsed = read_package_reply(reply->body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    confirm_commands(state, audit_folder, parsed->commands, deps.transport, client);
    if (parsed->status == 4) {
      if (auto error = move_into_folder(package, audit_folder / kSentFolder, package.filename()))
        return std::unexpected(std::move(*error));
      continue;
    }
    if (parsed->status == 1) return false;
    if (auto error = move_into_folder(package, audit_folder / kRejectedFolder,
                                      rejected_package_name(package, parsed->status)))
      return std::unexpected(std::move(*error));
    log_error("audit: TaxCore refused " + package_stem(package) + " with status " + std::to_string(parsed->status));
  }
  return true;
}

std::expected<void, std::string> start_audit_if_due(ServiceState& state, const std::filesystem::path& audit_folder,
                                                    const AuditLinkDeps& deps, const TaxCoreClient& client,
                                                    std::int64_t now) {
  const auto state_file = audit_folder / kAuditStateFile;
  // Without a readable state file the decision rests on a default Saved.
  Saved saved = read_audit_state(state_file).value_or(Saved{});
  auto amounts = read_amount_status(state);
  // The result has two levels: the outer one is empty when the card is gone, the inner one holds
  // either the amounts or an error.
  if (!amounts) return card_gone_error();
  if (!*amounts) return std::unexpected(std::move(amounts->error()));
  const std::uint64_t sum = (*amounts)->sum;
  const std::uint64_t limit = (*amounts)->limit;
  // Not being due counts as success, so nothing is logged.
  if (!audit_start_allowed(saved, sum, limit, now)) return {};
  auto request = start_audit(state, sum, limit);
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = deps.transport(client, "POST", "/api/v3/sdc/audit-proof",
                              lpfr::write_json(audit_request_to_value(*request)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200)
    return std::unexpected(answered("Submit Audit Request Payload", reply->status, reply->body));
  log_error("audit: audit started (unaudited " + std::to_string(sum) + " of " + std::to_string(limit) + ")");
  // Written after the 200, so a refused or failed request leaves the earlier start time in place
  // and the next pass may try again. With A-B-3 and A-B-10 in the sent folder, the number stored
  // is 10.
  return write_audit_state(state_file, Saved{now, last_package_number(audit_folder / kSentFolder), true});
}

}  // namespace

AuditLinkDeps default_audit_link_deps() {
  AuditLinkDeps deps;
  // This request is made with the card's uid and PIN; the later ones carry the token it yields,
  // through TaxCoreClient.
  deps.token_request = [](const SessionCredentials& c) {
    return https_request_with_card_certificate(c.apiUrl, c.uid, c.pin, "GET", "/api/v3/sdc/token",
                                               {{"Accept", "application/json"}}, "");
  };
  deps.now = [] { return unix_seconds_now(); };
  deps.clock_check = [](ServiceState& state) { check_clock(state); };
  return deps;
}

// Asked anew before each pass, so a changed mode takes effect at the next wake without a restart.
bool is_card_mode(ServiceState& state) {
  auto locked = state.lock();
  return locked->config.secureElement == SecureElementMode::card;
}

// Reads "year-month-day hour:minute:second" with optional "Z" at the end, as UTC. "1970-01-02
// 00:01:05Z" gives 86400 + 60 + 5 = 86465. A "T" in place of the space gives none.
std::optional<std::int64_t> parse_token_expiry(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 1, 9, year) || !read_char(text, '-') || !read_digits(text, 1, 2, month) ||
      !read_char(text, '-') || !read_digits(text, 1, 2, day) || !read_char(text, ' ') ||
      !read_digits(text, 1, 2, hour) || !read_char(text, ':') || !read_digits(text, 1, 2, minute) ||
      !read_char(text, ':') || !read_digits(text, 1, 2, second) || !text.empty())
    return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() must come before sys_days, which would turn February 30 into a day in March. Second
  // 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto days = sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string utc_time_text(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its int field; the raw seconds are shown then.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds) + " UTC";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::expected<TaxCoreToken, std::string> token_from_reply(const RawHttpResponse& reply,
                                                          const std::function<std::int64_t()>& now) {
  // Repaired first because the JSON parser rejects invalid UTF-8 and the body may end up in an
  // error text.
  std::string body = lpfr::to_valid_utf8(reply.body);
  if (reply.status != 200) {
    return std::unexpected("the token request answered " + std::to_string(reply.status) + ": " +
                           cut_reply_body(body, kTokenReplyCut));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("the token answer has no token"));
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return std::unexpected(std::string("the token answer has no token"));
  std::optional<std::int64_t> expires;
  if (auto it = value.find("expiresAt"); it != value.end() && it->is_string())
    expires = parse_token_expiry(it->get_ref<const std::string&>());
  // A missing or unreadable expiry does not fail the token: it is given kTokenDefaultLifetime from
  // now.
  return TaxCoreToken{token->get<std::string>(), expires ? *expires : now() + kTokenDefaultLifetime};
}

// Just malformed JSON is an error. A missing field or one of the wrong type leaves the default in
// PackageReply, so callers must be ready for a reply that carries no status.
std::expected<PackageReply, std::string> read_package_reply(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  PackageReply reply;
  if (!value.is_object()) return reply;
  if (auto status = value.find("status"); status != value.end()) {
    // Tested first because is_number_integer is also true for unsigned values. A number above the
    // signed 64-bit range is ignored instead of wrapping to a negative status.
    if (status->is_number_unsigned()) {
      auto u = status->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        reply.status = static_cast<std::int64_t>(u);
    } else if (status->is_number_integer()) {
      reply.status = status->get<std::int64_t>();
    }
  }
  if (auto commands = value.find("commands"); commands != value.end() && commands->is_array())
    reply.commands.assign(commands->begin(), commands->end());
  return reply;
}

std::string package_stem(const std::filesystem::path& package) {
  std::string stem = package.stem().string();
  // The fallback keeps log lines and the names built from the stem valid UTF-8.
  if (stem.empty() || !lpfr::is_valid_utf8(stem)) return "package";
  return stem;
}

// "A-B-7.json" with status 3 becomes "A-B-7.status-3.json". package_number would read 3 from that
// name, not 7, so the result is not fit for ordering by invoice.
std::string rejected_package_name(const std::filesystem::path& package, std::int64_t status) {
  return package_stem(package) + ".status-" + std::to_string(status) + ".json";
}

// With nothing unaudited there is no start. Otherwise the interval for this sum and limit must
// have passed and, while a proof is awaited, more than kProofWait as well: at exactly kProofWait
// the start is still held back, one second later it is not. A proof that does not arrive therefore
// delays the next audit but cannot block it for good.
bool audit_start_allowed(const Saved& saved, std::uint64_t sum, std::uint64_t limit, std::int64_t now) {
  if (sum == 0) return false;
  const std::int64_t since = now - saved.lastAuditStart;
  if (since < audit_start_interval(sum, limit)) return false;
  return !(saved.waitingForProof && since <= kProofWait);
}

std::expected<void, std::string> run_audit_cycle(ServiceState& state, AuditLoopState& loop,
                                                 const AuditLinkDeps& deps) {
  const std::filesystem::path audit_folder = state.data_dir() / kAuditFolder;
  // Placed before the card lookup, so the clock is checked without a card too.
  if (clock_check_due(deps.now())) deps.clock_check(state);

  auto credentials = card_credentials(state);
  if (!credentials || !*credentials) return {};  // no card or no PIN yet: silently
  const SessionCredentials& card = **credentials;
  // A token and finished initial commands belong to one card. Zero as the last status time makes
  // the status due at once for the new one.
  if (card.uid != loop.cardUid) loop = AuditLoopState{card.uid, std::nullopt, 0, false};

  // A sealing error does not end the pass: packages sealed earlier can still be sent, and what
  // stays unsealed holds back the audit start below.
  if (auto sealed = seal_unsealed(state, audit_folder); !sealed) log_error("audit: " + sealed.error());

  if (auto token = fetch_token(loop, card, deps); !token) return token;
  const TaxCoreClient client{trim_base_url(card.apiUrl), loop.token->token};

  if (!loop.initialCommandsDone) {
    auto reply = deps.transport(client, "GET", "/api/v3/sdc/commands", std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != 200)
      return std::unexpected(answered("Get Initialization Commands", reply->status, reply->body));
    confirm_commands(state, audit_folder, parse_commands(reply->body), deps.transport, client);
    // Set after the commands are confirmed, so a failed request is repeated on the next pass.
    loop.initialCommandsDone = true;
  }

  auto all_sent = submit_packages(state, audit_folder, deps, client);
  if (!all_sent) return std::unexpected(std::move(all_sent.error()));

  // Read again here because submitting the packages may have taken long.
  const std::int64_t now = deps.now();
  if (now - loop.lastStatusAt >= kStatusInterval) {
    auto reply = deps.transport(client, "PUT", "/api/v3/sdc/status", "true");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == 200) {
      // Moves on just for a 200; after another status the notification is tried again on the next
      // pass, and this one carries on.
      loop.lastStatusAt = now;
      confirm_commands(state, audit_folder, parse_commands(reply->body), deps.transport, client);
    } else {
      log_error("audit: Notify Online Status answered " + std::to_string(reply->status));
    }
  }
  if (!*all_sent) return {};
  // Receipts not yet sealed have not been sent, so the audit waits until their folder is empty.
  if (!list_json_files(audit_folder / kUnsealedFolder).empty()) return {};
  return start_audit_if_due(state, audit_folder, deps, client, now);
}

// Does not return. The shared pointer keeps the state alive for as long as the loop runs, and loop
// carries the token from pass to pass.
void audit_loop(std::shared_ptr<ServiceState> state) {
  const AuditLinkDeps deps = default_audit_link_deps();
  AuditLoopState loop;
  for (;;) {
    if (is_card_mode(*state)) {
      // An error ends the pass, not the loop; the next wake tries again.
      if (auto cycle = run_audit_cycle(*state, loop, deps); !cycle) log_error("audit: " + cycle.error());
    }
    // Reached in other modes too, so the loop does not spin while no card is configured.
    wait_audit_wake(std::chrono::seconds(kAuditWakeSeconds), kAuditWakeMerge);
  }
}

void run_audit_thread(std::shared_ptr<ServiceState> state) { audit_loop(std::move(state)); }

}  // namespace vesk
