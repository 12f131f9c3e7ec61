#include "lpfr/sign_invoice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "audit/audit_folders.h"
#include "audit/audit_wake.h"
#include "audit/clock_gate.h"
#include "audit/signing_hooks.h"
#include "base/error_log.h"
#include "lib/base64.h"
#include "lib/receipt_journal.h"
#include "lpfr/digest.h"
#include "lpfr/sign_test_util.h"
#include "lpfr/simulator.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::FakeElement;
using testing::group_of;
using testing::TempDir;
using testing::write_text;

// 2024-03-01T09:15:30.25Z, 10:15:30 in Belgrade.
constexpr std::int64_t kNow = 1709284530;
// The extra 250 ms make dropped fractions visible: sdcDateTime must still end in :30, while the
// clock refusal's log line shows 10:15:30.250.
const auto kClock = [] {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow) + std::chrono::milliseconds(250));
};

// Amounts are whole ten-thousandths: 2 x 628500 = 1257000, which comes back as totalAmount 125.7.
// The lower-case label makes an ordinary signing also cover the replacement by the group's
// spelling.
lpfr::InvoiceRequest bread() {
  lpfr::InvoiceRequest r;
  r.items = {{std::nullopt, "Хлеб", 2, {"ђ"}, 628500, 1257000}};  // the group spells it "Ђ"
  r.payment = {{1257000, lpfr::PaymentType::Cash}};
  return r;
}

// Time zone, log directory and pending wake-up are process-wide, so SetUp and TearDown put them in
// a known state around each test. The data folder, journal and fence book belong to one test
// object.
class SignInvoice : public ::testing::Test {
 protected:
  // The expected texts carry Belgrade offsets, so the zone is forced whatever the machine uses.
  // The old value is copied into a string first, because setenv may invalidate the pointer getenv
  // returned. The zero-length wait discards a wake-up left by an earlier test; otherwise the
  // checks that nothing was woken could fail.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "Europe/Belgrade", 1);
    set_log_directory(logs_.path());
    (void)wait_audit_wake(std::chrono::milliseconds(0));
  }
  // Runs before the members are destroyed, so logging is turned away from logs_ while that folder
  // still exists. A TZ that was not set at all is unset again, since an empty TZ would mean
  // something different.
  void TearDown() override {
    set_log_directory(std::nullopt);
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  // Calls within one test share journal_ and fences_, so a second call with the same id meets what
  // the first one left behind. Tests that need a fresh state per case build their own folder,
  // journal and fence book instead.
  std::expected<lpfr::InvoiceResult, SignError> sign(SecureElement& e, std::optional<std::string> id,
                                                     const lpfr::InvoiceRequest& r = bread()) {
    return sign_invoice(e, journal_, fences_, id, r, hooks(dir_.path()));
  }
  // The program's hooks with the test's clock and its own clock gate.
  SigningHooks hooks(const std::filesystem::path& dir, SigningClock clock = kClock) {
    // Starts from the program's own hooks, so audit data and wake-ups are exercised for real, and
    // replaces just the two members that depend on the actual time. The gate's lambda reads
    // offset_ when it is called, so a test can change the offset between signings.
    SigningHooks h = audit_signing_hooks(dir);
    h.clock = std::move(clock);
    h.clock_offset_error = [this] { return clock_offset_error(offset_); };
    return h;
  }
  // Tests about audit data, wake-ups or the clock checks need a card on the element; the fake
  // starts without one. The second argument comes back as the receipt's mrc.
  void make_card(FakeElement& e) { e.card = std::make_unique<Card>(dir_.path(), "LV-0001-vesk-0a", "none"); }
  std::string logged() { return collect_error_logs(); }
  // Reads the book from the folder, not through fences_, so the checks see what is really on disk.
  // In the balance a Sign mark counts one up and an Abort mark one down: {1, false} is a signed or
  // unsettled id, {0, false} a free one.
  FenceState fence(std::string_view id) { return read_fence_state(dir_.path(), id).value(); }

  // Must stay declared before journal_ and fences_: members are initialized in declaration order,
  // and both take their path from it. It is also destroyed after them.
  TempDir dir_;
  InvoiceJournal journal_{dir_.path()};
  FenceBook fences_{dir_.path()};
  TempDir logs_;
  std::optional<std::string> saved_tz_;
  std::int64_t offset_ = 0;  // time server minus computer, as the clock gate would read it
};

