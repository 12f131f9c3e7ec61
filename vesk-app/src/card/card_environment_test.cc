// The TaxCore environment of a card: the virtual card behind a private
// pcscd and the TaxCore stand-in over HTTPS. Run by
// tests/e2e/test_card_environment.py (see virtual_card_test_util.h);
// skipped without the harness.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/card.h"
#include "card/card_ops.h"
#include "card/environment.h"
#include "card/virtual_card_test_util.h"
#include "lpfr/journal_files.h"
#include "lpfr/sign_invoice.h"
#include "platform/time/local_time.h"
#include "tax/datetime.h"
#include "tax/tax_rates.h"

namespace vesk {
namespace {

using nlohmann::json;
using vcard::card_log;
using vcard::control;
using vcard::standin;
using vcard::standin_fetches;
using vcard::standin_state;

// The Unix time that the environment code sees during these tests. Moving it makes a cached
// environment old without waiting.
std::atomic<std::int64_t> g_now{0};
std::int64_t fake_now() { return g_now.load(); }

// Gives the file's exact bytes, or "" when it cannot be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// card object reads it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A tax rate group in TaxCore's JSON form with one VAT category and one rate. The extra braces
// around the category and the rate make them lists of one.
json group_json(std::int64_t id, const char* valid_from, const char* label, double rate) {
  return {{"validFrom", valid_from},
          {"groupId", id},
          {"taxCategories",
           {{{"name", "VAT"}, {"categoryType", 0}, {"orderId", 1},
             {"taxRates", {{{"rate", rate}, {"label", label}}}}}}}};
}

class CardEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vcard::use_harness(true)) GTEST_SKIP() << "needs the virtual card and TaxCore harness";
    ASSERT_EQ(vcard::fresh_card().size(), 2u);
    info_ = control({{"op", "info"}})["info"];
    api_url_ = info_["apiUrl"];
    standin({{"reset", true}});
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/vesk-env-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_now = unix_seconds_now();
    set_environment_clock_for_testing(fake_now);
  }

  // Runs after a skipped SetUp too, when dir_ is still empty and there is nothing to remove. The
  // clock hook outlives the fixture, so it is taken back here.
  void TearDown() override {
    set_environment_clock_for_testing(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Card objects made by one test share dir_, so a later one finds the taxcore.json that an
  // earlier one left, as after a restart.
  std::unique_ptr<Card> new_card() {
    return create_card(dir_, "AB-1234", "", std::string("vesk-000000000000000000000000"));
  }

  std::filesystem::path file() const { return dir_ / "taxcore.json"; }

  json info_;
  std::string api_url_;
  std::filesystem::path dir_;
};

TEST_F(CardEnvironment, FetchedOnceThenServedFromTheCacheAndTheFile) {
  auto card = new_card();
  auto env = get_environment(*card);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->apiUrl, api_url_);
  EXPECT_EQ(env->fetchedAt, g_now.load());
  // allTaxRates [1, 2] and currentTaxRates [2 changed]: group 2 as listed first.
  ASSERT_EQ(env->taxRates.size(), 2u);
  EXPECT_EQ(env->taxRates[1].groupId, 2);
  EXPECT_EQ(env->taxRates[1].taxCategories.size(), 4u);
  EXPECT_EQ(env->verificationBase, api_url_ + "v/");
  EXPECT_EQ(env->vsdc, api_url_ + "vsdc/");
  EXPECT_EQ(env->ntpServer, "127.0.0.1");
  EXPECT_EQ(env->configuration["taxCoreApi"], api_url_);
  // The trailing "/" of the apiUrl is not doubled before "api".
  std::string prefix = api_url_.substr(api_url_.find('/', 8));
  EXPECT_EQ(standin_state()["requests"],
            json({prefix + "api/v3/tax-rates", prefix + "api/v3/configuration"}));

  // The file must hold the whole environment, including fetchedAt, since a later card object
  // judges its age from there.
  auto on_disk = read_environment_json(read_file(file()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(*on_disk, *env);

  // None of the calls from here on may reach TaxCore. The count at the end is still 1, the two
  // requests above being one fetch.
  EXPECT_EQ(*get_environment(*card), *env);
  EXPECT_EQ(card_tax_rates(*card)->size(), 2u);
  EXPECT_EQ(card_verification_url_base(*card), api_url_ + "v/");
  EXPECT_EQ(environment_configuration(*card), env->configuration);
  // A new card object (after a settings change) starts from the file.
  auto again = new_card();
  EXPECT_EQ(*get_environment(*again), *env);
  EXPECT_EQ(standin_fetches(), 1);
}

TEST_F(CardEnvironment, RefreshedAfterSixHoursAndKeptWhenTaxCoreFails) {
  auto card = new_card();
  const std::int64_t start = g_now;
  ASSERT_TRUE(get_environment(*card));
  // The limit itself is still fresh: at an age of 21600 seconds nothing is fetched, at 21601 the
  // environment is renewed.
  g_now = start + 21600;
  ASSERT_TRUE(get_environment(*card));
  EXPECT_EQ(standin_fetches(), 1);

  standin({{"taxRates", {{"allTaxRates", {group_json(7, "2024-06-01T00:00:00", "Ђ", 18)}}}}});
  g_now = start + 21601;
  auto refreshed = get_environment(*card);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(standin_fetches(), 2);
  ASSERT_EQ(refreshed->taxRates.size(), 1u);
  EXPECT_EQ(refreshed->taxRates[0].groupId, 7);
  EXPECT_EQ(read_environment_json(read_file(file()))->fetchedAt, start + 21601);

  // Old and TaxCore failing: the old groups are given out, no code.
  standin({{"status", 500}});
  // The refreshed environment dates from start + 21601, so its age is now 21602 seconds, just
  // enough for another try.
  g_now = start + 2 * 21601 + 1;
  auto kept = get_environment(*card);
  ASSERT_TRUE(kept) << kept.error();
  // Equality covers fetchedAt as well: a failed try does not make the old environment look new,
  // which is why the next card object tries again.
  EXPECT_EQ(*kept, *refreshed);
  EXPECT_EQ(standin_fetches(), 3);
  // A new card object reads the kept file and tries again, still getting it.
  auto restarted = new_card();
  EXPECT_EQ(*get_environment(*restarted), *refreshed);
  EXPECT_EQ(standin_fetches(), 4);

  // A fetchedAt in the future never counts as old.
  standin({{"status", nullptr}});
  // The clock goes back behind the cached fetchedAt, giving an age of -21601 seconds. TaxCore
  // answers again by now, so a fetch would show as a fifth one.
  g_now = start;
  ASSERT_TRUE(get_environment(*card));
  EXPECT_EQ(standin_fetches(), 4);
}

TEST_F(CardEnvironment, FileOfAnotherCardDamagedOrWithoutConfigurationIsFetchedAgain) {
  struct Case {
    std::string name;
    std::string text;  // of taxcore.json; {now} and {url} filled in
    bool fetched;
  };
  const std::string now = std::to_string(g_now.load());
  // Group 99 marks an environment that came from the prepared file; TaxCore's own answer has two
  // groups.
  const std::string rates = R"([{"validFrom":"2020-01-01T00:00:00","groupId":99,"taxCategories":[]}])";
  // Builds the text by hand, so that a case can leave out the configuration, cut the text short or
  // repeat a key.
  auto object = [&](const std::string& url, bool with_configuration) {
    return R"({"apiUrl":")" + url + R"(","fetchedAt":)" + now +
           R"(,"verificationBase":"old","vsdc":"","ntpServer":"","taxRates":)" + rates +
           (with_configuration ? R"(,"configuration":{"k":1}})" : "}");
  };
  std::string without_slash = api_url_.substr(0, api_url_.size() - 1);
  // The file counts only when its apiUrl equals the card's exactly, so one slash more or less is
  // enough to fetch. The last case inserts a second "vsdc" right after the opening brace, which
  // makes the text unreadable although each value is valid.
  const std::vector<Case> cases = {
      {"the card's", object(api_url_, true), false},
      {"the card's, array form",
       R"([")" + api_url_ + R"(",)" + now + R"(,"old","","",)" + rates + R"(,{"k":1}])", false},
      {"one more trailing slash", object(api_url_ + "/", true), true},
      {"no trailing slash", object(without_slash, true), true},
      {"another card", object("https://api.other.test/", true), true},
      {"without configuration", object(api_url_, false), true},
      {"damaged", object(api_url_, true).substr(0, 40), true},
      {"a key twice", object(api_url_, true).replace(1, 0, R"("vsdc":"",)"), true},
  };
  // Each case starts with no fetches counted and a new card object, because one that already holds
  // an environment would not need the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin({{"clear", true}});
    write_file(file(), c.text);
    auto card = new_card();
    auto env = get_environment(*card);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(standin_fetches(), c.fetched ? 1 : 0);
    EXPECT_EQ(env->apiUrl, api_url_);
    if (c.fetched) {
      EXPECT_EQ(env->taxRates.size(), 2u);
      EXPECT_EQ(read_environment_json(read_file(file()))->apiUrl, api_url_);
    } else {
      ASSERT_EQ(env->taxRates.size(), 1u);
      EXPECT_EQ(env->taxRates[0].groupId, 99);
      // A file that is used stays byte for byte as it was, even in the array form. Only a fetch
      // writes it.
      EXPECT_EQ(read_file(file()), c.text);
    }
  }
}

TEST_F(CardEnvironment, NoEnvironmentUntilTaxCoreGivesAUsableOne) {
  struct Case {
    std::string name;
    json switches;
    bool usable;
  };
  // Both requests must succeed with JSON, and allTaxRates must be a list. A missing
  // currentTaxRates or a configuration that is not an object still leaves usable tax rates.
  const std::vector<Case> cases = {
      {"error status", {{"status", 500}}, false},
      {"error status of the configuration", {{"statusFor", {{"configuration", 503}}}}, false},
      {"configuration not JSON", {{"raw", {{"configuration", "<html>"}}}}, false},
      {"tax rates with text after the JSON", {{"raw", {{"tax-rates", R"({"allTaxRates":[]} x)"}}}}, false},
      {"no allTaxRates", {{"taxRates", {{"currentTaxRates", json::array()}}}}, false},
      {"allTaxRates not a list", {{"taxRates", {{"allTaxRates", 5}}}}, false},
      {"no currentTaxRates", {{"taxRates", {{"allTaxRates", {group_json(1, "2020-01-01T00:00:00", "Ђ", 20)}}}}}, true},
      {"configuration not an object", {{"raw", {{"configuration", "[1,2]"}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A usable case leaves a file behind. Without this the next case would be served from it, and
    // the check that a failure writes no file would mean nothing.
    std::filesystem::remove(file());
    standin({{"reset", true}});
    standin(c.switches);
    auto card = new_card();
    auto env = get_environment(*card);
    EXPECT_EQ(static_cast<bool>(env), c.usable) << (env ? "" : env.error());
    EXPECT_EQ(std::filesystem::exists(file()), c.usable);
    if (!c.usable) {
      // The failure reaches callers in two forms: those that return a code pass on "2400", those
      // that return an optional give none.
      EXPECT_EQ(env.error(), "2400");
      EXPECT_EQ(card_tax_rates(*card).error(), "2400");
      EXPECT_EQ(card_verification_url_base(*card), std::nullopt);
      EXPECT_EQ(environment_configuration(*card), std::nullopt);
      EXPECT_EQ(vsdc_url(*card).error(), "2400");
    } else if (c.name == "configuration not an object") {
      // The rates are kept, but the verification address came from the configuration and is now
      // empty. card_verification_url_base turns that empty text into none.
      EXPECT_EQ(environment_configuration(*card), std::nullopt);
      EXPECT_EQ(env->verificationBase, "");
      EXPECT_EQ(card_verification_url_base(*card), std::nullopt);
    }
  }
}

TEST_F(CardEnvironment, WithoutTheCardTheFileIsNotUsed) {
  auto card = new_card();
  ASSERT_TRUE(get_environment(*card));
  control({{"op", "remove"}});
  // Waits until the removal is visible, since otherwise the next call could still find the card
  // present.
  vcard::wait_presence(vcard::readers()[1], false);
  // The environment is both in memory and in the file here, yet neither is given out: the first
  // check uses the old card object, the second a new one.
  EXPECT_EQ(get_environment(*card).error(), "1300");
  EXPECT_EQ(get_environment(*new_card()).error(), "1300");
  EXPECT_EQ(card_verification_url_base(*card), std::nullopt);
}

TEST_F(CardEnvironment, VsdcUrlDropsAnEnvironmentWithoutOneAndFetchesAgain) {
  json configuration = {{"endpoints", {{"root", "https://tap.test/"}}}, {"ntpServer", "ntp.test"}};
  standin({{"configuration", configuration}});
  auto card = new_card();
  ASSERT_TRUE(get_environment(*card));
  // The first fetch stored an environment without a vsdc address. vsdc_url drops it and fetches
  // once more, making two, and gives "2400" when the new one has none either.
  EXPECT_EQ(vsdc_url(*card).error(), "2400");
  EXPECT_EQ(standin_fetches(), 2);
  // The second fetch wrote the file again.
  EXPECT_EQ(read_environment_json(read_file(file()))->vsdc, "");

  configuration["endpoints"]["vsdc"] = "https://vsdc.test/";
  standin({{"configuration", configuration}});
  // The stored environment is not old, so only the missing address causes this third fetch. Once
  // an address is there, the call below is served without another.
  auto vsdc = vsdc_url(*card);
  ASSERT_TRUE(vsdc) << vsdc.error();
  EXPECT_EQ(*vsdc, "https://vsdc.test/");
  EXPECT_EQ(standin_fetches(), 3);
  EXPECT_EQ(*vsdc_url(*card), "https://vsdc.test/");
  EXPECT_EQ(standin_fetches(), 3);
  EXPECT_EQ(read_environment_json(read_file(file()))->vsdc, "https://vsdc.test/");
}

TEST_F(CardEnvironment, SlowTaxCoreTimesOutAndTheOldEnvironmentStays) {
  auto card = new_card();
  auto first = get_environment(*card);
  ASSERT_TRUE(first);
  standin({{"delay", 16}});
  g_now = g_now + 21601;
  auto kept = get_environment(*card);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->fetchedAt, first->fetchedAt);
  EXPECT_EQ(standin_fetches(), 2);
  // The card remembers the failure: its next reads wait for no other fetch
  // until the back-off has passed.
  EXPECT_EQ(card_tax_rates(*card)->size(), first->taxRates.size());
  EXPECT_EQ(environment_configuration(*card), first->configuration);
  EXPECT_EQ(standin_fetches(), 2);
  standin({{"delay", 0}});
  g_now = g_now + kRefreshBackoff;
  EXPECT_EQ(get_environment(*card)->fetchedAt, g_now.load());
  EXPECT_EQ(standin_fetches(), 3);
}

// The Sign Invoice payload of the virtual card's log: after the 7-byte
// extended-length header.
struct Payload {
  std::vector<std::uint8_t> bytes;
  // Reads `size` bytes as a big-endian number: 01 00 gives 256. A size up to 8 fits the result,
  // and at() throws when the payload is too short, so the test fails instead of reading past the
  // end.
  std::uint64_t number(std::size_t offset, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes.at(offset + i);
    return value;
  }
};

// The log holds each command as hex text. For Sign Invoice the first 14 digits are the header and
// the last four the expected length, so a 74-byte payload is read from digits 14 to 161 of 166.
// The last such command wins; without one the payload is empty.
Payload last_sign_payload() {
  Payload payload;
  for (const std::string& apdu : card_log()) {
    if (!apdu.starts_with("8813")) continue;
    payload.bytes.clear();
    for (std::size_t i = 14; i + 4 < apdu.size(); i += 2) {
      payload.bytes.push_back(static_cast<std::uint8_t>(std::stoi(apdu.substr(i, 2), nullptr, 16)));
    }
  }
  return payload;
}

TEST_F(CardEnvironment, CardSignGivesTheCardsCountersAndSumsTaxPerCategory) {
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  lpfr::InvoiceRequest input;
  input.buyerId = "10:123";
  // Amounts are in ten-thousandths and include the tax: 1,200,000 is 120.00, of which 20 % VAT is
  // 20.00.
  input.items = {
      {std::nullopt, "a", 1, {"Ђ"}, 1'200'000, 1'200'000},  // VAT 20 %: 20.00
      {std::nullopt, "b", 1, {"Е"}, 1'100'000, 1'100'000},  // VAT 10 %: 10.00
      {std::nullopt, "c", 1, {"А"}, 500'000, 500'000},      // no VAT: 0
      {std::nullopt, "d", 1, {"Ж"}, 1'050'000, 1'050'000},  // Eco 5 %, orderId of VAT: 5.00
      {std::nullopt, "e", 1, {"X"}, 100'000, 100'000},      // no such label: no tax entry
  };
  const std::string time = "2025-06-01T10:00:00+02:00";
  auto groups = card_tax_rates(*card);
  ASSERT_TRUE(groups) << groups.error();
  const lpfr::TaxRateGroup* current = lpfr::select_tax_rate_group(*groups, time);
  const lpfr::TaxRateGroup* older = lpfr::select_tax_rate_group(*groups, "2024-06-01T10:00:00+02:00");
  // The second half of the test needs two different groups, one for each time.
  ASSERT_TRUE(current && older && current->groupId != older->groupId);
  // Reading the log also empties it, so this call discards the commands sent so far.
  card_log();
  auto signed_invoice = card_sign(*card, input, *current, time);
  ASSERT_TRUE(signed_invoice) << signed_invoice.error();
  // The counters are compared with the card's own state after signing, so the answer must have
  // been cut at the right places.
  json state = control({{"op", "state"}});
  EXPECT_EQ(signed_invoice->totalCounter, state["totalCounter"].get<std::uint32_t>());
  EXPECT_EQ(signed_invoice->transactionTypeCounter, state["typeCounters"][0].get<std::uint32_t>());
  EXPECT_EQ(signed_invoice->signature.size(), 256u);
  EXPECT_EQ(signed_invoice->encryptedInternalData.size(), 256u);

  Payload p = last_sign_payload();
  // 58 fixed bytes, the last of them the number of tax entries, then 8 bytes for each entry: one
  // for the category's orderId and seven for the amount.
  ASSERT_EQ(p.bytes.size(), 58u + 2 * 8);
  EXPECT_EQ(p.number(0, 8), static_cast<std::uint64_t>(*lpfr::parse_datetime(time)) * 1000);
  // The total covers all five items, 395.00, including the one whose label is unknown.
  EXPECT_EQ(p.number(50, 7), 3'950'000u);
  EXPECT_EQ(p.bytes[57], 2);
  EXPECT_EQ(p.bytes[58], 1);
  // Entries are summed by orderId: 20.00 and 10.00 VAT plus 5.00 Eco share orderId 1 and give
  // 35.00. The item without VAT still gets its own entry with 0.
  EXPECT_EQ(p.number(59, 7), 350'000u);
  EXPECT_EQ(p.bytes[66], 2);
  EXPECT_EQ(p.number(67, 7), 0u);

  // The taxes come from the group given, whatever the signing time: the
  // older group has no Eco category, so its item adds no tax.
  auto with_older = card_sign(*card, input, *older, time);
  ASSERT_TRUE(with_older) << with_older.error();
  EXPECT_EQ(with_older->totalCounter, signed_invoice->totalCounter + 1);
  p = last_sign_payload();
  ASSERT_EQ(p.bytes.size(), 58u + 2 * 8);
  EXPECT_EQ(p.number(0, 8), static_cast<std::uint64_t>(*lpfr::parse_datetime(time)) * 1000);
  // Without the 5.00 of the Eco item, 30.00 is left for orderId 1.
  EXPECT_EQ(p.number(59, 7), 300'000u);

  // A time that does not read: "2806", nothing sent.
  card_log();
  EXPECT_EQ(card_sign(*card, input, *current, "June 2025").error(), "2806");
  EXPECT_THAT(card_log(), ::testing::Not(::testing::Contains(::testing::StartsWith("8813"))));
}

// After a change of rates, a refund of an older receipt is taxed by the
// group of the referent document's time, on the receipt and in what the
// card signs alike; the card still gets the signing time.
TEST_F(CardEnvironment, ReferentReceiptSignsTheTaxesItPrints) {
  // The same label stands for 10 % until the end of 2024 and for 20 % after, so the tax amount
  // shows which group was used.
  standin({{"taxRates",
            {{"allTaxRates",
              {group_json(1, "2020-01-01T00:00:00", "Ђ", 10), group_json(2, "2025-01-01T00:00:00", "Ђ", 20)}}}}});
  auto card = new_card();
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  lpfr::InvoiceRequest request;
  request.transactionType = lpfr::TransactionType::Refund;
  request.referentDocumentNumber = "AAAA0000-AAAA0000-1";
  request.referentDocumentDT = "2024-06-01T10:00:00+02:00";
  // 110.00 contains 10.00 of tax at 10 %, but 18.33 at 20 %.
  request.items = {{std::nullopt, "a", 1, {"Ђ"}, 1'100'000, 1'100'000}};
  request.payment = {{1'100'000, lpfr::PaymentType::Cash}};
  card_log();
  InvoiceJournal journal(dir_);
  FenceBook fences(dir_);
  auto result = sign_invoice(*card, journal, fences, std::nullopt, request, SigningHooks{});
  ASSERT_TRUE(result) << result.error().code << result.error().text;
  EXPECT_EQ(result->taxGroupRevision, 1);
  ASSERT_EQ(result->taxItems.size(), 1u);
  EXPECT_DOUBLE_EQ(result->taxItems[0].rate, 10);

  Payload p = last_sign_payload();
  ASSERT_EQ(p.bytes.size(), 58u + 8);
  // The card gets the receipt's own time, not that of the referent document which chose the group.
  EXPECT_EQ(p.number(0, 8), static_cast<std::uint64_t>(*lpfr::parse_datetime(result->sdcDateTime)) * 1000);
  EXPECT_EQ(p.bytes[58], 1);
  // Compares the signed tax with the printed one first; the fixed number below then rules out that
  // both are wrong in the same way.
  EXPECT_EQ(p.number(59, 7), static_cast<std::uint64_t>(to_ten_thousandths(result->taxItems[0].amount)));
  EXPECT_EQ(p.number(59, 7), 100'000u);
}

TEST_F(CardEnvironment, SigningWithoutEnvironmentAsksNothingOfTheCard) {
  standin({{"status", 500}});
  auto card = new_card();
  // The PIN is verified first, so a locked card cannot be the reason for the refusal.
  ASSERT_EQ(card->verify_pin("1234"), "0100");
  lpfr::InvoiceRequest request;
  request.items = {{std::nullopt, "a", 1, {"Ђ"}, 1'200'000, 1'200'000}};
  request.payment = {{1'200'000, lpfr::PaymentType::Cash}};
  card_log();
  InvoiceJournal journal(dir_);
  FenceBook fences(dir_);
  auto result = sign_invoice(*card, journal, fences, std::nullopt, request, SigningHooks{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "2400");
  // The tax rates are needed before anything is signed, so a failure to get them leaves the card's
  // counters alone.
  EXPECT_THAT(card_log(), ::testing::Not(::testing::Contains(::testing::StartsWith("8813"))));
}

}  // namespace
}  // namespace vesk
