/*
 * Drives the exchange functions over a FakeChannel that is given its answers in advance and
 * records what was sent. The tests therefore check both the result and the exact commands, and the
 * count of sent commands shows whether a retry took place.
 */
#include "card/apdu.h"

#include <gtest/gtest.h>

#include "card/fake_channel_test_util.h"

namespace vesk {
namespace {

// Class 88 makes this command eligible for the re-selection in transmit_apdu; transmit ignores the
// class.
const std::vector<std::uint8_t> kAmountStatus = {0x88, 0x14, 0x04, 0x00, 0x00};

TEST(Transmit, JoinsChainedPartsWithGetResponse) {
  FakeChannel channel;
  // 61 03 must lead to a GET RESPONSE with Le 03 and 61 00 to one with Le 00, while the status
  // bytes of each part stay out of the joined data.
  channel.answer({1, 2, 0x61, 0x03});
  channel.answer({3, 4, 5, 0x61, 0x00});
  channel.answer({6, 0x90, 0x00});
  auto answer = transmit(channel, kAmountStatus);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (ApduResponse{{1, 2, 3, 4, 5, 6}, 0x9000}));
  ASSERT_EQ(channel.sent.size(), 3u);
  EXPECT_EQ(channel.sent[1], (std::vector<std::uint8_t>{0x00, 0xC0, 0x00, 0x00, 0x03}));
  EXPECT_EQ(channel.sent[2], (std::vector<std::uint8_t>{0x00, 0xC0, 0x00, 0x00, 0x00}));
}

TEST(Transmit, FailsOnEndlessChainShortAnswerAndTransportError) {
  FakeChannel endless;
  // 257 answers: one to the command itself and one to each of the 256 GET RESPONSEs.
  for (int i = 0; i <= kMaxGetResponses; ++i) endless.answer({0x61, 0x01});
  EXPECT_EQ(transmit(endless, kAmountStatus).error(), "2220");
  EXPECT_EQ(endless.sent.size(), static_cast<std::size_t>(kMaxGetResponses + 1));

  FakeChannel at_bound;  // the last allowed part may still end the chain
  for (int i = 0; i < kMaxGetResponses; ++i) at_bound.answer({0x61, 0x01});
  at_bound.answer({0x90, 0x00});
  EXPECT_TRUE(transmit(at_bound, kAmountStatus));

  FakeChannel short_answer;
  short_answer.answer({0x90});
  EXPECT_EQ(transmit(short_answer, kAmountStatus).error(), "2220");

  FakeChannel gone;
  gone.fail("1300");
  EXPECT_EQ(transmit(gone, kAmountStatus).error(), "1300");
}

TEST(TransmitApdu, SelectsAgainOnceForAppletClassCommands) {
  for (std::uint16_t sw : {0x6700, 0x6882, 0x6D00, 0x6E00}) {
    FakeChannel channel;
    channel.answer_sw(sw);
    channel.answer_sw(0x9000);  // SELECT
    channel.answer_sw(sw);      // the repetition's answer is final
    auto answer = transmit_apdu(channel, kAmountStatus);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sw, sw);
    ASSERT_EQ(channel.sent.size(), 3u);
    // The order matters: the refused command, then SELECT, then the same command unchanged.
    EXPECT_EQ(channel.sent[1], select_command());
    EXPECT_EQ(channel.sent[2], kAmountStatus);
  }
}

TEST(TransmitApdu, NeverRepeatsOtherClassesOrOtherStatuses) {
  // 6D00 is among the statuses that trigger a retry, so only the class 00 of SELECT prevents one
  // here.
  FakeChannel select;
  select.answer_sw(0x6D00);
  EXPECT_EQ(transmit_apdu(select, select_command())->sw, 0x6D00);
  EXPECT_EQ(select.sent.size(), 1u);

  // Here the class fits but 6985 is not in the list.
  FakeChannel other;
  other.answer_sw(0x6985);
  EXPECT_EQ(transmit_apdu(other, kAmountStatus)->sw, 0x6985);
  EXPECT_EQ(other.sent.size(), 1u);
}

TEST(TransmitApdu, RefusedReselectionIsACommunicationFailure) {
  FakeChannel channel;
  channel.answer_sw(0x6D00);
  // 6A82 makes select_applet fail, so the command is not sent a second time.
  channel.answer_sw(0x6A82);
  EXPECT_EQ(transmit_apdu(channel, kAmountStatus).error(), "2220");
  EXPECT_EQ(channel.sent.size(), 2u);
}

TEST(SelectCommand, IsTheTaxCoreAid) {
  std::vector<std::uint8_t> command = select_command();
  ASSERT_EQ(command.size(), 22u);
  // The 5 header bytes and the first 8 AID bytes precede the text part, which starts at 13.
  EXPECT_EQ(std::string(command.begin() + 13, command.begin() + 21), "-TaxCore");
  EXPECT_EQ(command[5], 0xA0);
  EXPECT_EQ(command[12], 0x49);
  EXPECT_EQ(command[21], 0x00);
}

}  // namespace
}  // namespace vesk
