// Sealing, Start Audit and the proof of audit against the virtual TaxCore
// card behind a private pcscd, with receipts signed through the TaxCore
// stand-in's environment. Run by tests/e2e/test_audit_card.py, which also
// sets VESK_TEST_CARD_STATE to the card's state folder (taxcore-key.pem);
// skipped without the harness.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_folders.h"
#include "audit/audit_proof.h"
#include "audit/audit_state.h"
#include "audit/audit_test_crypto.h"
#include "audit/seal_unsealed.h"
#include "audit/signing_hooks.h"
#include "card/card.h"
#include "card/virtual_card_test_util.h"
#include "lib/base64.h"
#include "lib/invoice_request.h"
#include "lib/json_write.h"
#include "lpfr/sign_invoice.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using vcard::card_log;
using vcard::control;
using vcard::hex;
namespace fs = std::filesystem;

// Drops the temporary folder from the paths but keeps their order, so tests can check the sequence
// as well.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// The error of an outcome, or a mark that it succeeded.
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  // Calling error() on a success is undefined behavior; the mark makes the comparison fail with
  // readable text instead.
  return outcome ? std::string("<success>") : outcome.error();
}

constexpr char kDeviceId[] = "vesk-000000000000000000000000";
// This is the "AB-1234" given to create_card, a hyphen and kDeviceId. The three must be changed
// together.
constexpr char kMrc[] = "AB-1234-vesk-000000000000000000000000";

// The sums agree: 2 times 60.0 is the item's 120.0, which the cash payment covers.
const char kInvoice[] = R"({
  "invoiceType": "Normal", "transactionType": "Sale", "cashier": "Ана",
  "payment": [{"amount": 120.0, "paymentType": "Cash"}],
  "items": [{"name": "Хлеб", "quantity": 2, "unitPrice": 60.0, "labels": ["Ђ"], "totalAmount": 120.0}]
})";

class AuditPcsc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Testing the variable here also keeps a null pointer out of the path built from it below.
    if (!vcard::use_harness(true) || std::getenv("VESK_TEST_CARD_STATE") == nullptr) {
      GTEST_SKIP() << "needs the virtual card and TaxCore harness";
    }
    std::vector<std::string> names = vcard::fresh_card();
    // The second reader is the one used, so the count must be right before names[1] is read.
    ASSERT_EQ(names.size(), 2u);
    reader_ = names[1];
    vcard::standin({{"reset", true}});
    state_ = std::make_unique<ServiceState>(dir_.path(), LockedState{Config{}, "", new_card()});
    taxcore_key_ = audit_test::read_private_pem(
        read_text(fs::path(std::getenv("VESK_TEST_CARD_STATE")) / "taxcore-key.pem"));
    ASSERT_TRUE(taxcore_key_);
    // The result is dropped on purpose: tests count on a read of the log emptying it, so that the
    // next read shows only their own exchanges.
    card_log();
  }

  std::unique_ptr<Card> new_card() { return create_card(dir_.path(), "AB-1234", "", std::string(kDeviceId)); }

  Card& card() { return *state_->lock()->element->as_card(); }
  fs::path audit() const { return dir_ / "audit"; }
  fs::path unsealed() const { return dir_ / "audit" / "unsealed"; }

  // Besides unlocking the card, this gives the session the PIN that it uses later to restore a
  // lost unlock.
  void unlock() { ASSERT_EQ(state_->lock()->element->verify_pin("1234"), "0100"); }

  // One card receipt through the signing flow: its record lands in unsealed.
  std::string sign_one() {
    auto request = lpfr::parse_invoice_request(kInvoice);
    EXPECT_TRUE(request);
    // Held through the whole signing, since element, journal and fences are all reached through
    // this lock.
    auto locked = state_->lock();
    auto result = sign_invoice(*locked->element, locked->journal, locked->fences, std::nullopt, *request, audit_signing_hooks(dir_.path()));
    EXPECT_TRUE(result) << (result ? "" : result.error().code + result.error().text);
    // ASSERT macros need a function returning void, so a failure is recorded by EXPECT and passed
    // on as an empty number, which the caller can test.
    return result ? result->invoiceNumber : std::string();
  }

  // Decrypts a package file with the private key. On failure it records the error and returns an
  // empty text, so the caller's comparison fails too.
  std::string open(const fs::path& package_file) {
    auto package = audit_test::package_of_text(read_text(package_file));
    EXPECT_TRUE(package) << read_text(package_file);
    if (!package) return "";
    auto opened = audit_test::open_package(*taxcore_key_, *package);
    EXPECT_TRUE(opened);
    return opened ? opened->text : "";
  }

  // Members are destroyed in reverse order, so the service state goes before the folder object it
  // was built on.
  TempDir dir_;
  std::string reader_;
  std::unique_ptr<ServiceState> state_;
  EvpPkeyPtr taxcore_key_;
};

