/*
 * Fixes the payload's byte layout and the rounding, summing and parsing rules around it. Expected
 * values are written out as literal bytes and numbers, so a moved field or a changed byte order
 * fails here.
 */
#include "card/sign_payload.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Offsets checked: time 0, TIN 8, buyer id 28, invoice type 48, transaction type 49, amount 50,
// entry count 57, entries from 58.
TEST(BuildSignPayload, Layout) {
  SignPayloadInput input;
  input.seconds = 1'700'000'000;
  input.tin = "123456789";
  input.buyerId = "10:ABCDEFGHIJKLMNOPQ";  // exactly 20 bytes: no zero fill
  input.invoiceType = lpfr::InvoiceType::Advance;
  input.transactionType = lpfr::TransactionType::Refund;
  // Seven different bytes fill the field exactly, so a swapped or lost byte shows.
  input.amount = 0x01020304050607;
  // 260 is 0x104, so its low byte is 4. The negative amount must become 0 and not its two's
  // complement bytes.
  input.entries = {{3, 0x0A0B0C}, {260, -5}};
  auto payload = build_sign_payload(input);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 58u + 16u);
  const auto& p = *payload;
  std::uint64_t ms = 0;
  for (int i = 0; i < 8; ++i) ms = ms << 8 | p[i];
  EXPECT_EQ(ms, 1'700'000'000'000u);
  EXPECT_EQ(std::string(p.begin() + 8, p.begin() + 19), std::string(11, '\0'));
  EXPECT_EQ(std::string(p.begin() + 19, p.begin() + 28), "123456789");
  EXPECT_EQ(std::string(p.begin() + 28, p.begin() + 48), "10:ABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(p[48], 4);
  EXPECT_EQ(p[49], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 50, p.begin() + 57),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(p[57], 2);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 58, p.begin() + 66),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C}));
  // orderId keeps its low byte; a negative tax is 0.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 66, p.end()),
            (std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0}));
}

// The TIN and buyer id stay empty here, which also shows that empty texts are accepted.
TEST(BuildSignPayload, AmountOfZeroOrLessIsZero) {
  for (std::int64_t amount : {std::int64_t{0}, std::int64_t{-10000}}) {
    SignPayloadInput input;
    input.amount = amount;
    auto payload = build_sign_payload(input);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::vector<std::uint8_t>(payload->begin() + 50, payload->begin() + 57),
              std::vector<std::uint8_t>(7, 0));
  }
}

// Each case spoils one text and leaves the other empty, so the error can only come from the
// spoiled one. The last case holds 0x7F, one past the highest byte allowed.
TEST(BuildSignPayload, RefusesTextsTheCardCannotTake) {
  struct Case {
    std::string tin;
    std::string buyer;
  } cases[] = {
      {"123456789012345678901", ""},  // TIN of 21 bytes
      {"", "123456789012345678901"},  // buyer id of 21 bytes
      {"", "10:Ђ"},                   // Cyrillic letter
      {"12\t3", ""},                  // control byte
      {"", std::string("1\x7F", 2)},
  };
  for (const Case& c : cases) {
    SignPayloadInput input;
    input.tin = c.tin;
    input.buyerId = c.buyer;
    EXPECT_EQ(build_sign_payload(input).error(), "2805") << c.tin << "|" << c.buyer;
  }
}

TEST(SignTaxEntries, SumsByOrderIdInFirstAppearance) {
  lpfr::TaxRateGroup group;
  // A-VAT and A2-VAT share orderId 7, so their taxes must end up in one entry.
  group.taxCategories = {{"A-VAT", 0, {}, 7}, {"B-VAT", 0, {}, 2}, {"A2-VAT", 0, {}, 7}};
  std::vector<lpfr::TaxItem> items = {
      {0, "X", 1.5, 20, "B-VAT"},    {0, "Y", 0.25, 10, "A-VAT"},
      {0, "Z", 0.00005, 0, "A2-VAT"},  // same orderId as A-VAT: summed
      {0, "W", 9.0, 0, "Unknown"},   // no such category: left out
  };
  // B-VAT comes first because its item does: 1.5 gives 15000. For orderId 7, 0.25 gives 2500 and
  // 0.00005 rounds up to 1, together 2501.
  EXPECT_EQ(sign_tax_entries(items, group),
            (std::vector<SignTaxEntry>{{2, 15000}, {7, 2501}}));
}

// 0.00005 × 10000 is 0.5, the halfway case, which must go to 1 and, when negative, to -1. The
// values of 1e300 lie far outside 64 bits and must stop at the limits.
TEST(ToTenThousandths, RoundsHalfAwayAndSaturates) {
  EXPECT_EQ(to_ten_thousandths(0.00005), 1);
  EXPECT_EQ(to_ten_thousandths(-0.00005), -1);
  EXPECT_EQ(to_ten_thousandths(2.5), 25000);
  EXPECT_EQ(to_ten_thousandths(std::nan("")), 0);
  EXPECT_EQ(to_ten_thousandths(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(to_ten_thousandths(-1e300), std::numeric_limits<std::int64_t>::min());
}

// The largest value plus 1 must stay the largest value; wrapping would make the invoice amount
// negative.
TEST(InvoiceAmount, SumsSaturating) {
  lpfr::InvoiceItem big;
  big.totalAmount = std::numeric_limits<std::int64_t>::max();
  lpfr::InvoiceItem one;
  one.totalAmount = 1;
  EXPECT_EQ(invoice_amount({big, one}), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(invoice_amount({one, one}), 2);
}

TEST(ParseSignAnswer, AcceptsOnlyTheTwoLengths) {
  for (std::size_t length : {576u, 578u, 832u, 0u}) {
    EXPECT_FALSE(parse_sign_answer(std::vector<std::uint8_t>(length))) << length;
  }
  std::vector<std::uint8_t> data(833);
  // Each byte holds its own index modulo 256, so a parsed value tells the offset it was read from:
  // 0x39 is 57 and 0x3D is 61.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  auto parsed = parse_sign_answer(data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->transactionTypeCounter, 0x393A3B3Cu);
  EXPECT_EQ(parsed->totalCounter, 0x3D3E3F40u);
  // 833 - 65 - 256 = 512.
  ASSERT_EQ(parsed->encryptedInternalData.size(), 512u);
  EXPECT_EQ(parsed->encryptedInternalData.front(), 65);
  ASSERT_EQ(parsed->signature.size(), 256u);
  // The signature starts at 833 - 256 = 577, stored as 577 - 512 = 65.
  EXPECT_EQ(parsed->signature.front(), static_cast<std::uint8_t>(577));
}

}  // namespace
}  // namespace vesk
