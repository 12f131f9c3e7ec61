#include "card/environment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

// std::to_string writes six decimals, so a rate of 20 enters the JSON as 20.000000 and is parsed
// as a floating-point number. The Cyrillic label takes non-ASCII text through the round trip.
nlohmann::json group(std::int64_t id, double rate) {
  return nlohmann::json::parse(R"({"validFrom":"2020-01-01T00:00:00","groupId":)" + std::to_string(id) +
                               R"(,"taxCategories":[{"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"rate":)" +
                               std::to_string(rate) + R"(,"label":"Ђ"}]}]})");
}

TEST(Environment, MergesCurrentGroupsAndReadsEndpoints) {
  // Group 2 is in both lists with different rates. The entry from allTaxRates must win (10, not
  // 99), and only group 3 is added, which makes three groups.
  nlohmann::json rates = {{"allTaxRates", {group(1, 20), group(2, 10)}},
                          {"currentTaxRates", {group(2, 99), group(3, 5)}}};
  nlohmann::json config = nlohmann::json::parse(
      R"({"endpoints":{"root":"https://tap.example/","vsdc":"https://vsdc.example/"},"ntpServer":"pool.example","other":[1]})");
  auto e = environment_from_answers("https://api.example//", 1000, rates, config);
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->taxRates.size(), 3u);
  EXPECT_EQ(e->taxRates[1].taxCategories[0].taxRates[0].rate, 10);
  EXPECT_EQ(e->taxRates[2].groupId, 3);
  EXPECT_EQ(e->apiUrl, "https://api.example//");
  EXPECT_EQ(e->verificationBase, "https://tap.example/");
  EXPECT_EQ(e->vsdc, "https://vsdc.example/");
  EXPECT_EQ(e->ntpServer, "pool.example");

  // allTaxRates alone is enough, even when empty and with a null configuration. currentTaxRates
  // alone is not, nor is an answer that is no object.
  EXPECT_TRUE(environment_from_answers("x", 0, {{"allTaxRates", nlohmann::json::array()}}, nullptr));
  EXPECT_FALSE(environment_from_answers("x", 0, {{"currentTaxRates", nlohmann::json::array()}}, nullptr));
  EXPECT_FALSE(environment_from_answers("x", 0, nlohmann::json::array(), nullptr));
}

