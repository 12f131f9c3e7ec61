#include "audit/audit_state.h"

#include <limits>

#include "card/card.h"
#include "card/card_log.h"
#include "lib/base64.h"
#include "lib/json_record.h"
#include "lib/json_write.h"
#include "platform/files/file_io.h"

namespace vesk {
namespace {

std::string io_text(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

std::string invalid_u64(std::string_view number) {
  return "invalid value: integer `" + std::string(number) + "`, expected u64";
}

// auditedUpTo: null or an unsigned 64-bit integer.
lpfr::CustomField optional_u64(std::optional<std::uint64_t>* out) {
  // A number of the right type but the wrong sign is a value error, and a number of another type
  // is a type error: -1 gives "invalid value: integer `-1`, expected u64", while 1.0 gives
  // "invalid type".
  auto from_number = [out](const lpfr::JsonNumber& n) -> std::optional<std::string> {
    if (auto* u = std::get_if<std::uint64_t>(&n.v)) {
      *out = *u;
      return std::nullopt;
    }
    if (auto* i = std::get_if<std::int64_t>(&n.v)) return invalid_u64(std::to_string(*i));
    return lpfr::invalid_type(lpfr::describe_number(n), "u64");
  };
  // The first function reads from JSON text and the second takes a value that is already parsed.
  // Both must accept the same inputs, so change them together.
  return lpfr::CustomField{
      [out, from_number](lpfr::JsonTextReader& r) -> lpfr::ReadResult {
        char c = r.peek();
        if (c == 'n') {
          if (auto null = r.read_null(); !null) return null;
          out->reset();
          return {};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = r.read_number();
          if (!n) return std::unexpected(n.error());
          // The reader adds its position to the text, which the second function cannot do for a
          // parsed value.
          if (auto err = from_number(*n)) return std::unexpected(r.error(*err));
          return {};
        }
        return lpfr::refuse_wrong_kind(r, "u64");
      },
      [out](const nlohmann::json& v) -> lpfr::ReadResult {
        if (v.is_null()) {
          out->reset();
          return {};
        }
        // A parsed value may hold a non-negative integer in signed form, so the sign decides here
        // and not the stored type alone.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
          *out = v.get<std::uint64_t>();
          return {};
        }
        if (v.is_number_integer()) return std::unexpected(invalid_u64(std::to_string(v.get<std::int64_t>())));
        return std::unexpected(lpfr::invalid_type(lpfr::describe_value(v), "u64"));
      }};
}

// The table points into s, so s must outlive it. The order also serves the array form: [7, 3,
// true] fills the fields from first to last.
std::vector<lpfr::RecordField> saved_fields(Saved& s) {
  return {{"lastAuditStart", &s.lastAuditStart, false},
          {"auditedUpTo", optional_u64(&s.auditedUpTo), false},
          {"waitingForProof", &s.waitingForProof, false}};
}

}  // namespace

std::expected<Saved, std::string> parse_audit_state(std::string_view text) {
  Saved saved;
  std::vector<lpfr::RecordField> fields = saved_fields(saved);
  if (auto ok = lpfr::read_record_document(text, "Saved", fields); !ok) return std::unexpected(ok.error());
  return saved;
}

std::string audit_state_text(const Saved& saved) {
  // The ordered type keeps the order of insertion; the plain json type would sort auditedUpTo
  // first.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["lastAuditStart"] = saved.lastAuditStart;
  // An empty optional must become null, since 0 would read back as a package number.
  value["auditedUpTo"] = saved.auditedUpTo ? nlohmann::ordered_json(*saved.auditedUpTo) : nullptr;
  value["waitingForProof"] = saved.waitingForProof;
  return lpfr::write_json(value, lpfr::JsonStyle::kPretty);
}

std::expected<Saved, std::string> read_audit_state(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(io_text(path, text.error()));
  return parse_audit_state(*text);
}

std::expected<void, std::string> write_audit_state(const std::filesystem::path& path, const Saved& saved) {
  // Replaced whole: a torn file would read as the default state and let an
  // audit start again before its time.
  if (auto written = write_file_synced(path, audit_state_text(saved), kPrivateFileMode); !written) {
    return std::unexpected(io_text(path, written.error()));
  }
  return {};
}

nlohmann::json audit_request_to_value(const AuditRequest& request) {
  nlohmann::json value = nlohmann::json::object();
  value["auditRequestPayload"] = lpfr::base64_encode(request.payload);
  value["limit"] = request.limit;
  value["sum"] = request.sum;
  return value;
}

std::expected<AuditRequest, std::string> start_audit(ServiceState& state, std::uint64_t sum, std::uint64_t limit) {
  // Held to the end of the function, so no other holder of the state mutex can reach the card
  // between the check and the answer.
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return card_gone_error();
  auto answer = card_frame<ApduResponse>(*card, [](CardSession& session, ApduChannel& channel) {
    return transmit_unlocked(session, channel, kStartAuditCommand);
  });
  if (!answer) return std::unexpected(answer.error());
  // The length counts as much as the status word: 9000 with 259 bytes is refused too.
  if (answer->sw != 0x9000 || answer->data.size() != kAuditRequestSize) {
    return std::unexpected("Start Audit answered " + hex4(answer->sw) + " with " +
                           std::to_string(answer->data.size()) + " bytes");
  }
  return AuditRequest{std::move(answer->data), sum, limit};
}

std::optional<std::expected<AmountStatus, std::string>> read_amount_status(ServiceState& state) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::nullopt;
  return card_amount_status(*card);
}

std::unexpected<std::string> card_gone_error() { return std::unexpected(std::string("the card is gone")); }

std::expected<void, std::string> io_result_to_text(const std::optional<std::error_code>& error) {
  if (!error) return {};
  return std::unexpected(error->message());
}

bool audit_is_due(std::uint64_t sum, std::uint64_t limit) {
  if (limit == 0) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // From 2^62 on, 4 * sum would wrap around to a small number, so this test must come before the
  // multiplication.
  if (sum >= (std::uint64_t{1} << 62)) return true;
  if (limit > kMax / 3) return false;  // 3 * limit beyond 64 bits: larger than 4 * sum
  // With a limit of 100, a sum of 75 gives 300 >= 300 and is due, while 74 gives 296 and is not.
  return 4 * sum >= 3 * limit;
}

std::int64_t audit_start_interval(std::uint64_t sum, std::uint64_t limit) {
  return audit_is_due(sum, limit) ? 600 : 1800;
}

}  // namespace vesk