TEST_F(AuditPcsc, SealsRealReceiptsThatTaxCoresKeyOpens) {
  unlock();
  const std::string first = sign_one();
  const std::string second = sign_one();
  ASSERT_FALSE(first.empty());
  const fs::path first_file = unsealed() / (first + ".json");
  const fs::path second_file = unsealed() / (second + ".json");
  const std::string first_text = read_text(first_file);
  const std::string second_text = read_text(second_file);
  ASSERT_THAT(first_text, ::testing::HasSubstr(std::string("\"mrc\":\"") + kMrc + "\""));
  // The record's MRC is replaced by the card's at sealing.
  json tampered = json::parse(second_text);
  // The record is rewritten with indentation and another MRC. The package must still open to the
  // original compact text, so sealing has to set the MRC and drop the added whitespace.
  tampered["result"]["mrc"] = "old";
  write_text(second_file, tampered.dump(2));

  card_log();
  ASSERT_TRUE(seal_unsealed(*state_, audit())) << "sealing";
  // Sealing moves records: each source file disappears and a package of the same name appears one
  // folder up.
  EXPECT_TRUE(list_json_files(unsealed()).empty());
  EXPECT_THAT(card_log(), ::testing::IsEmpty());  // the session's key, no new exchange

  EXPECT_EQ(open(audit() / (first + ".json")), first_text);
  EXPECT_EQ(open(audit() / (second + ".json")), second_text);
  std::string package = read_text(audit() / (first + ".json"));
  // MatchesRegex must match the whole text, so spaces, extra members or a trailing newline would
  // fail.
  EXPECT_THAT(package, ::testing::MatchesRegex(R"(\{"iv":"[A-Za-z0-9+/=]+","key":"[A-Za-z0-9+/=]+","payload":"[A-Za-z0-9+/=]+"\})"));
  EXPECT_THAT(names_of(list_audit_packages(audit())), ::testing::ElementsAre(first + ".json", second + ".json"));
}

TEST_F(AuditPcsc, CardWithoutAUsableKeySealsNothing) {
  fs::create_directories(unsealed());
  write_text(unsealed() / "A-B-1.json", R"({"request":{},"result":{}})");
  // One refused export, then one length on each side of the required 259 bytes.
  for (json setting : {json{{"key", "refuse_key_export"}, {"value", true}},
                       json{{"key", "key_length"}, {"value", 258}},
                       json{{"key", "key_length"}, {"value", 260}}}) {
    // Clears the previous case's setting, so that each failure has a single cause.
    control({{"op", "reset"}});
    control({{"op", "set"}, {"key", setting["key"]}, {"value", setting["value"]}});
    state_->lock()->element = new_card();  // a new session reads the key afresh
    EXPECT_EQ(error_of(seal_unsealed(*state_, audit())), "the card gave no TaxCore public key") << setting;
    // The record must survive a failed sealing, since no package has taken its place.
    EXPECT_TRUE(fs::exists(unsealed() / "A-B-1.json"));
    EXPECT_FALSE(fs::exists(audit() / "A-B-1.json"));
  }
}

// Sealing goes file by file and stops at the first error, without undoing what is already done.
TEST_F(AuditPcsc, FailureAtTheSecondFileKeepsTheFirstSealed) {
  fs::create_directories(unsealed());
  for (const char* name : {"A-B-1.json", "A-B-2.json", "A-B-3.json"}) {
    write_text(unsealed() / name, R"({"request":{"x":1},"result":{"mrc":""}})");
  }
  // The order is asked for, not assumed from the names, because the broken file has to be the
  // second one sealed.
  std::vector<fs::path> order = list_json_files(unsealed());
  ASSERT_EQ(order.size(), 3u);
  // The text ends after the colon, so the parser runs out of input.
  write_text(order[1], "{\"request\":");
  auto sealed = seal_unsealed(*state_, audit());
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error(), ::testing::HasSubstr("EOF"));
  // The empty MRC has been filled with the card's, which shows that the first file was fully
  // processed before the second failed.
  EXPECT_EQ(open(audit() / order[0].filename()),
            std::string(R"({"request":{"x":1},"result":{"mrc":")") + kMrc + "\"}}");
  EXPECT_FALSE(fs::exists(order[0]));
  EXPECT_TRUE(fs::exists(order[1]));
  EXPECT_TRUE(fs::exists(order[2]));
  // The third file is valid, so the missing package shows that the run ended at the second.
  EXPECT_FALSE(fs::exists(audit() / order[2].filename()));
}

