/*
 * Hand-built TaxCore answers go through environment_from_answers, so no card or network is needed.
 * The first test checks how the two rate lists merge and where the endpoints end up. The second
 * sends the result through write_environment_json and read_environment_json, then tries
 * incomplete, malformed and array-shaped text.
 */
#include "card/environment.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
