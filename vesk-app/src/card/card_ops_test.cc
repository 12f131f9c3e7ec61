/*
 * Runs the APDU steps of Verify PIN, Sign Invoice and Amount Status against a FakeChannel, with no
 * reader and no frame around them. A test queues the answers in the order the step should send its
 * commands, calls it, and checks the returned code and the bytes recorded in `sent`. The PIN and
 * signing tests fill a CardSession by hand, because these steps both read and change its unlocked
 * flag and kept PIN.
 */
#include "card/card_ops.h"

#include <gtest/gtest.h>

#include "card/fake_channel_test_util.h"

namespace vesk {
namespace {

// In 63Cx the low digit decides: 0x63C1 to 0x63CF mean a wrong PIN, 0x63C0 a locked one. 0x6983
// falls into the general "2220".
TEST(VerifyPinApdu, StatusWords) {
  struct Case {
    std::uint16_t sw;
    const char* code;  // "" = accepted
  } cases[] = {{0x9000, ""},     {0x6302, "2100"}, {0x6303, "2100"}, {0x63C1, "2100"},
               {0x63CF, "2100"}, {0x6310, "2110"}, {0x63C0, "2110"}, {0x6300, "2220"},
               {0x6983, "2220"}};
  for (const Case& c : cases) {
    CardSession session;
    session.appletVersion = {3, 2, 2};
    // A different kept PIN shows that only an accepted PIN replaces it.
    session.sessionPin = "9999";
    FakeChannel channel;
    channel.answer_sw(c.sw);
    auto result = verify_pin_apdu(session, channel, "1234");
    SCOPED_TRACE(c.sw);
    if (*c.code == '\0') {
      EXPECT_TRUE(result);
      EXPECT_TRUE(session.unlocked);
      EXPECT_EQ(session.sessionPin, "1234");
    } else {
      EXPECT_EQ(result.error(), c.code);
      EXPECT_FALSE(session.unlocked);
      EXPECT_EQ(session.sessionPin, "9999");
    }
  }
}

// From 3.2.2 on, '7' goes out as ASCII 0x37, before that as the value 0x07. 2.9.9 and 3.3.0 check
// that major is compared first, then minor, then patch.
TEST(VerifyPinApdu, DigitEncodingFollowsTheAppletVersion) {
  struct Case {
    AppletVersion version;
    std::uint8_t first_byte;
  } cases[] = {{{3, 2, 1}, 0x07}, {{3, 1, 9}, 0x07}, {{2, 9, 9}, 0x07},
               {{3, 2, 2}, 0x37}, {{3, 3, 0}, 0x37}, {{4, 0, 0}, 0x37}};
  for (const Case& c : cases) {
    CardSession session;
    session.appletVersion = c.version;
    FakeChannel channel;
    channel.answer_sw(0x9000);
    ASSERT_TRUE(verify_pin_apdu(session, channel, "7890"));
    ASSERT_EQ(channel.sent.size(), 1u);
    // Four header bytes, the length byte and four digits; no expected-length byte follows.
    EXPECT_EQ(channel.sent[0].size(), 9u);
    EXPECT_EQ(channel.sent[0][4], 0x04);
    EXPECT_EQ(channel.sent[0][5], c.first_byte);
  }
}

TEST(VerifyPinApdu, PinOfAnotherLengthIsNotSent) {
  CardSession session;
  FakeChannel channel;
  EXPECT_EQ(verify_pin_apdu(session, channel, "12345").error(), "2100");
  EXPECT_TRUE(channel.sent.empty());
}

// Needs a length of at least 65. The counters are big-endian (1 * 256 + 2 = 258), and the 0xEE
// filler makes a read at a wrong offset show up.
std::vector<std::uint8_t> sign_answer(std::size_t length) {
  std::vector<std::uint8_t> data(length, 0xEE);
  data[57] = 0; data[58] = 0; data[59] = 1; data[60] = 2;  // 258
  data[61] = 0; data[62] = 1; data[63] = 0; data[64] = 0;  // 65536
  return data;
}

TEST(SignInvoiceExchange, AnswersByStatus) {
  const std::vector<std::uint8_t> payload(58, 0);
  CardSession locked;
  FakeChannel unsent;
  EXPECT_EQ(sign_invoice_exchange(locked, unsent, payload).error(), "1500");
  EXPECT_TRUE(unsent.sent.empty());

  struct Case {
    std::uint16_t sw;
    std::size_t length;
    const char* code;
  } cases[] = {{0x9000, 577, ""},     {0x9000, 833, ""},     {0x9000, 576, "2220"},
               {0x6A80, 0, "2310"},   {0x6985, 0, "2210"}};
  for (const Case& c : cases) {
    CardSession session;
    session.unlocked = true;
    FakeChannel channel;
    channel.answer_sw(c.sw, c.length ? sign_answer(c.length) : std::vector<std::uint8_t>{});
    auto result = sign_invoice_exchange(session, channel, payload);
    SCOPED_TRACE(c.length);
    if (*c.code == '\0') {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->transactionTypeCounter, 258u);
      EXPECT_EQ(result->totalCounter, 65536u);
      // 321 bytes are not internal data, so 577 gives 256 and 833 gives 512; 576 is refused
      // despite 0x9000.
      EXPECT_EQ(result->encryptedInternalData.size(), c.length - 321);
    } else {
      EXPECT_EQ(result.error(), c.code);
    }
    ASSERT_EQ(channel.sent.size(), 1u);
    const std::vector<std::uint8_t>& command = channel.sent[0];
    // Extended length: a 0x00 byte, two length bytes (0x003A = 58), the payload and two bytes for
    // the expected length.
    ASSERT_EQ(command.size(), 7 + 58 + 2u);
    EXPECT_EQ(command[5], 0x00);
    EXPECT_EQ(command[6], 58);
  }
}

TEST(SignInvoiceExchange, LostUnlockIsVerifiedOnceThenLocks) {
  const std::vector<std::uint8_t> payload(58, 0);
  CardSession session;
  session.unlocked = true;
  session.sessionPin = "1234";
  session.appletVersion = {3, 2, 2};
  FakeChannel channel;
  channel.answer_sw(0x6301);
  channel.answer_sw(0x9000);  // Verify PIN with the kept PIN
  channel.answer_sw(0x6301);
  EXPECT_EQ(sign_invoice_exchange(session, channel, payload).error(), "1500");
  EXPECT_FALSE(session.unlocked);
  EXPECT_EQ(session.sessionPin, "1234");
  ASSERT_EQ(channel.sent.size(), 3u);
  EXPECT_EQ(channel.sent[1], (std::vector<std::uint8_t>{0x88, 0x11, 0, 0, 4, '1', '2', '3', '4'}));

  // Without a kept PIN there is nothing to verify again, so the first 0x6301 already ends the
  // exchange.
  CardSession no_pin;
  no_pin.unlocked = true;
  FakeChannel once;
  once.answer_sw(0x6301);
  EXPECT_EQ(sign_invoice_exchange(no_pin, once, payload).error(), "1500");
  EXPECT_EQ(once.sent.size(), 1u);
}

TEST(AmountStatusApdu, ReadsSevenByteNumbersOrGivesTheStatusWord) {
  FakeChannel good;
  good.answer_sw(0x9000, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  EXPECT_EQ(*amount_status_apdu(good), (AmountStatus{256, 255}));

  FakeChannel short_data;
  short_data.answer_sw(0x9000, {0, 0, 0});
  // The error is the status word as received, so too little data is reported as 0x9000.
  EXPECT_EQ(amount_status_apdu(short_data).error(), 0x9000);

  FakeChannel refused;
  refused.answer_sw(0x6A82);
  EXPECT_EQ(amount_status_apdu(refused).error(), 0x6A82);

  FakeChannel gone;
  gone.fail("1300");
  EXPECT_EQ(amount_status_apdu(gone).error(), 0x0000);
}

}  // namespace
}  // namespace vesk
