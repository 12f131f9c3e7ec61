/*
 * Checks the simulator through its public calls and through the exact bytes of its counter file,
 * then the element that stands for having none, and the choice between elements by mode. Each test
 * works in its own temporary folder, so counters never carry over from one to another. Signing
 * tests verify the PIN first, since without it sign() stops before it touches the file.
 */
#include "lpfr/simulator.h"

#include <gtest/gtest.h>

#include "lpfr/digest.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"
#include "startup.h"

namespace vesk {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One item per total, each with quantity 1 and its unit price equal to the total. Only the type
// and the totals affect what the simulator signs, so the name and label are fillers.
lpfr::InvoiceRequest request_of(lpfr::TransactionType type, std::vector<std::int64_t> totals) {
  lpfr::InvoiceRequest r;
  r.transactionType = type;
  for (auto t : totals) r.items.push_back({std::nullopt, "x", 1, {"Ђ"}, t, t});
  return r;
}

TEST(Simulator, PinLocksAndUnlocks) {
  TempDir dir;
  Simulator sim(dir.path());
  EXPECT_EQ(sim.pin_state(), "1500");
  // An empty tax-rate group is enough here and below, because the simulator ignores that argument.
  EXPECT_EQ(sim.sign(request_of(lpfr::TransactionType::Sale, {1}), lpfr::TaxRateGroup{}, "t").error(), "1500");
  EXPECT_FALSE(std::filesystem::exists(dir / "simulator.json"));  // nothing read or written

  // Changes just the last digit, to "1" if it was "0" and to "0" otherwise. The result differs
  // from whatever PIN the build sets and still has four characters, so it is refused for its
  // content, not its length.
  const std::string wrong_digit = std::string(kSimulatorPin.substr(0, 3)) + (kSimulatorPin[3] == '0' ? "1" : "0");
  struct Case {
    std::string pin;
    TaxCoreCode answer;
    std::optional<TaxCoreCode> state;
  };
  // The rows run in order on one simulator, and a good PIN stands before each bad one or run of
  // bad ones; that way a "1500" state shows a lock that the bad PIN caused.
  const Case cases[] = {
      {std::string(kSimulatorPin), "0100", std::nullopt},
      {wrong_digit, "2100", "1500"},  // a wrong PIN locks again
      {std::string(kSimulatorPin), "0100", std::nullopt},
      {std::string(kSimulatorPin) + "0", "2100", "1500"},  // five characters
      {"", "2100", "1500"},
      {std::string(kSimulatorPin), "0100", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim.verify_pin(c.pin), c.answer) << c.pin;
    EXPECT_EQ(sim.pin_state(), c.state) << c.pin;
  }
}

TEST(Simulator, CountsSalesAndRefundsInItsFile) {
  TempDir parent;
  const auto dir = parent / "not-yet";  // created on the first sign
  Simulator sim(dir);
  ASSERT_EQ(sim.verify_pin(std::string(kSimulatorPin)), "0100");

  auto sale =
      sim.sign(request_of(lpfr::TransactionType::Sale, {25000}), lpfr::TaxRateGroup{}, "2024-05-06T10:11:12+02:00");
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->transactionTypeCounter, 1u);
  EXPECT_EQ(sale->totalCounter, 1u);
  // The simulator has no internal data to encrypt and leaves this field empty.
  EXPECT_TRUE(sale->encryptedInternalData.empty());
  EXPECT_EQ(read_text(dir / "simulator.json"), R"({"sale":1,"refund":0})");
  // The amount is in 1/10000 units: 2.5 is 25000.
  const auto want = sha256_digest(std::string_view("2024-05-06T10:11:12+02:00|1|25000"));
  // Rebuilds the signed text by hand as time, total counter and amount joined with "|", which pins
  // the format as well as the hash.
  EXPECT_EQ(sale->signature, std::vector<std::uint8_t>(want.begin(), want.end()));

  // A first refund after one sale tells the two counters apart: 1 of its kind, 2 in total. The
  // negative item shows that amounts are summed with their sign, 10000 - 2500 = 7500.
  auto refund = sim.sign(request_of(lpfr::TransactionType::Refund, {10000, -2500}), lpfr::TaxRateGroup{}, "T");
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->transactionTypeCounter, 1u);
  EXPECT_EQ(refund->totalCounter, 2u);
  EXPECT_EQ(read_text(dir / "simulator.json"), R"({"sale":1,"refund":1})");
  const auto want2 = sha256_digest(std::string_view("T|2|7500"));
  EXPECT_EQ(refund->signature, std::vector<std::uint8_t>(want2.begin(), want2.end()));
}

