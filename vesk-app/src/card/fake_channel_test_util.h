// A scripted ApduChannel for tests: answers in order, records commands.
#ifndef VESK_CARD_FAKE_CHANNEL_TEST_UTIL_H_
#define VESK_CARD_FAKE_CHANNEL_TEST_UTIL_H_

#include <deque>
#include <string>
#include <vector>

#include "card/apdu.h"

namespace vesk {

class FakeChannel final : public ApduChannel {
 public:
  // Each answer is data + SW, or a transport code when `fail` is set.
  struct Answer {
    std::vector<std::uint8_t> bytes;
    TaxCoreCode fail;
  };
  void answer(std::vector<std::uint8_t> bytes) { answers_.push_back({std::move(bytes), {}}); }
  void answer_sw(std::uint16_t sw, std::vector<std::uint8_t> data = {}) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    answer(std::move(data));
  }
  void fail(TaxCoreCode code) { answers_.push_back({{}, std::move(code)}); }

  std::expected<std::vector<std::uint8_t>, TaxCoreCode> exchange(
      std::span<const std::uint8_t> command) override {
    sent.emplace_back(command.begin(), command.end());
    if (answers_.empty()) return std::unexpected(TaxCoreCode("2220"));
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    if (!next.fail.empty()) return std::unexpected(next.fail);
    return next.bytes;
  }

  std::vector<std::vector<std::uint8_t>> sent;

 private:
  std::deque<Answer> answers_;
};

}  // namespace vesk

#endif  // VESK_CARD_FAKE_CHANNEL_TEST_UTIL_H_