TEST(Environment, FileRoundTripsAndToleratesMissingKeys) {
  nlohmann::json rates = {{"allTaxRates", {group(1, 20)}}};
  // The keys are deliberately out of order: nlohmann::json sorts object keys, so the text must
  // show "a" first.
  nlohmann::json config = nlohmann::json::parse(R"({"z":1,"endpoints":{"vsdc":"v"},"a":{"y":[],"b":2}})");
  auto e = environment_from_answers("https://api.example/", 1700000000, rates, config);
  ASSERT_TRUE(e);
  std::string text = write_environment_json(*e);
  EXPECT_EQ(text.rfind("{\n  \"apiUrl\": \"https://api.example/\",\n  \"fetchedAt\": 1700000000,\n", 0), 0u);
  EXPECT_NE(text.find("\n  \"configuration\": {\n    \"a\": {\n      \"b\": 2,\n      \"y\": []\n    },"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
  auto back = read_environment_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *e);

  auto partial = read_environment_json(R"({"apiUrl":"a","fetchedAt":5})");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->configuration.is_null());
  EXPECT_TRUE(partial->taxRates.empty());
  // A repeated key and text after the closing brace are errors, unlike a missing key.
  EXPECT_FALSE(read_environment_json(R"({"apiUrl":"a","apiUrl":"b"})"));
  EXPECT_FALSE(read_environment_json(R"({"apiUrl":"a"} x)"));
  auto arr = read_environment_json(R"(["a", 5, "r", "v", "n", [], {"k":1}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->configuration["k"], 1);
}

// TaxCore as a refresh meets it, on a clock of the test's own: silent (each
// fetch fails once its 15 s time-out has passed) or answering at once.
struct FakeTaxCore {
  std::int64_t now = 1'800'000'000;
  bool answers = false;
  std::vector<std::string> fetched;  // the apiUrls asked, in order

  EnvironmentSource source() {
    return {[this] { return now; },
            [this](std::string_view api_url, std::int64_t at) -> std::expected<Environment, std::string> {
              fetched.emplace_back(api_url);
              if (!answers) {
                now += 15;
                return std::unexpected("timed out");
              }
              return environment_from_answers(api_url, at, {{"allTaxRates", {group(2, 18)}}},
                                              {{"endpoints", {{"vsdc", "https://vsdc.example/"}}}});
            }};
  }
};

const std::string kApiUrl = "https://api.example/";

// A failed refresh is tried again only after the back-off, whatever made the
// environment due: reads in between give what is stored ("2400" when
// nothing is) without asking TaxCore; once it answers, its environment is
// used and stored.
TEST(Environment, AfterAFailedRefreshTheStoredEnvironmentServesUntilTheBackOffHasPassed) {
  struct Case {
    std::string name;
    std::int64_t age;         // of the stored environment's fetch
    bool configuration;       // the stored one has one
    bool stored;              // there is a taxcore.json at all
  };
  const std::vector<Case> cases = {
      {"six hours old and a second", 21601, true, true},
      {"without configuration", 0, false, true},
      {"nothing stored", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeTaxCore taxcore;
    const EnvironmentSource source = taxcore.source();
    auto old = environment_from_answers(kApiUrl, taxcore.now - c.age, {{"allTaxRates", {group(1, 20)}}},
                                        c.configuration ? nlohmann::json{{"k", 1}} : nlohmann::json());
    ASSERT_TRUE(old);
    if (c.stored) testing::write_text(dir / "taxcore.json", write_environment_json(*old));
    std::optional<Environment> cache;
    std::optional<FailedRefresh> failed;
    auto read = [&] { return cached_environment(cache, failed, dir.path(), kApiUrl, source); };
    auto expect_stored = [&](const std::expected<Environment, TaxCoreCode>& got) {
      if (c.stored) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *old);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "2400");
      }
    };

    expect_stored(read());
    ASSERT_EQ(taxcore.fetched.size(), 1u);
    const std::int64_t failed_at = taxcore.now;  // after the time-out
    for (std::int64_t later : {std::int64_t{0}, std::int64_t{1}, std::int64_t{60}, kRefreshBackoff - 1}) {
      SCOPED_TRACE(later);
      taxcore.now = failed_at + later;
      expect_stored(read());
      EXPECT_EQ(taxcore.fetched.size(), 1u);
    }
    taxcore.now = failed_at + kRefreshBackoff;
    expect_stored(read());
    EXPECT_EQ(taxcore.fetched.size(), 2u);

    taxcore.answers = true;
    taxcore.now += kRefreshBackoff;
    const std::int64_t answered_at = taxcore.now;
    auto fresh = read();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(taxcore.fetched.size(), 3u);
    EXPECT_EQ(fresh->fetchedAt, answered_at);
    EXPECT_EQ(fresh->taxRates.at(0).groupId, 2);
    EXPECT_EQ(read_environment_json(testing::read_text(dir / "taxcore.json")), *fresh);
    EXPECT_EQ(failed, std::nullopt);
    taxcore.now += 1;
    EXPECT_EQ(read(), *fresh);
    EXPECT_EQ(taxcore.fetched.size(), 3u);
  }
}

// The back-off belongs to the address that failed and to a clock that went
// forward: another card's address, or a clock set back before the failure,
// is fetched at once.
TEST(Environment, TheBackOffHoldsOnlyForTheFailedAddressAndAClockThatWentOn) {
  testing::TempDir dir;
  FakeTaxCore taxcore;
  const EnvironmentSource source = taxcore.source();
  std::optional<Environment> cache;
  std::optional<FailedRefresh> failed;
  EXPECT_FALSE(cached_environment(cache, failed, dir.path(), kApiUrl, source));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->apiUrl, kApiUrl);
  EXPECT_EQ(failed->at, taxcore.now);

  const std::string other = "https://api.example//";
  EXPECT_FALSE(cached_environment(cache, failed, dir.path(), other, source));
  EXPECT_EQ(taxcore.fetched, (std::vector<std::string>{kApiUrl, other}));

  taxcore.now -= 3600;
  EXPECT_FALSE(cached_environment(cache, failed, dir.path(), other, source));
  EXPECT_EQ(taxcore.fetched.size(), 3u);
  EXPECT_FALSE(cached_environment(cache, failed, dir.path(), other, source));
  EXPECT_EQ(taxcore.fetched.size(), 3u);
}

}  // namespace
}  // namespace vesk