TEST(Simulator, CounterFileForms) {
  struct Case {
    const char* text;
    SimulatorCounters want;
  };
  // A rejected text must give 0 and 0, never a partial result: {"sale":5} does not count as 5 and
  // 0. 4294967295 is the largest value a 32-bit counter holds, so one more is refused. Unknown
  // keys are skipped, but an array must have exactly two numbers.
  const Case cases[] = {
      {R"({"sale":3,"refund":1})", {3, 1}},
      {R"({"refund":1,"sale":3,"other":[1,2]})", {3, 1}},
      {"[5,2]", {5, 2}},
      {R"( {"sale":5} )", {0, 0}},
      {R"({"sale":5,"sale":6,"refund":1})", {0, 0}},
      {R"({"sale":-1,"refund":1})", {0, 0}},
      {R"({"sale":4294967296,"refund":1})", {0, 0}},
      {R"({"sale":4294967295,"refund":0})", {4294967295u, 0}},
      {R"({"sale":1.0,"refund":1})", {0, 0}},
      {R"({"sale":1,"refund":1} x)", {0, 0}},
      {"[5,2,1]", {0, 0}},
      {"not json", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "simulator.json", c.text);
    EXPECT_EQ(read_simulator_counters(dir.path()), c.want) << c.text;
  }
  // No file at all, unlike the last row above, where the file exists but is empty.
  TempDir empty;
  EXPECT_EQ(read_simulator_counters(empty.path()), (SimulatorCounters{0, 0}));
}

TEST(Simulator, DamagedFileRestartsAndUnwritableFileRefuses) {
  TempDir dir;
  // Starts from the array form, 5 sales and 2 refunds, so the next refund must be number 8 in
  // total and 3 of its kind. The object form is written from then on.
  write_text(dir / "simulator.json", "[5,2]");
  Simulator sim(dir.path());
  sim.verify_pin(std::string(kSimulatorPin));
  auto signed_invoice = sim.sign(request_of(lpfr::TransactionType::Refund, {1}), lpfr::TaxRateGroup{}, "t");
  ASSERT_TRUE(signed_invoice);
  EXPECT_EQ(signed_invoice->totalCounter, 8u);
  EXPECT_EQ(signed_invoice->transactionTypeCounter, 3u);

  // A data directory that is a file cannot hold the counters: "2220".
  write_text(dir / "file", "x");
  Simulator blocked(dir / "file");
  // With the PIN accepted, the refusal can come only from storing the counters.
  blocked.verify_pin(std::string(kSimulatorPin));
  EXPECT_EQ(blocked.sign(request_of(lpfr::TransactionType::Sale, {1}), lpfr::TaxRateGroup{}, "t").error(), "2220");
}

TEST(Simulator, FixedIdentityAndTaxRates) {
  TempDir dir;
  Simulator sim(dir.path());
  EXPECT_EQ(sim.kind(), "simulator");
  EXPECT_TRUE(sim.is_simulator());
  EXPECT_EQ(sim.version(), "0.0.0");
  EXPECT_EQ(sim.uid().value(), "SIMULATR");
  EXPECT_EQ(sim.taxpayer().value(),
            (Taxpayer{"СИМУЛАТОР", "Симулатор - развој", "Нема продајног места", "-", "-"}));
  EXPECT_EQ(sim.verification_url_base(), std::nullopt);
  EXPECT_EQ(sim.as_card(), nullptr);
  auto groups = sim.tax_rates().value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].validFrom, "2020-01-01T00:00:00");
  EXPECT_EQ(groups[0].groupId, 1);
  ASSERT_EQ(groups[0].taxCategories.size(), 3u);
  // Two labels share the zero rate within one category, and their order is part of the comparison.
  EXPECT_EQ(groups[0].taxCategories[2],
            (lpfr::TaxCategory{"Без ПДВ", 0, {{0, "Г"}, {0, "А"}}, 3}));
  EXPECT_EQ(groups[0].taxCategories[0], (lpfr::TaxCategory{"О-ПДВ", 0, {{20, "Ђ"}}, 1}));
}

TEST(NoSecureElement, FailsEverythingThatNeedsAnElement) {
  NoSecureElement none;
  EXPECT_EQ(none.kind(), "card");
  EXPECT_FALSE(none.is_simulator());
  EXPECT_EQ(none.version(), "");
  EXPECT_EQ(none.pin_state(), "1300");
  EXPECT_EQ(none.verify_pin("1234"), "1300");
  EXPECT_EQ(none.taxpayer().error(), "1300");
  EXPECT_EQ(none.uid().error(), "1300");
  // Tax rates fail with their own code, unlike the other failing calls, which give "1300".
  EXPECT_EQ(none.tax_rates().error(), "2400");
  EXPECT_EQ(none.verification_url_base(), std::nullopt);
  EXPECT_EQ(none.sign({}, lpfr::TaxRateGroup{}, "t").error(), "1300");
  EXPECT_EQ(none.as_card(), nullptr);
}

TEST(OpenSecureElement, BuildsTheElementOfTheMode) {
  TempDir dir;
  auto sim = open_secure_element(SecureElementMode::simulator, dir.path());
  EXPECT_EQ(sim->kind(), "simulator");
  EXPECT_EQ(sim->pin_state(), "1500");
  auto external = open_secure_element(SecureElementMode::external, dir.path());
  EXPECT_EQ(external->kind(), "card");
  // kind() cannot tell this element from a real card, as both say "card"; as_card() can, so the
  // card modes below are checked through it.
  EXPECT_EQ(external->as_card(), nullptr);
  EXPECT_EQ(external->tax_rates().error(), "2400");
  for (auto mode : {SecureElementMode::card, SecureElementMode::vpfrcard}) {
    auto card = open_secure_element(mode, dir.path());
    EXPECT_NE(card->as_card(), nullptr);
  }
}

}  // namespace
}  // namespace vesk