TEST_F(AuditPcsc, RemovedCardGivesItsCodeAndTheNextCallReconnects) {
  fs::create_directories(unsealed());
  // The result is null, not an object; sealing must replace it with an object that holds the MRC,
  // as the last check shows.
  write_text(unsealed() / "A-B-1.json", R"({"result":null})");
  // Opens a session first, so that the removal strikes one already in use.
  ASSERT_TRUE(card_info(card()));
  control({{"op", "remove"}});
  // The next call relies on the reader showing the card as gone, so the test waits for that.
  vcard::wait_presence(reader_, false);
  EXPECT_EQ(error_of(seal_unsealed(*state_, audit())), "1300");
  EXPECT_TRUE(fs::exists(unsealed() / "A-B-1.json"));
  // Asking again while the card is out must give the same code, not some error left by the first
  // failure.
  EXPECT_EQ(error_of(seal_unsealed(*state_, audit())), "1300");
  control({{"op", "insert"}});
  vcard::wait_presence(reader_, true);
  card_log();
  ASSERT_TRUE(seal_unsealed(*state_, audit()));
  // Ten hex digits are five bytes: an ISO 7816 SELECT by name, whose last byte announces a 16-byte
  // identifier.
  EXPECT_EQ(card_log().at(0).substr(0, 10), "00A4040010");  // a new session
  EXPECT_EQ(open(audit() / "A-B-1.json"), std::string(R"({"result":{"mrc":")") + kMrc + "\"}}");
}

TEST_F(AuditPcsc, StartAuditGivesTheCardsRequest) {
  unlock();
  card_log();
  auto request = start_audit(*state_, 75, 100);
  ASSERT_TRUE(request) << request.error();
  // Exactly one exchange: an unlocked session needs neither a new selection nor a PIN check first.
  EXPECT_THAT(card_log(), ::testing::ElementsAre("88210400000000"));
  // The card's own record of its last answer shows that the payload arrives unchanged.
  EXPECT_EQ(hex(request->payload), control({{"op", "state"}})["lastAuditRequest"].get<std::string>());
  EXPECT_EQ(request->sum, 75u);
  EXPECT_EQ(request->limit, 100u);
  json value = audit_request_to_value(*request);
  EXPECT_EQ(lpfr::base64_decode(value["auditRequestPayload"].get<std::string>()), request->payload);

  // A lost unlock is restored once with the session PIN.
  control({{"op", "fault"}, {"ins", 0x21}, {"sw", "6301"}});
  ASSERT_TRUE(start_audit(*state_, 1, 2));
  // The log shows the refused command, the PIN check with 31 32 33 34, which is "1234" in ASCII,
  // and then the same command again.
  EXPECT_THAT(card_log(), ::testing::ElementsAre("88210400000000", "881100000431323334", "88210400000000"));

  // Answers that are no audit request leave the session open.
  control({{"op", "fault"}, {"ins", 0x21}, {"sw", "6985"}});
  EXPECT_EQ(error_of(start_audit(*state_, 1, 2)), "Start Audit answered 6985 with 0 bytes");
  // A good status word is not enough: an answer of the wrong length is refused too.
  control({{"op", "set"}, {"key", "audit_length"}, {"value", 256}});
  EXPECT_EQ(error_of(start_audit(*state_, 1, 2)), "Start Audit answered 9000 with 256 bytes");
  card_log();
  // No value means that no PIN is asked for. The empty log after it shows that the session
  // answered without contacting the card.
  EXPECT_EQ(state_->lock()->element->pin_state(), std::nullopt);
  EXPECT_THAT(card_log(), ::testing::IsEmpty());
}

TEST_F(AuditPcsc, StartAuditWithoutPinOrCard) {
  // The card may still hold an earlier verification: it refuses once as a
  // card without one does, and a session without a PIN cannot restore it.
  control({{"op", "fault"}, {"ins", 0x21}, {"sw", "6301"}});
  EXPECT_EQ(error_of(start_audit(*state_, 1, 2)), "Start Audit answered 6301 with 0 bytes");
  // Times(1) proves that the command was not repeated, as there was no PIN to restore the unlock
  // with.
  EXPECT_THAT(card_log(), ::testing::Contains("88210400000000").Times(1));
  unlock();
  control({{"op", "remove"}});
  vcard::wait_presence(reader_, false);
  // The session was unlocked, yet removal gives the card's code and not a Start Audit error text.
  EXPECT_EQ(error_of(start_audit(*state_, 1, 2)), "1300");
  control({{"op", "insert"}});
  vcard::wait_presence(reader_, true);
  card_log();
  // The next operation opens a new session, which needs the PIN again.
  EXPECT_EQ(state_->lock()->element->pin_state(), std::optional<TaxCoreCode>("1500"));
  EXPECT_EQ(card_log().at(0).substr(0, 10), "00A4040010");
}

