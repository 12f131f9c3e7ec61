/*
 * Checks the choice of a rate group by time, the lookup of a rate by label and the tax computed
 * per label. Group selection and tax amounts run through tables of cases whose failures print the
 * case's time or description. The tax tests share one fixture group that covers category types 0,
 * 1 and 2, one type the calculation does not list, and a rate large enough to reach the integer
 * limit.
 */
#include "tax/tax_rates.h"

#include <limits>

#include <gtest/gtest.h>

namespace lpfr {

// Stands outside the unnamed namespace, beside TaxItem, so that GoogleTest finds it by
// argument-dependent lookup. The int cast keeps the 8-bit type from printing as a character.
void PrintTo(const TaxItem& t, std::ostream* os) {
  *os << "{" << int(t.categoryType) << " " << t.label << " " << t.amount << " " << t.rate << " "
      << t.categoryName << "}";
}

namespace {

TaxRateGroup group_from(std::string valid_from, std::int64_t id) {
  return TaxRateGroup{std::move(valid_from), id, {}};
}

TEST(SelectTaxRateGroup, GreatestValidFromNotLaterThanTime) {
  // The groups are out of date order and one has an unreadable validFrom, so the result cannot
  // come from taking the last entry, and the unreadable one has to be skipped.
  const std::vector<TaxRateGroup> groups = {
      group_from("2020-01-01T00:00:00", 1), group_from("2024-01-01T00:00:00Z", 2),
      group_from("not a date", 3),          group_from("2022-05-01T00:00:00", 4),
      group_from("2022-05-01T02:00:00+02:00", 5),  // the same instant as group 4
  };
  // Zones count: 2024-01-01T00:30:00+01:00 is 23:30 UTC on 31 December, before group 2 starts, so
  // group 5 still holds. Group 5 beats group 4 because it is later in the list.
  const struct {
    const char* time;
    std::int64_t id;  // 0: none
  } cases[] = {
      {"2021-06-01T12:00:00", 1},        {"2023-06-01T12:00:00", 5},
      {"2024-06-01T12:00:00", 2},        {"2024-01-01T00:00:00", 2},  // inclusive bound
      {"2023-12-31T23:59:59", 5},        {"2024-01-01T00:30:00+01:00", 5},
      {"2019-12-31T23:59:59", 0},        {"yesterday", 0},
  };
  for (const auto& c : cases) {
    const TaxRateGroup* g = select_tax_rate_group(groups, c.time);
    EXPECT_EQ(g ? g->groupId : 0, c.id) << c.time;
  }
  EXPECT_EQ(select_tax_rate_group({}, "2024-01-01T00:00:00"), nullptr);
}

class TaxItems : public ::testing::Test {
 protected:
  // ПДВ and Остало are separate categories of type 0, which lets a case show that their rates add
  // up to one base.
  TaxRateGroup group_{"2020-01-01T00:00:00", 7, {
      {"ПДВ", 0, {{20, "Ђ"}, {10, "Е"}, {0, "Г"}}, 1},
      {"Акциза", 2, {{5, "А"}, {100, "Ж"}}, 2},
      {"Такса", 1, {{10, "Б"}}, 3},
      {"Остало", 0, {{20, "В"}}, 4},
      {"Непознато", 9, {{20, "Д"}}, 5},
      {"Огромно", 2, {{1e300, "Ш"}}, 6},
  }};

