// APDU exchange with the TaxCore applet: response chaining (61xx), and
// re-selection of the applet when a command of its own class is refused as
// if the applet were not selected.
//
//   auto answer = vesk::transmit_apdu(channel, kAppletVersionCommand);
//   if (!answer) return answer.error();          // "1300" or "2220"
//   if (answer->sw != 0x9000) ...
#ifndef VESK_CARD_APDU_H_
#define VESK_CARD_APDU_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "lpfr/secure_element.h"

namespace vesk {

// One answer: the data of every part of a chained answer, and the status
// word of the last part.
struct ApduResponse {
  std::vector<std::uint8_t> data;
  std::uint16_t sw = 0;
  bool operator==(const ApduResponse&) const = default;
};

// One raw exchange with a card: the command out, the answer with SW1 SW2
// back. Failures are already the transport's codes ("1300" or "2220").
class ApduChannel {
 public:
  virtual ~ApduChannel() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, TaxCoreCode> exchange(
      std::span<const std::uint8_t> command) = 0;
};

// The card sets no limit on GET RESPONSE parts; this bounds a card that
// never stops answering 61xx. 256 parts of 256 bytes cover the largest
// extended answer.
inline constexpr int kMaxGetResponses = 256;

inline constexpr std::uint8_t kTaxCoreAid[16] = {0xA0, 0x00, 0x00, 0x07, 0x48, 0x46, 0x4A, 0x49,
                                                 '-',  'T',  'a',  'x',  'C',  'o',  'r',  'e'};

// The SELECT by name of the TaxCore applet (22 bytes).
std::vector<std::uint8_t> select_command();

// Sends `command` and follows 61xx with GET RESPONSE (Le = SW2), joining
// the data. "2220" for an answer shorter than 2 bytes or a chain longer
// than kMaxGetResponses.
[[nodiscard]] std::expected<ApduResponse, TaxCoreCode> transmit(
    ApduChannel& channel, std::span<const std::uint8_t> command);

// `transmit`; when a class-0x88 command is answered 6700, 6882, 6D00 or
// 6E00, logs, selects the applet again and sends the command once more,
// whose answer is the result whatever it is.
[[nodiscard]] std::expected<ApduResponse, TaxCoreCode> transmit_apdu(
    ApduChannel& channel, std::span<const std::uint8_t> command);

// SELECT of the applet; a status other than 9000 is logged and gives "2220".
[[nodiscard]] std::expected<void, TaxCoreCode> select_applet(ApduChannel& channel);

}  // namespace vesk

#endif  // VESK_CARD_APDU_H_
