#include "audit/audit_proof.h"

#include <system_error>

#include "audit/audit_folders.h"
#include "audit/audit_state.h"
#include "base/error_log.h"
#include "card/card.h"
#include "card/card_log.h"
#include "lib/base64.h"
#include "platform/files/file_io.h"

namespace vesk {
namespace {

// The command headers carry fixed lengths, so a payload of another size would contradict its own
// header.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view payload, std::size_t size) {
  auto bytes = lpfr::base64_decode(payload);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// The frame's transport failures close the session; the transmit logs them.
std::optional<std::uint16_t> send_on_card(Card& card, std::span<const std::uint8_t> command) {
  // The caller must already hold the state mutex. Any status word counts as an answer, refusals
  // included; no value means that none arrived.
  auto answer = card_frame<ApduResponse>(card, [command](CardSession& session, ApduChannel& channel) {
    return transmit_unlocked(session, channel, command);
  });
  if (!answer) return std::nullopt;
  return answer->sw;
}

// The card step of a command: the element, the payload, the command, under
// one hold of the state mutex.
std::optional<std::uint16_t> card_step(ServiceState& state, std::string_view payload, std::size_t size,
                                       std::vector<std::uint8_t> (*build)(std::span<const std::uint8_t>)) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::nullopt;
  // Decoding comes before any exchange, so a bad payload never reaches the card, and build gets
  // the exact size it requires.
  auto bytes = decode_exact(payload, size);
  if (!bytes) return std::nullopt;
  return send_on_card(*card, build(*bytes));
}

}  // namespace

std::vector<std::uint8_t> end_audit_command(std::span<const std::uint8_t> proof) {
  // The last three bytes are an extended length, 00 01 00 for 256.
  std::vector<std::uint8_t> command = {0x88, 0x20, 0x04, 0x00, 0x00, 0x01, 0x00};
  command.insert(command.end(), proof.begin(), proof.end());
  return command;
}

std::vector<std::uint8_t> card_directive_command(std::span<const std::uint8_t> directive) {
  std::vector<std::uint8_t> command = {0x88, 0x40, 0x04, 0x00, 0x00, 0x02, 0x00};
  command.insert(command.end(), directive.begin(), directive.end());
  // An extended Le of zero, which in ISO 7816 asks for the longest answer allowed.
  command.insert(command.end(), {0x00, 0x00});
  return command;
}

std::optional<std::uint16_t> send_card_audit_command(ServiceState& state, std::span<const std::uint8_t> command) {
  auto locked = state.lock();
  Card* card = locked->element->as_card();
  if (card == nullptr) return std::nullopt;
  return send_on_card(*card, command);
}

void clear_audited_packages(const std::filesystem::path& audit_folder) {
  const std::filesystem::path state_file = audit_folder / kAuditStateFile;
  auto saved = read_audit_state(state_file);
  if (!saved) {
    (void)write_audit_state(state_file, Saved{});
    return;
  }
  if (saved->auditedUpTo) {
    bool removed = false;
    for (const std::filesystem::path& file : list_json_files(audit_folder / kSentFolder)) {
      if (package_number(file) <= *saved->auditedUpTo) {
        std::error_code ec;
        removed = std::filesystem::remove(file, ec) || removed;
      }
    }
    // The deletions before the state that forgets the audited number; a
    // failure only leaves audited packages for the next proof to delete.
    if (removed) (void)sync_directory(audit_folder / kSentFolder);
  }
  (void)write_audit_state(state_file, Saved{saved->lastAuditStart, std::nullopt, false});
}

bool apply_audit_proof(ServiceState& state, const std::filesystem::path& audit_folder, std::string_view payload) {
  // The lock ends with card_step, so the file work below does not hold up other users of the
  // state.
  auto sw = card_step(state, payload, kAuditProofSize, end_audit_command);
  if (!sw) return false;
  if (*sw != 0x9000) {
    log_error("card: End Audit answered " + hex4(*sw));
    return false;
  }
  clear_audited_packages(audit_folder);
  return true;
}

bool apply_card_directive(ServiceState& state, std::string_view payload) {
  // A missing status word compares unequal to 9000, so it gives false just as a refusal does.
  return card_step(state, payload, kCardDirectiveSize, card_directive_command) == std::optional<std::uint16_t>(0x9000);
}

}  // namespace vesk