  static InvoiceItem item(double total, double quantity, std::vector<std::string> labels) {
    InvoiceItem it;
    it.name = "x";
    it.quantity = quantity;
    it.labels = std::move(labels);
    // Converts currency units to 1/10000; adding 0.5 makes the truncating cast round to nearest
    // for totals that are not negative, so 123.45 becomes 1234500.
    it.totalAmount = static_cast<std::int64_t>(total * 10000 + 0.5);
    it.unitPrice = it.totalAmount;
    return it;
  }
};

TEST_F(TaxItems, FindsLabelsByteForByteOrUpperCased) {
  auto r = find_tax_rate(group_.taxCategories, "ђ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first->name, "ПДВ");
  EXPECT_EQ(r->second->label, "Ђ");
  EXPECT_EQ(find_tax_rate(group_.taxCategories, "Б")->first->orderId, 3);
  EXPECT_FALSE(find_tax_rate(group_.taxCategories, "Z"));
  EXPECT_FALSE(find_tax_rate(group_.taxCategories, ""));
}

TEST_F(TaxItems, TaxPerLabel) {
  // Converted to double just as compute_tax_items converts its sum, so the saturated amount
  // compares equal.
  const double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 10000;
  // Some sums by hand: Ђ and Е on 120 share the divisor 130, giving 18.4615 and 9.2308. Е and Г on
  // the next 120 divide by 110, giving Е another 10.9091, so Е totals 20.1399. With Ж the base is
  // 50 - 100 = -50, and Ђ gives -50 * 20 / 120 = -8.3333.
  const struct {
    const char* what;
    std::vector<InvoiceItem> items;
    std::vector<TaxItem> expected;
  } cases[] = {
      {"type 0 rate 20 on 120", {item(120, 1, {"Ђ"})}, {{0, "Ђ", 20, 20, "ПДВ"}}},
      {"type 0 rate 10 on 110", {item(110, 1, {"Е"})}, {{0, "Е", 10, 10, "ПДВ"}}},
      {"four decimals", {item(123.45, 2, {"Ђ"})}, {{0, "Ђ", 20.575, 20, "ПДВ"}}},
      {"per-unit tax first", {item(75, 3, {"А", "Ђ"})},
       {{2, "А", 15, 5, "Акциза"}, {0, "Ђ", 10, 20, "ПДВ"}}},
      {"contained tax, then type 0 on the rest", {item(132, 1, {"Б", "Ђ"})},
       {{1, "Б", 12, 10, "Такса"}, {0, "Ђ", 20, 20, "ПДВ"}}},
      {"type 0 rates share one base", {item(130, 1, {"Е", "В"})},
       {{0, "Е", 10, 10, "ПДВ"}, {0, "В", 20, 20, "Остало"}}},
      {"unknown type is applied like type 0 but not in the base", {item(130, 1, {"Д", "Е"})},
       {{9, "Д", 23.6364, 20, "Непознато"}, {0, "Е", 11.8182, 10, "ПДВ"}}},
      {"each item rounded before the sum", {item(0.01, 1, {"Ђ"}), item(0.01, 1, {"Ђ"})},
       {{0, "Ђ", 0.0034, 20, "ПДВ"}}},
      {"labels in order of first occurrence", {item(120, 1, {"Ђ", "Е"}), item(120, 1, {"Е", "Г"})},
       {{0, "Ђ", 18.4615, 20, "ПДВ"}, {0, "Е", 20.1399, 10, "ПДВ"}, {0, "Г", 0, 0, "ПДВ"}}},
      {"lower-case label reported as the group writes it", {item(120, 1, {"ђ"})},
       {{0, "Ђ", 20, 20, "ПДВ"}}},
      {"per-unit tax above the total", {item(50, 1, {"Ж", "Ђ"})},
       {{2, "Ж", 100, 100, "Акциза"}, {0, "Ђ", -8.3333, 20, "ПДВ"}}},
      {"unknown labels add nothing", {item(120, 1, {"Z"}), item(10, 1, {})}, {}},
      {"beyond 64 bits stops at the limit", {item(1, 1, {"Ш"}), item(1, 1, {"Ш"})},
       {{2, "Ш", kMax, 1e300, "Огромно"}}},
  };
  for (const auto& c : cases) {
    const auto got = compute_tax_items(c.items, group_);
    // Must be an ASSERT: a wrong size ends the test before the loop indexes past the expected
    // items.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.expected[i].label) << c.what;
      EXPECT_EQ(got[i].categoryType, c.expected[i].categoryType) << c.what;
      EXPECT_EQ(got[i].categoryName, c.expected[i].categoryName) << c.what;
      EXPECT_EQ(got[i].rate, c.expected[i].rate) << c.what;
      // Amounts may differ by a few units in the last place, while the rate above is copied from
      // the group and has to match exactly.
      EXPECT_DOUBLE_EQ(got[i].amount, c.expected[i].amount) << c.what;
    }
  }
}

}  // namespace
}  // namespace lpfr
