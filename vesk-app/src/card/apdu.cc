/*
 * Sends commands to the card over an ApduChannel in two layers. transmit carries one command
 * through its chained parts and knows nothing of applet selection. transmit_apdu wraps it and
 * restores the selection by calling select_applet, which itself goes back through transmit_apdu.
 * That loop ends at once because the SELECT has class 00, not 88.
 */
#include "card/apdu.h"


#include <algorithm>

#include "base/error_log.h"
#include "card/card_log.h"

namespace vesk {

std::vector<std::uint8_t> select_command() {
  // 5 header bytes and 16 AID bytes fill indexes 0 to 20; the zero fill supplies class, P2 and the
  // closing Le at index 21.
  std::vector<std::uint8_t> command(22, 0x00);
  command[1] = 0xA4;
  command[2] = 0x04;
  command[4] = 0x10;
  std::copy(std::begin(kTaxCoreAid), std::end(kTaxCoreAid), command.begin() + 5);
  return command;
}

std::expected<ApduResponse, TaxCoreCode> transmit(ApduChannel& channel,
                                                   std::span<const std::uint8_t> command) {
  ApduResponse result;
  std::vector<std::uint8_t> get_response = {0x00, 0xC0, 0x00, 0x00, 0x00};
  std::span<const std::uint8_t> next = command;
  for (int parts = 0;; ++parts) {
    auto answer = channel.exchange(next);
    if (!answer) return std::unexpected(answer.error());
    // Without this check the size() - 2 below would wrap around for an answer of 0 or 1 bytes.
    if (answer->size() < 2) return std::unexpected(TaxCoreCode("2220"));
    std::uint8_t sw1 = (*answer)[answer->size() - 2];
    std::uint8_t sw2 = (*answer)[answer->size() - 1];
    result.data.insert(result.data.end(), answer->begin(), answer->end() - 2);
    if (sw1 != 0x61) {
      result.sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
      return result;
    }
    // `parts` counts the GET RESPONSEs already sent, so one call makes at most 257 exchanges.
    if (parts == kMaxGetResponses) return std::unexpected(TaxCoreCode("2220"));
    get_response[4] = sw2;
    next = get_response;
  }
}

namespace {

bool looks_deselected(std::uint16_t sw) {
  return sw == 0x6700 || sw == 0x6882 || sw == 0x6D00 || sw == 0x6E00;
}

}  // namespace

std::expected<ApduResponse, TaxCoreCode> transmit_apdu(ApduChannel& channel,
                                                        std::span<const std::uint8_t> command) {
  auto answer = transmit(channel, command);
  // Transport errors, other classes and other statuses go back to the caller unchanged.
  if (!answer || command.size() < 2 || command[0] != 0x88 || !looks_deselected(answer->sw)) {
    return answer;
  }
  log_error("card: " + hex2(command[0]) + hex2(command[1]) + " answered " + hex4(answer->sw) +
                 ", selecting the applet again");
  auto selected = select_applet(channel);
  if (!selected) return std::unexpected(selected.error());
  return transmit(channel, command);
}

std::expected<void, TaxCoreCode> select_applet(ApduChannel& channel) {
  auto answer = transmit_apdu(channel, select_command());
  if (!answer) return std::unexpected(answer.error());
  if (answer->sw != 0x9000) {
    log_error("card: select answered " + hex4(answer->sw));
    return std::unexpected(TaxCoreCode("2220"));
  }
  return {};
}

}  // namespace vesk