TEST_F(AuditPcsc, AmountStatusUnderTheMutex) {
  // 750 of 1000 already counts as due below, so an audit falls due before the sum reaches the
  // limit.
  control({{"op", "set"}, {"key", "sum"}, {"value", 750}});
  control({{"op", "set"}, {"key", "limit"}, {"value", 1000}});
  auto status = read_amount_status(*state_);
  ASSERT_TRUE(status);
  // The result has two levels, and both must hold before the status inside is read.
  ASSERT_TRUE(*status) << status->error();
  EXPECT_EQ(**status, (AmountStatus{750, 1000}));
  EXPECT_TRUE(audit_is_due((*status)->sum, (*status)->limit));
  control({{"op", "fault"}, {"ins", 0x14}, {"sw", "6985"}});
  // The refusal lies in the inner level: the call itself still yields a result, which carries the
  // error text.
  EXPECT_EQ(read_amount_status(*state_)->error(), "Amount Status answered 6985");
}

TEST_F(AuditPcsc, ProofOfAuditEndsTheAuditOnCardAndDisk) {
  unlock();
  control({{"op", "set"}, {"key", "sum"}, {"value", 500}});
  fs::create_directories(audit() / kSentFolder);
  for (const char* name : {"A-B-11.json", "A-B-12.json", "A-B-13.json"}) write_text(audit() / kSentFolder / name, "{}");
  // The saved state says that packages up to number 12 are audited and that a proof is awaited; of
  // the files 11, 12 and 13, the proof may remove the first two.
  ASSERT_TRUE(write_audit_state(audit() / kAuditStateFile, {1'700'000'000, 12, true}));
  std::vector<std::uint8_t> proof(256);
  // Every byte differs from its neighbours, so a shifted or shortened proof would show in the
  // logged command.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(i);

  // Not 256 bytes: the card is not asked.
  card_log();
  // Valid base64 of 255 bytes fails on size alone; the next line fails on decoding.
  EXPECT_FALSE(apply_audit_proof(*state_, audit(), lpfr::base64_encode(std::vector<std::uint8_t>(255, 1))));
  EXPECT_FALSE(apply_audit_proof(*state_, audit(), "not base64"));
  EXPECT_THAT(card_log(), ::testing::IsEmpty());

  // When the card refuses the proof, the disk must stay as it was: the same state and all three
  // packages.
  control({{"op", "fault"}, {"ins", 0x20}, {"sw", "6985"}});
  EXPECT_FALSE(apply_audit_proof(*state_, audit(), lpfr::base64_encode(proof)));
  EXPECT_EQ(read_audit_state(audit() / kAuditStateFile), (Saved{1'700'000'000, 12, true}));
  EXPECT_EQ(list_json_files(audit() / kSentFolder).size(), 3u);
  card_log();

  EXPECT_TRUE(apply_audit_proof(*state_, audit(), lpfr::base64_encode(proof)));
  EXPECT_THAT(card_log(), ::testing::ElementsAre("88200400000100" + hex(proof)));
  json card_state = control({{"op", "state"}});
  // The sum drops from 500 to 0, and the count of one shows that the refused attempt did not end
  // an audit.
  EXPECT_EQ(card_state["sum"], 0);
  EXPECT_EQ(card_state["endAudits"], 1);
  EXPECT_THAT(names_of(list_audit_packages(audit() / kSentFolder)), ::testing::ElementsAre("A-B-13.json"));
  // Only the start time is kept; the audited number and the waiting mark are cleared.
  EXPECT_EQ(read_audit_state(audit() / kAuditStateFile), (Saved{1'700'000'000, std::nullopt, false}));

  std::vector<std::uint8_t> directive(512, 0x5A);
  EXPECT_TRUE(apply_card_directive(*state_, lpfr::base64_encode(directive)));
  // The length bytes 02 00 stand for 512, and the directive is followed by the two closing zero
  // bytes.
  EXPECT_THAT(card_log(), ::testing::ElementsAre("88400400000200" + hex(directive) + "0000"));
}

}  // namespace
}  // namespace vesk
