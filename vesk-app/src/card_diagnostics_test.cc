#include "card_diagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/card.h"
#include "card/card_ops.h"
#include "card/virtual_card_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using vcard::control;
using vcard::standin;

// Covers both ends of the printable range: 253402300799 is the last second of year 9999 and one
// more gives "". Negative input must borrow from the previous day, so -1 is 23:59:59 on 31
// December 1969. The int64 limits show that extreme input gives "" too.
TEST(CardDiagnosticsTime, Rfc3339InUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1'740'787'200, "2025-03-01T00:00:00+00:00"},
      {951'825'599, "2000-02-29T11:59:59+00:00"},
      {-62'167'219'200, "0000-01-01T00:00:00+00:00"},
      {253'402'300'799, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, ""},
      {-62'167'219'201, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds), c.text) << c.seconds;
}

// Run by tests/e2e/test_card_environment.py against the virtual card and
// the TaxCore stand-in; skipped without them.
class CardDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves before dir_ is set; TearDown still runs and relies on the empty path to do
    // nothing.
    if (!vcard::use_harness(true)) GTEST_SKIP() << "needs the virtual card and TaxCore harness";
    std::vector<std::string> names = vcard::fresh_card();
    ASSERT_EQ(names.size(), 2u);
    reader_ = names[1];
    info_ = control({{"op", "info"}})["info"];
    standin({{"reset", true}});
    char pattern[] = "/tmp/vesk-diag-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be a writable array and holds the real
    // name only after this call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string run() {
    std::ostringstream out;
    EXPECT_EQ(run_card_diagnostics(dir_, out), 0);
    return out.str();
  }

  // The first block with the PIN tries and amount texts given.
  std::string first_block(const std::string& tries, const std::string& amount) const {
    std::string api_url = info_["apiUrl"];
    // The block ends without a line feed, so a test can append the next line or compare it with a
    // cut report.
    return "reader: " + reader_ + "\napplet: 3.2.2\nPIN tries left: " + tries +
           "\nuid: " + info_["uid"].get<std::string>() + "\ntin: " + info_["tin"].get<std::string>() +
           "\nbusiness: " + info_["business"].get<std::string>() +
           "\nshop: " + info_["shop"].get<std::string>() +
           "\naddress: " + info_["street"].get<std::string>() + ", " +
           info_["locality"].get<std::string>() + ", " + info_["state"].get<std::string>() +
           "\nTaxCore.API: " + api_url +
           "\nvalid: 2024-01-01T00:00:00+00:00 .. 2034-01-01T00:00:00+00:00"
           "\nsale+refund / limit: " + amount;
  }

  std::string amounts() const {
    // Asks for the sum at the time of the call, so the expected text matches the card's present
    // state.
    json state = control({{"op", "state"}});
    return std::to_string(state["sum"].get<std::uint64_t>()) + " / 10000000000";
  }

  std::string reader_;
  json info_;
  std::filesystem::path dir_;
};

TEST_F(CardDiagnostics, ReportsTheCardAndItsEnvironment) {
  // A count other than the 3 of a fresh card shows that the report reads the number from the card.
  control({{"op", "set"}, {"key", "tries"}, {"value", 2}});
  std::string api_url = info_["apiUrl"];
  EXPECT_EQ(run(), first_block("2", amounts()) + "\nverification: " + api_url +
                       "v/\ntax rate groups: 2\n");
  // What the diagnostics may leave behind: the device key and taxcore.json.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "taxcore.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "device-key.p8"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(CardDiagnostics, FailedReadsShowTheirStatusWords) {
  control({{"op", "fault"}, {"ins", 0x16}, {"sw", "6985"}});
  control({{"op", "fault"}, {"ins", 0x14}, {"sw", "6A82"}});
  std::string report = run();
  // Only the part before the verification line is compared. The two failed reads must show their
  // status words in place while every other line of the block stays intact.
  EXPECT_EQ(report.substr(0, report.find("\nverification: ")), first_block("? (6985)", "? (6A82)"));
}

TEST_F(CardDiagnostics, EnvironmentNotAvailableGivesTheFetchError) {
  standin({{"status", 500}});
  std::string api_url = info_["apiUrl"];
  EXPECT_EQ(run(), first_block("3", amounts()) +
                       "\nenvironment: not available (2400) HTTP status 500 from " + api_url +
                       "api/v3/tax-rates\n");
  // A failed fetch must not leave an environment file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "taxcore.json"));
}

TEST_F(CardDiagnostics, CardNotAvailable) {
  std::ofstream(dir_ / "config.json") << R"({"reader": " No Such Reader "})";
  EXPECT_EQ(run(), "card: not available (1300)\n");
  std::filesystem::remove(dir_ / "config.json");
  control({{"op", "remove"}});
  // Wait until the reader shows no card, or the report could still find the old one.
  vcard::wait_presence(reader_, false);
  EXPECT_EQ(run(), "card: not available (1300)\n");
}

TEST_F(CardDiagnostics, LeavesAnotherSessionOnTheCardAsItWas) {
  // The running instance's card object, unlocked.
  auto running = create_card(dir_, "AB-1234", "", std::string("vesk-000000000000000000000000"));
  ASSERT_EQ(running->verify_pin("1234"), "0100");
  std::string report = run();
  // With start position 0, rfind tests only for a prefix. It proves that the report reached the
  // card; otherwise the checks below would show nothing about sharing it.
  EXPECT_EQ(report.rfind("reader: " + reader_ + "\n", 0), 0u) << report;
  // The PIN was verified before the report ran, so these two calls on the same object show that
  // its session still works.
  EXPECT_EQ(running->pin_state(), std::nullopt);
  auto status = card_amount_status(*running);
  EXPECT_TRUE(status) << status.error();
}

}  // namespace
}  // namespace vesk