TEST_F(SignInvoice, SimulatorReceiptHasAllFields) {
  Simulator sim(dir_.path());
  ASSERT_EQ(sim.verify_pin(std::string(kSimulatorPin)), "0100");
  auto result = sign(sim, std::nullopt);
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
  const lpfr::InvoiceResult& r = *result;
  EXPECT_EQ(r.requestedBy, "SIMULATR");
  EXPECT_EQ(r.sdcDateTime, "2024-03-01T10:15:30+01:00");
  // The two counters, a slash between them, with the extension letters appended directly.
  EXPECT_EQ(r.invoiceCounter, "1/1ПП");
  EXPECT_EQ(r.invoiceCounterExtension, "ПП");
  EXPECT_EQ(r.invoiceNumber, "SIMULATR-SIMULATR-1");
  ASSERT_EQ(r.taxItems.size(), 1u);
  EXPECT_EQ(r.taxItems[0].label, "Ђ");
  EXPECT_EQ(r.taxItems[0].categoryName, "О-ПДВ");
  // One sixth of the total: 125.7 / 6 = 20.95, the tax being contained in the price.
  EXPECT_DOUBLE_EQ(r.taxItems[0].amount, 20.95);
  EXPECT_EQ(r.verificationUrl, "");
  EXPECT_EQ(r.verificationQRCode, std::nullopt);
  ASSERT_TRUE(r.journal);
  EXPECT_NE(r.journal->find("ОВО НИЈЕ ФИСКАЛНИ РАЧУН"), std::string::npos);
  EXPECT_NE(r.journal->find("01.03.2024. 10:15:30"), std::string::npos);
  EXPECT_NE(r.journal->find("SIMULATR-SIMULATR-1"), std::string::npos);
  EXPECT_EQ(r.messages, "Success");
  EXPECT_EQ(r.signedBy, "SIMULATR");
  EXPECT_EQ(r.encryptedInternalData, "");
  // The simulator's signature can be recomputed: a SHA-256 over time, counter and total joined by
  // "|", with the total in unscaled units (1257000, not 125.7).
  EXPECT_EQ(r.signature, lpfr::base64_encode(sha256_digest(std::string_view("2024-03-01T10:15:30+01:00|1|1257000"))));
  EXPECT_EQ(r.totalCounter, 1u);
  EXPECT_EQ(r.transactionTypeCounter, 1u);
  EXPECT_DOUBLE_EQ(r.totalAmount, 125.7);
  EXPECT_EQ(r.taxGroupRevision, 1);
  EXPECT_EQ(r.businessName, "Симулатор - развој");
  EXPECT_EQ(r.tin, "СИМУЛАТОР");
  EXPECT_EQ(r.locationName, "Нема продајног места");
  EXPECT_EQ(r.address, "-");
  EXPECT_EQ(r.district, "-");
  EXPECT_EQ(r.mrc, "");

  // Journaled with request_id ""; no fence book, no audit data, no wake-up.
  EXPECT_EQ(load_journal(dir_.path()).value(), (std::vector<Stored>{{"", r}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fenced.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "audit"));
  EXPECT_FALSE(wait_audit_wake(std::chrono::milliseconds(0)));
  // The simulator is not held to the last receipt's time.
  auto earlier = sign_invoice(sim, journal_, fences_, std::nullopt, bread(), hooks(dir_.path(), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow - 3600));
  }));
  ASSERT_TRUE(earlier);
  // The same request sent twice without an id makes two receipts: the journal line stored under ""
  // is not taken for an earlier answer.
  EXPECT_EQ(earlier->invoiceCounter, "2/2ПП");
}

