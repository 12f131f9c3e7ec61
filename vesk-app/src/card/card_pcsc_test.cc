// The card code against the virtual TaxCore card behind a private pcscd.
// Run by tests/e2e/test_card_transport.py (see virtual_card_test_util.h);
// skipped without the harness.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/card.h"
#include "card/card_ops.h"
#include "card/sign_payload.h"
#include "card/virtual_card_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using vcard::card_log;
using vcard::control;
using vcard::hex;
using vcard::readers;
using vcard::wait_presence;

// Gives each test a fresh virtual card and two readers: the first holds a card without the applet,
// the second the TaxCore card. info_ is the harness's own record of the card's identity, against
// which the values read over PC/SC are compared.
class CardPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vcard::use_harness(false)) GTEST_SKIP() << "needs the virtual card harness";
    std::vector<std::string> names = vcard::fresh_card();
    ASSERT_EQ(names.size(), 2u);
    plain_reader_ = names[0];
    taxcore_reader_ = names[1];
    info_ = control({{"op", "info"}})["info"];
    // Reading the log also empties it, so this call drops what the setup caused. Tests do the same
    // before a step whose APDUs they compare exactly.
    card_log();
  }

  // The data directory does not exist, so no config file or stored key can influence these tests.
  std::unique_ptr<Card> new_card(const std::string& reader = "") {
    return create_card("/nonexistent", "AB-1234", reader, std::string("vesk-000000000000000000000000"));
  }

  // Amounts are in ten-thousandths: 1'230'000 is 123.00, and the entry of 205'000 is 20.50, the
  // 20% tax contained in it (123 * 20 / 120).
  std::vector<std::uint8_t> payload() {
    SignPayloadInput input;
    input.seconds = 1'750'000'000;
    input.tin = info_["tin"];
    input.amount = 1'230'000;
    input.entries = {{1, 205'000}};
    return *build_sign_payload(input);
  }

  std::string plain_reader_;
  std::string taxcore_reader_;
  json info_;
};

TEST_F(CardPcsc, OpensSessionWithChainedCertificateAndKey) {
  auto card = new_card();
  auto info = card_info(*card);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->uid, info_["uid"]);
  EXPECT_EQ(info->tin, info_["tin"]);
  EXPECT_EQ(info->business, info_["business"]);
  EXPECT_EQ(info->shop, info_["shop"]);
  EXPECT_EQ(info->street, info_["street"]);
  EXPECT_EQ(info->locality, info_["locality"]);
  EXPECT_EQ(info->state, info_["state"]);
  EXPECT_EQ(info->apiUrl, info_["apiUrl"]);
  EXPECT_EQ(info->validFrom, info_["validFrom"]);
  EXPECT_EQ(info->validTo, info_["validTo"]);
  EXPECT_EQ(card->version(), "3.2.2");
  EXPECT_EQ(is_sandbox_card(*card), Sandbox::kYes);
  {
    Card::SlotUse<CardSession> slot(card->session_slot());
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->readerName, taxcore_reader_);
    EXPECT_EQ((*slot)->taxCorePublicKey.size(), 259u);
  }
  std::vector<std::string> log = card_log();
  // SELECT, version, certificate in parts, key; once per session.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0].substr(0, 10), "00A4040010");
  EXPECT_EQ(log[1], "8808000000");
  EXPECT_EQ(log[2], "88040400000000");
  // 00C0 is GET RESPONSE. At least two are expected because the certificate is longer than a
  // single answer can carry.
  int get_responses = 0;
  for (const std::string& apdu : log) get_responses += apdu.starts_with("00C00000") ? 1 : 0;
  EXPECT_GE(get_responses, 2);
  EXPECT_EQ(log.back(), "88070400000000");
}