// The invoice and transaction types differ from the defaults and a buyer id is set, so that these
// parts of the URL payload hold values that can be told apart from an empty request.
TEST_F(SignInvoice, CardReceiptCarriesUrlQrMrcAndAuditData) {
  FakeElement e;
  make_card(e);
  lpfr::InvoiceRequest r = bread();
  r.buyerId = "10:123456789";
  r.invoiceType = lpfr::InvoiceType::ProForma;
  r.transactionType = lpfr::TransactionType::Refund;
  auto result = sign(e, "rq", r);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mrc, "LV-0001-vesk-0a");
  EXPECT_EQ(result->invoiceCounter, "1/1РР");
  EXPECT_EQ(result->invoiceNumber, "AAAA0000-AAAA0000-1");
  EXPECT_EQ(e.last_time, "2024-03-01T10:15:30+01:00");
  // The element receives the group's "Ђ", not the "ђ" of the request, so the labels are replaced
  // before signing and not just in the printed text.
  EXPECT_EQ(e.last_input.items[0].labels, std::vector<std::string>{"Ђ"});
  ASSERT_TRUE(result->verificationQRCode);
  EXPECT_TRUE(result->verificationQRCode->starts_with("R0lGODlh"));  // "GIF89a"

  // The URL's payload, field by field.
  const std::string base = "https://tap.test/v/?vl=";
  ASSERT_TRUE(result->verificationUrl.starts_with(base));
  std::string b64 = result->verificationUrl.substr(base.size());
  // Undoes the URL escaping of the three base64 characters that need it. Searching from the start
  // each time still ends, because no replacement contains a "%".
  for (auto [from, to] : {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
    for (std::size_t at; (at = b64.find(from)) != std::string::npos;) b64.replace(at, 3, to);
  }
  auto bytes = lpfr::base64_decode(b64);
  ASSERT_TRUE(bytes);
  // Builds the expected payload independently of the code under test. The byte orders are mixed:
  // counters and total are little-endian, the time is big-endian milliseconds. The time ends in
  // 000 because it derives from the whole-second sdcDateTime, not from the clock's 30.25 s.
  std::vector<std::uint8_t> want{3};
  for (int twice = 0; twice < 2; ++twice) want.insert(want.end(), {'A', 'A', 'A', 'A', '0', '0', '0', '0'});
  want.insert(want.end(), {1, 0, 0, 0, 1, 0, 0, 0});
  want.insert(want.end(), {0x28, 0x2E, 0x13, 0, 0, 0, 0, 0});                     // 1257000 LE
  want.insert(want.end(), {0, 0, 0x01, 0x8D, 0xF9, 0x4C, 0x17, 0x50});            // 1709284530000 BE
  // ProForma and Refund are 1 each, then comes the length of the buyer id: "10:123456789" has 12
  // characters.
  want.insert(want.end(), {1, 1, 12});
  want.insert(want.end(), r.buyerId->begin(), r.buyerId->end());
  want.insert(want.end(), 256, 0x01);
  want.insert(want.end(), 256, 0xAB);
  // The digest covers everything before it, 568 bytes here, and is appended last, giving 584 in
  // total.
  const auto md5 = md5_digest(want);
  want.insert(want.end(), md5.begin(), md5.end());
  EXPECT_EQ(*bytes, want);

  // The audit file is named after the invoice number.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "audit" / "unsealed" / "AAAA0000-AAAA0000-1.json"));
  EXPECT_TRUE(wait_audit_wake(std::chrono::milliseconds(0)));
}

// The second call changes both the card state and the request body. It still gets the first
// result, so the journal is consulted before the pin state, and the id alone decides, not the
// content.
TEST_F(SignInvoice, JournaledIdIsReplayedWithoutLookingFurther) {
  FakeElement e;
  make_card(e);
  auto first = sign(e, "r1");
  ASSERT_TRUE(first);
  e.pin = "1300";  // the card is gone now
  lpfr::InvoiceRequest other = bread();
  other.items[0].totalAmount = 1;
  auto again = sign(e, "r1", other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(e.sign_calls, 1);
  EXPECT_EQ(fence("r1"), (FenceState{1, false}));
  EXPECT_EQ(load_journal(dir_.path()).value().size(), 1u);
}

// The two codes differ in what they leave behind. After "2210" an Abort mark cancels the Sign mark
// (1 - 1 = 0) and the id can be signed. After "2220" the Sign mark stays with no journal line, so
// a repeat is refused with a Storage error rather than risk a second receipt.
TEST_F(SignInvoice, RefusalsSettleOrLeaveTheIdUnsettled) {
  FakeElement e;
  e.refuse = "2210";
  auto refused = sign(e, "r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SignError::Kind::Code);
  EXPECT_EQ(refused.error().code, "2210");
  EXPECT_EQ(fence("r1"), (FenceState{0, false}));  // Sign then Abort: free again
  e.refuse.reset();
  EXPECT_TRUE(sign(e, "r1"));

  e.refuse = "2220";
  auto failed = sign(e, "r2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "2220");
  EXPECT_EQ(fence("r2"), (FenceState{1, false}));  // the card may have signed
  e.refuse.reset();
  // The count is remembered here because the attempts above also reached the element; the repeat
  // must add none.
  const int calls = e.sign_calls;
  auto unsettled = sign(e, "r2");
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error().kind, SignError::Kind::Storage);
  EXPECT_EQ(unsettled.error().text, unsettled_request_error("r2"));
  EXPECT_EQ(e.sign_calls, calls);
}

// Each case spoils one thing and expects its own refusal with the element never asked to sign. The
// "sign mark fails" case shows that the mark must be stored before the element is called: if it
// cannot be, the signing stops there.
TEST_F(SignInvoice, RefusalsBeforeSigning) {
  using Kind = SignError::Kind;
  struct Case {
    const char* name;
    std::function<void(FakeElement&, const std::filesystem::path&)> arrange;
    Kind kind;
    std::string detail;  // code or text
  };
  const std::string damaged = "fenced.txt: a damaged record; settle it from the card's audit data";
  // In "no group yet" the group starts at 09:16:00 without a zone, 30 s after the signing instant
  // of 09:15:30 UTC. It is refused because that text is read as UTC; read as Belgrade time it
  // would already be in force.
  const Case cases[] = {
      {"pin", [](FakeElement& e, auto&) { e.pin = "1500"; }, Kind::Code, "1500"},
      {"no card", [](FakeElement& e, auto&) { e.pin = "1300"; }, Kind::Code, "1300"},
      {"tax rates", [](FakeElement& e, auto&) { e.groups = std::unexpected("2400"); }, Kind::Code, "2400"},
      {"no group yet",
       [](FakeElement& e, auto&) { e.groups = std::vector{group_of("2024-03-01T09:16:00", 1)}; }, Kind::Code, "2400"},
      {"taxpayer", [](FakeElement& e, auto&) { e.payer = std::unexpected("2220"); }, Kind::Code, "2220"},
      {"uid", [](FakeElement& e, auto&) { e.the_uid = std::unexpected("1300"); }, Kind::Code, "1300"},
      {"fenced", [](FakeElement&, auto& d) { ASSERT_TRUE(append_fence_mark(d, FenceMark::Fence, "id")); },
       Kind::Fenced, ""},
      {"damaged book", [](FakeElement&, auto& d) { write_text(d / "fenced.txt", "sign:id:00\n"); }, Kind::Storage,
       damaged},
      {"unreadable journal", [](FakeElement&, auto& d) { write_text(d / "invoices.jsonl", "{}\n"); }, Kind::Storage,
       "missing field `request_id` at line 1 column 2"},
      {"sign mark fails",
       [](FakeElement&, auto& d) { std::filesystem::create_symlink("/dev/null", d / "fenced.txt"); }, Kind::Storage,
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeElement e;
    // Arranged before the journal and fence book are constructed, so they meet the prepared files
    // whenever they first read them.
    c.arrange(e, dir.path());
    InvoiceJournal journal(dir.path());
    FenceBook fences(dir.path());
    auto result = sign_invoice(e, journal, fences, std::string("id"), bread(), hooks(dir.path()));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    if (c.kind == Kind::Code) {
      EXPECT_EQ(result.error().code, c.detail) << c.name;
    }
    // An empty detail means the text is not compared.
    if (c.kind == Kind::Storage && !c.detail.empty()) {
      EXPECT_EQ(result.error().text, c.detail) << c.name;
    }
    EXPECT_EQ(e.sign_calls, 0) << c.name;
    // In the two excluded cases the arranged book itself holds a fence or a damaged record.
    // Elsewhere the balance must be 0, so the id stays free for another try.
    if (std::string_view(c.name) != "fenced" && std::string_view(c.name) != "damaged book") {
      EXPECT_EQ(read_fence_state(dir.path(), "id").value_or(FenceState{}).balance, 0) << c.name;
    }
  }
}

// Without an id there is nothing to look up, so neither damaged file stops the signing, and the
// fence book is left byte for byte as it was.
TEST_F(SignInvoice, RequestWithoutIdIgnoresTheFenceBookAndABadJournal) {
  FakeElement e;
  write_text(dir_ / "fenced.txt", "damaged\n");
  write_text(dir_ / "invoices.jsonl", "{not json}\n{\"torn");
  auto result = sign(e, std::nullopt);
  ASSERT_TRUE(result);
  const std::string text = testing::read_text(dir_ / "invoices.jsonl");
  // The complete but unreadable first line is kept, while the torn tail without a newline is
  // removed before the new record is written. Appending straight after the tail would have merged
  // the two into one broken line.
  EXPECT_TRUE(text.starts_with("{not json}\n{\"request_id\":\"\",\"result\":{")) << text.substr(0, 60);
  EXPECT_EQ(testing::read_text(dir_ / "fenced.txt"), "damaged\n");
}

// This failure comes after the card has signed, so it cannot be undone with an Abort mark. The id
// keeps balance 1 without a journal line, and the repeat is refused instead of spending another
// counter.
TEST_F(SignInvoice, JournalFailureLeavesTheIdUnsettled) {
  FakeElement e;
  make_card(e);
  std::filesystem::create_symlink("/dev/null", dir_ / "invoices.jsonl");  // reads empty, cannot be flushed
  auto result = sign(e, "r1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignError::Kind::Storage);
  EXPECT_NE(result.error().text.find("invoices.jsonl"), std::string::npos) << result.error().text;
  EXPECT_EQ(e.sign_calls, 1);
  EXPECT_EQ(fence("r1"), (FenceState{1, false}));
  // The card counted the receipt: its audit record was kept before the
  // journal failed, so TaxCore still gets it (at the next cycle: nothing
  // is woken for it).
  EXPECT_EQ(list_json_files(dir_ / "audit" / "unsealed").size(), 1u);
  EXPECT_FALSE(wait_audit_wake(std::chrono::milliseconds(0)));
  auto again = sign(e, "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, unsettled_request_error("r1"));
}

// Exactly 1 MiB free (1048576 bytes) is still refused, 64 MiB is enough, and a failed query does
// not block the signing. Each case runs with and without an id, since the check does not depend on
// one.
TEST_F(SignInvoice, FullDiskRefusesBeforeAnyMarkOrSignature) {
  struct Case {
    const char* name;
    std::expected<std::uintmax_t, std::error_code> free;
    bool signs;
  };
  const Case cases[] = {
      {"full", 0, false},
      {"only the margin", 1024 * 1024, false},
      {"room", std::uintmax_t{64} << 20, true},
      {"cannot be asked", std::unexpected(std::make_error_code(std::errc::io_error)), true},
  };
  for (const Case& c : cases) {
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("r1")}) {
      SCOPED_TRACE(std::string(c.name) + (id ? " with an id" : ""));
      FakeElement e;
      make_card(e);
      TempDir dir;
      InvoiceJournal journal(dir.path());
      FenceBook fences(dir.path());
      SigningHooks h = hooks(dir.path());
      h.free_space = [&] { return c.free; };
      auto result = sign_invoice(e, journal, fences, id, bread(), h);
      if (c.signs) {
        EXPECT_TRUE(result);
        EXPECT_EQ(e.sign_calls, 1);
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, SignError::Kind::Storage);
      EXPECT_EQ(result.error().text, dir.path().string() + ": No space left on device");
      // No counter spent, no mark: the id may be signed once there is room.
      EXPECT_EQ(e.sign_calls, 0);
      EXPECT_FALSE(std::filesystem::exists(dir / "fenced.txt"));
      EXPECT_FALSE(std::filesystem::exists(dir / "invoices.jsonl"));
      // The same id, journal and fence book are used again with only the free space changed, which
      // works just because the refusal left no mark.
      h.free_space = [] { return std::uintmax_t{64} << 20; };
      EXPECT_TRUE(sign_invoice(e, journal, fences, id, bread(), h));
      EXPECT_EQ(e.sign_calls, 1);
    }
  }
}

TEST_F(SignInvoice, LabelErrorsComeBeforeTheReferentTime) {
  FakeElement e;
  lpfr::InvoiceRequest r = bread();
  r.items[0].labels = {"X", "а", "Y"};  // "а" is found after upper-casing
  r.items.push_back({std::nullopt, "y", 1, {"Z"}, 0, 0});
  r.referentDocumentDT = "2030-01-01T00:00:00+01:00";
  auto result = sign(e, std::nullopt, r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignError::Kind::Invalid);
  EXPECT_EQ(result.error().errors, (std::vector<lpfr::FieldError>{{"items[0].labels[0]", {"2310"}},
                                                                   {"items[0].labels[2]", {"2310"}},
                                                                   {"items[1].labels[0]", {"2310"}}}));
  EXPECT_EQ(e.sign_calls, 0);

  // A body of many unknown labels gets the first ones, as many as a refused
  // body's validation gives at most.
  r = bread();
  r.items[0].labels.clear();
  for (int j = 0; j < 150; ++j) r.items[0].labels.push_back("X" + std::to_string(j));
  for (int i = 0; i < 3; ++i) r.items.push_back(r.items[0]);
  result = sign(e, std::nullopt, r);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().errors.size(), lpfr::kMaxFieldErrors);
  EXPECT_EQ(result.error().errors.front().property, "items[0].labels[0]");
  EXPECT_EQ(result.error().errors.back().property, "items[0].labels[99]");
}

// The referent time picks the tax group only when a referent number is present too; otherwise the
// signing instant does. The limit on future times applies in both cases: 10:16:30 is 60 s ahead
// and passes, 10:16:31 is 61 s ahead and is refused.
TEST_F(SignInvoice, ReferentTimeAndGroupChoice) {
  struct Case {
    std::optional<std::string> number;
    std::string dt;
    bool refused;
    std::int64_t revision;
  };
  const Case cases[] = {
      {"R-1", "2024-03-01T10:16:30+01:00", false, 2},  // 60 s ahead
      {"R-1", "2024-03-01T10:16:31+01:00", true, 0},   // 61 s
      {"R-1", "2024-03-01 10:16:31", true, 0},         // local time with a blank
      {std::nullopt, "2024-03-01T09:16:31Z", true, 0}, // checked without a number too
      {"R-1", "2023-06-01T10:00:00+02:00", false, 1},  // the old group
      {std::nullopt, "2023-06-01T10:00:00+02:00", false, 2},  // no number: chosen at the signing instant
      {"R-1", "2024-03-31 02:30:00", false, 2},       // skipped local hour: text kept, not checked
      {"R-1", "2024-03-31 03:30:00", true, 0},
  };
  for (const auto& c : cases) {
    FakeElement e;
    // The groups change over at the start of 2024, so a referent in June 2023 selects revision 1
    // and the signing instant in March 2024 selects revision 2.
    e.groups = std::vector{group_of("2020-01-01T00:00:00", 1), group_of("2024-01-01T00:00:00+01:00", 2)};
    lpfr::InvoiceRequest r = bread();
    r.referentDocumentNumber = c.number;
    r.referentDocumentDT = c.dt;
    TempDir dir;
    InvoiceJournal journal(dir.path());
    FenceBook fences(dir.path());
    auto result = sign_invoice(e, journal, fences, std::nullopt, r, hooks(dir.path()));
    if (c.refused) {
      ASSERT_FALSE(result) << c.dt;
      EXPECT_EQ(result.error().errors, (std::vector<lpfr::FieldError>{{"referentDocumentDT", {"2804"}}})) << c.dt;
    } else if (c.revision == 0 || !result) {
      ADD_FAILURE() << c.dt << " refused";
    } else {
      EXPECT_EQ(result->taxGroupRevision, c.revision) << c.dt;
      // The element signs the taxes of the receipt's group, at the signing instant.
      ASSERT_TRUE(e.last_group) << c.dt;
      EXPECT_EQ(e.last_group->groupId, c.revision) << c.dt;
      EXPECT_EQ(e.last_time, result->sdcDateTime) << c.dt;
    }
  }
}

// Only text without a zone is interpreted; with one, just the first blank changes. Fractions are
// cut, not rounded: 30.75 becomes 30. In the repeated October hour 02:30 takes +02:00, the offset
// before the clocks go back.
TEST_F(SignInvoice, NormalizeIssueTimeAcrossDaylightSaving) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"2024-03-01 10:15:30", "2024-03-01T10:15:30+01:00"},
      {"2024-03-01T10:15:30.75", "2024-03-01T10:15:30+01:00"},
      {"2024-07-01T10:00:00", "2024-07-01T10:00:00+02:00"},
      {"2024-03-31 02:30:00", "2024-03-31T02:30:00"},        // never occurs
      {"2024-10-27 02:30:00", "2024-10-27T02:30:00+02:00"},  // occurs twice: the earlier
      {"2024-10-27 03:30:00", "2024-10-27T03:30:00+01:00"},
      {"2024-03-01 10:15:30+05:00", "2024-03-01T10:15:30+05:00"},
      {"2024-03-01 10:15:30 x", "2024-03-01T10:15:30 x"},
      {"2024-03-01T10:15:30Z", "2024-03-01T10:15:30Z"},
      {"garbage", "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_issue_time(c.text), c.want) << c.text;
  EXPECT_EQ(format_receipt_time(signing_instant(kClock())), "01.03.2024. 10:15:30");
  // 1719820800 is 08:00:00 UTC in July. The result needs +02:00, so the offset is the one in force
  // at the given instant, not a fixed one for the zone.
  EXPECT_EQ(format_sdc_date_time(signing_instant(std::chrono::system_clock::time_point(std::chrono::seconds(1719820800)))),
            "2024-07-01T10:00:00+02:00");
}

TEST_F(SignInvoice, CardClockChecks) {
  // The clock gate.
  {
    FakeElement e;
    make_card(e);
    // The limit lies between the two values tried: 181 s is refused and 180 s is accepted, here
    // with the opposite sign, so the size counts and not the direction.
    offset_ = 181;
    auto result = sign(e, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "2400");
    EXPECT_NE(logged().find("card: not signing: the computer's clock is off by 181 s from the time server"),
              std::string::npos);
    offset_ = -180;
    EXPECT_TRUE(sign(e, std::nullopt));
    // Back to zero, so that the refusals below can come only from the last receipt's time.
    offset_ = 0;
  }
  // The last receipt's time, compared in UTC seconds.
  struct Case {
    std::string last;
    bool refused;
  };
  // The signing second is 09:15:30 UTC. 11:15:31+02:00 is 09:15:31 UTC, one second later, and is
  // refused; 11:15:29+02:00 is one second earlier and passes, although its local hour looks later.
  // A fraction within the same second does not count.
  const Case cases[] = {
      {"2024-03-01T10:15:31+01:00", true},
      {"2024-03-01T10:15:30.9+01:00", false},  // the same second
      {"2024-03-01T11:15:31+02:00", true},
      {"2024-03-01T11:15:29+02:00", false},
      {"2024-03-01T09:15:31", false},          // no zone: not read, not checked
      {"tomorrow", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    lpfr::InvoiceResult last;
    last.sdcDateTime = c.last;
    // The last receipt is journaled before the card and the journal object are created, so either
    // finds it whenever it reads.
    ASSERT_TRUE(append_journal_record(dir.path(), "", last));
    FakeElement e;
    e.card = std::make_unique<Card>(dir.path(), "", "none");
    InvoiceJournal journal(dir.path());
    FenceBook fences(dir.path());
    auto result = sign_invoice(e, journal, fences, std::nullopt, bread(), hooks(dir.path()));
    EXPECT_EQ(!result, c.refused) << c.last;
  }
  EXPECT_NE(logged().find("card: not signing: the computer's clock (2024-03-01T10:15:30.250+01:00) is before the "
                          "last receipt (2024-03-01 10:15:31 +01:00)"),
            std::string::npos)
      << logged();
}

// The options drop the picture and the text but not the URL, which is still built and returned.
TEST_F(SignInvoice, OptionsDropQrAndText) {
  FakeElement e;
  lpfr::InvoiceRequest r = bread();
  r.options = {true, true};
  auto result = sign(e, "x", r);
  ASSERT_TRUE(result);
  EXPECT_NE(result->verificationUrl, "");
  EXPECT_EQ(result->verificationQRCode, std::nullopt);
  EXPECT_EQ(result->journal, std::nullopt);
  // The stored record equals the returned result, so a later replay of "x" lacks the picture and
  // the text as well.
  EXPECT_EQ(find_journal_record(dir_.path(), "x").value(), *result);
  e.base.reset();
  r.options = {false, false};
  // Signed without an id, because "x" would be answered from the journal and the missing base
  // would never be noticed. Without a URL there is nothing to draw, even though the options ask
  // for the picture.
  auto no_base = sign(e, std::nullopt, r);
  ASSERT_TRUE(no_base);
  EXPECT_EQ(no_base->verificationUrl, "");
  EXPECT_EQ(no_base->verificationQRCode, std::nullopt);
}

// The first letter comes from the invoice type and the second from the transaction type, so ПР and
// РП are different receipts. The table holds all ten pairs, and the letters are Cyrillic: a Latin
// "P" looks the same but would not match.
TEST(CounterExtension, Table) {
  using I = lpfr::InvoiceType;
  using T = lpfr::TransactionType;
  const std::tuple<I, T, const char*> cases[] = {
      {I::Normal, T::Sale, "ПП"},   {I::Normal, T::Refund, "ПР"},   {I::ProForma, T::Sale, "РП"},
      {I::ProForma, T::Refund, "РР"}, {I::Copy, T::Sale, "КП"},     {I::Copy, T::Refund, "КР"},
      {I::Training, T::Sale, "ОП"}, {I::Training, T::Refund, "ОР"}, {I::Advance, T::Sale, "АП"},
      {I::Advance, T::Refund, "АР"},
  };
  for (const auto& [i, t, want] : cases) EXPECT_EQ(extension_to_string(i, t), want);
}

}  // namespace
}  // namespace vesk