// Follows one session from locked to signing. Before the PIN is accepted there are no credentials
// and signing gives "1500"; afterwards the kept PIN is part of the credentials.
TEST_F(CardPcsc, PinRequiredThenVerifyThenSign) {
  auto card = new_card();
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1500"));
  EXPECT_EQ(session_credentials(*card), std::nullopt);
  EXPECT_EQ(sign_invoice_apdu(*card, payload()).error(), "1500");
  // Empties the log, so that the next check sees Verify PIN alone.
  card_log();
  EXPECT_EQ(card->verify_pin("1234"), "0100");
  EXPECT_THAT(card_log(), ::testing::ElementsAre("881100000431323334"));
  EXPECT_EQ(card->pin_state(), std::nullopt);
  // Already unlocked: accepted without asking the card, the kept PIN stays.
  EXPECT_EQ(card->verify_pin("9999"), "0100");
  EXPECT_THAT(card_log(), ::testing::IsEmpty());
  auto credentials = session_credentials(*card);
  ASSERT_TRUE(credentials);
  // Still "1234": the "9999" accepted above without asking the card was not stored.
  EXPECT_EQ(*credentials, (SessionCredentials{info_["apiUrl"], info_["uid"], "1234"}));

  std::vector<std::uint8_t> bytes = payload();
  auto first = sign_invoice_apdu(*card, bytes);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->signature.size(), 256u);
  // Corresponds to the shortest valid answer, 577 - 321 = 256.
  EXPECT_EQ(first->encryptedInternalData.size(), 256u);
  EXPECT_EQ(first->totalCounter, 1u);
  EXPECT_EQ(first->transactionTypeCounter, 1u);
  // The length is written as 0x00 and then two bytes, of which the high one is 0x00 here; the cast
  // holds because this payload is shorter than 256 bytes.
  std::vector<std::uint8_t> command = {0x88, 0x13, 0x04, 0x00, 0x00, 0x00,
                                       static_cast<std::uint8_t>(bytes.size())};
  command.insert(command.end(), bytes.begin(), bytes.end());
  command.insert(command.end(), {0x00, 0x00});
  EXPECT_THAT(card_log(), ::testing::ElementsAre(hex(command)));
  auto second = sign_invoice_apdu(*card, bytes);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->totalCounter, 2u);
  // The card adds the amount of each signed invoice to its sum, so two signatures give 2'460'000.
  EXPECT_EQ(control({{"op", "state"}})["sum"], 2 * 1'230'000);
}

TEST_F(CardPcsc, SignPreparedChecksValidityAndBuildsPayload) {
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  lpfr::TaxRateGroup group{"2020-01-01T00:00:00", 1, {{"VAT", 0, {{20, "A"}}, 4}}};
  lpfr::InvoiceRequest input;
  input.buyerId = "10:123";
  input.transactionType = lpfr::TransactionType::Refund;
  input.items = {lpfr::InvoiceItem{std::nullopt, "x", 1, {"A"}, 120000, 120000}};
  std::vector<lpfr::TaxItem> tax = {{0, "A", 2.0, 20, "VAT"}};
  std::int64_t valid_to = info_["validTo"];
  // The upper bound is inclusive: one second past validTo gives "2210", while validTo itself signs
  // below.
  EXPECT_EQ(card_sign_prepared(*card, input, valid_to + 1, group, tax).error(), "2210");
  card_log();
  auto signed_invoice = card_sign_prepared(*card, input, valid_to, group, tax);
  ASSERT_TRUE(signed_invoice) << signed_invoice.error();
  std::vector<std::string> log = card_log();
  ASSERT_EQ(log.size(), 1u);
  // The log is hex, two characters per byte, so the header takes 14 characters. The payload is 58
  // bytes up to and including the entry count, plus 8 for its single entry: 66.
  std::string p = log[0].substr(14, 2 * 66);  // after the 7-byte header
  std::string tin = info_["tin"];
  // The TIN field is 20 bytes starting at byte 8, with the ASCII digits at its right end and zero
  // bytes before them.
  EXPECT_EQ(p.substr(16, 40), std::string(2 * (20 - tin.size()), '0') +
                                  hex(std::vector<std::uint8_t>(tin.begin(), tin.end())));
  EXPECT_EQ(p.substr(96, 4), "0001");                   // normal, refund
  EXPECT_EQ(p.substr(100, 14), "0000000001D4C0");       // 120000
  EXPECT_EQ(p.substr(114, 18), "01" "04" "00000000004E20");  // one entry: orderId 4, 20000
  EXPECT_EQ(signed_invoice->transactionTypeCounter, 1u);
}

// Covers the three outcomes that depend on the state of the card: a wrong PIN, no tries left, and
// an applet old enough to need the other digit encoding.
TEST_F(CardPcsc, WrongPinLockedPinAndOldAppletEncoding) {
  auto card = new_card();
  EXPECT_EQ(card->verify_pin("0000"), "2100");
  // A wrong PIN costs one try on the card and leaves the session locked.
  EXPECT_EQ(control({{"op", "state"}})["tries"], 2);
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1500"));
  control({{"op", "set"}, {"key", "tries"}, {"value", 0}});
  // With no tries left even the right PIN is refused, and the code changes from "2100" to "2110".
  EXPECT_EQ(card->verify_pin("1234"), "2110");

  control({{"op", "reset"}});
  control({{"op", "set"}, {"key", "version"}, {"value", {3, 2, 1}}});
  // A new Card is needed because the version is read when a session opens. Its log therefore also
  // holds the opening commands, hence Contains instead of an exact match.
  auto old_applet = new_card();
  card_log();
  EXPECT_EQ(old_applet->verify_pin("1234"), "0100");
  std::vector<std::string> log = card_log();
  EXPECT_THAT(log, ::testing::Contains("881100000401020304"));
}

TEST_F(CardPcsc, DeselectedAppletIsSelectedOnceAgain) {
  auto card = new_card();
  ASSERT_TRUE(card_info(*card));
  card_log();
  // Each fault spoils one later answer to that instruction. Here the first Amount Status fails
  // with 6D00, the applet is selected again and the repeated command succeeds.
  control({{"op", "fault"}, {"ins", 0x14}, {"sw", "6D00"}});
  auto status = card_amount_status(*card);
  ASSERT_TRUE(status) << status.error();
  std::vector<std::string> log = card_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "8814040000");
  EXPECT_EQ(log[1].substr(0, 10), "00A4040010");
  EXPECT_EQ(log[2], "8814040000");

  // Two faults also spoil the repeat, so the status word reaches the caller in the error text.
  control({{"op", "fault"}, {"ins", 0x14}, {"sw", "6D00"}});
  control({{"op", "fault"}, {"ins", 0x14}, {"sw", "6D00"}});
  EXPECT_EQ(card_amount_status(*card).error(), "Amount Status answered 6D00");
  EXPECT_EQ(card_log().size(), 3u);  // no second re-selection
}

// When the card answers 6301 to Sign Invoice, the kept PIN is verified and the same command sent
// again, unnoticed by the caller. This happens once per signing; a second 6301 locks the session.
TEST_F(CardPcsc, LostUnlockIsRestoredOnceWithTheSessionPin) {
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  card_log();
  control({{"op", "fault"}, {"ins", 0x13}, {"sw", "6301"}});
  auto signed_invoice = sign_invoice_apdu(*card, payload());
  ASSERT_TRUE(signed_invoice) << signed_invoice.error();
  std::vector<std::string> log = card_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "881100000431323334");
  // The repeat must be byte for byte the command that was refused.
  EXPECT_EQ(log[0], log[2]);

  control({{"op", "fault"}, {"ins", 0x13}, {"sw", "6301"}});
  control({{"op", "fault"}, {"ins", 0x13}, {"sw", "6301"}});
  EXPECT_EQ(sign_invoice_apdu(*card, payload()).error(), "1500");
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1500"));
  // The PIN is kept for the forwarding even though the session is locked.
  EXPECT_TRUE(session_credentials(*card));
}

TEST_F(CardPcsc, WrongAnswerLengthClosesTheSession) {
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  // One byte short of the least valid 577. The card still answers successfully, but the session is
  // given up, so the next call has to select the applet and finds it locked.
  control({{"op", "answer_length"}, {"length", 576}});
  EXPECT_EQ(sign_invoice_apdu(*card, payload()).error(), "2220");
  card_log();
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1500"));
  EXPECT_EQ(card_log().at(0).substr(0, 10), "00A4040010");  // a new session
}

// An unlock belongs to one session: after removal and insertion the same Card object opens a new
// one, and the PIN must be entered again.
TEST_F(CardPcsc, RemovedCardGivesCardGoneThenANewLockedSession) {
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  control({{"op", "remove"}});
  // Waits until the reader reports the card as absent; without this, the next call could still
  // find it there.
  wait_presence(taxcore_reader_, false);
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1300"));
  EXPECT_EQ(card->version(), "");
  control({{"op", "insert"}});
  wait_presence(taxcore_reader_, true);
  EXPECT_EQ(card->pin_state(), std::optional<TaxCoreCode>("1500"));
  EXPECT_EQ(card->verify_pin("1234"), "0100");
  EXPECT_EQ(card->pin_state(), std::nullopt);
}

// The public key is optional for a session: a refusal leaves it empty, and the identity is still
// read.
TEST_F(CardPcsc, RefusedKeyExportStillOpensTheSession) {
  control({{"op", "set"}, {"key", "refuse_key_export"}, {"value", true}});
  auto card = new_card();
  ASSERT_TRUE(card_info(*card));
  Card::SlotUse<CardSession> slot(card->session_slot());
  ASSERT_TRUE(slot->has_value());
  EXPECT_TRUE((*slot)->taxCorePublicKey.empty());
}

TEST_F(CardPcsc, ReaderChoice) {
  // Any reader: the first holds a card without the applet, so the second.
  EXPECT_TRUE(card_info(*new_card()));
  // A configured reader is matched exactly; no fallback to another reader.
  EXPECT_EQ(card_info(*new_card(plain_reader_)).error(), "1300");
  EXPECT_EQ(card_info(*new_card("No Such Reader")).error(), "1300");
  // A blank name counts as no choice, which means any reader.
  EXPECT_EQ(new_card(" ")->reader(), "");
  EXPECT_TRUE(card_info(*new_card(taxcore_reader_)));
}

}  // namespace
}  // namespace vesk
