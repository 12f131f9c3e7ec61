/*
 * Tests the JSON forms of the invoice result and the tax-rate records by writing, reading back and
 * comparing. One sample result feeds the result tests: it is read from its object and array forms,
 * and then from texts with one spot altered to provoke a given refusal. The tax-rate test starts
 * from parsed JSON instead and ends with the key lookups.
 */
#include "lib/invoice_result_json.h"

#include <gtest/gtest.h>

#include "lib/json_write.h"

namespace lpfr {
namespace {

// The values are picked for their edges: the largest 32-bit counter, the smallest 64-bit revision,
// quotes inside a name, Cyrillic texts, an empty district and an absent journal. The whole total
// 12 checks that doubles are written with a decimal point.
InvoiceResult sample_result() {
  InvoiceResult r;
  r.requestedBy = "AAAA0000";
  r.sdcDateTime = "2024-05-06T10:11:12.123+02:00";
  r.invoiceCounter = "12/34ПП";
  r.invoiceCounterExtension = "ПП";
  r.invoiceNumber = "AAAA0000-AAAA0000-34";
  r.taxItems = {{0, "Ђ", 20.575, 20, "О-ПДВ"}, {2, "Г", 0.0001, 0, "Без ПДВ"}};
  r.verificationUrl = "https://v.example/v/?vl=A%2B";
  r.verificationQRCode = "R0lGODlh";
  r.journal = std::nullopt;
  r.messages = "Успешно";
  r.signedBy = "AAAA0000";
  r.encryptedInternalData = "AAEC";
  r.signature = "AwQF";
  r.totalCounter = 4294967295u;
  r.transactionTypeCounter = 33;
  r.totalAmount = 12;
  r.taxGroupRevision = INT64_MIN;
  r.businessName = "Фирма \"Д\"";
  r.tin = "123456789";
  r.locationName = "Радња";
  r.address = "Улица 1";
  r.district = "";
  r.mrc = "LV-0001-vesk-00";
  return r;
}

std::expected<InvoiceResult, std::string> read_result(std::string_view text) {
  JsonTextReader r(text);
  auto v = deserialize_invoice_result(r);
  // The deserializer stops behind the value, so what follows it is checked separately. Without
  // this step the array with one element too many could not be refused by the trailing characters
  // check.
  if (v) {
    if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  }
  return v;
}

TEST(InvoiceResultJson, RecordFormRoundTripsAndValueFormSortsKeys) {
  InvoiceResult r = sample_result();
  std::string record = write_json(invoice_result_to_record(r));
  // rfind with start 0 can match only at the beginning, so this tests the prefix and with it the
  // order of the first keys.
  EXPECT_EQ(record.rfind(R"({"requestedBy":"AAAA0000","sdcDateTime")", 0), 0u);
  EXPECT_NE(record.find(R"("taxItems":[{"categoryType":0,"label":"Ђ","amount":20.575,"rate":20.0,"categoryName")"),
            std::string::npos);
  EXPECT_NE(record.find(R"("journal":null)"), std::string::npos);
  EXPECT_NE(record.find(R"("totalAmount":12.0)"), std::string::npos);
  auto back = read_result(record);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Writing the re-read result must give the same text, which also catches differences that
  // comparing structs would miss, such as a changed key order.
  EXPECT_EQ(write_json(invoice_result_to_record(*back)), record);

  std::string value = write_json(invoice_result_to_value(r));
  EXPECT_EQ(value.rfind(R"({"address":"Улица 1","businessName")", 0), 0u);
  EXPECT_NE(value.find(R"("taxItems":[{"amount":20.575,"categoryName":"О-ПДВ","categoryType":0,"label":"Ђ","rate":20.0})"),
            std::string::npos);
  EXPECT_NE(value.find(R"("verificationQRCode":"R0lGODlh","verificationUrl")"), std::string::npos);
  // The sorted form is read by the same function, which shows that the order of keys in an object
  // does not matter.
  auto v2 = read_result(value);
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(*v2, r);
}

TEST(InvoiceResultJson, ArrayFormAndOptionalTexts) {
  InvoiceResult r = sample_result();
  nlohmann::ordered_json rec = invoice_result_to_record(r);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // Dropping the keys leaves the values in declared order, which is the array form of the record.
  for (auto& [k, v] : rec.items()) arr.push_back(v);
  auto back = read_result(write_json(arr));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  // Leaves 22 of the 23 values. The two added afterwards bring the array to 24, one more than the
  // record has.
  arr.erase(arr.size() - 1);
  auto short_form = read_result(write_json(arr));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().substr(0, 60), "invalid length 22, expected struct InvoiceResult with 23 ele");
  arr.push_back("mrc");
  arr.push_back("extra");
  auto long_form = read_result(write_json(arr));
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error().substr(0, 19), "trailing characters");

  // verificationQRCode missing from an object reads as absent, "" as present.
  nlohmann::ordered_json obj = invoice_result_to_record(r);
  obj.erase("verificationQRCode");
  // The sample's journal is absent, so reading "" as present cannot be a leftover from it.
  obj["journal"] = "";
  auto missing = read_result(write_json(obj));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->verificationQRCode);
  EXPECT_EQ(missing->journal, std::optional<std::string>(""));
}

TEST(InvoiceResultJson, RefusalsNameTheField) {
  std::string record = write_json(invoice_result_to_record(sample_result()));
  // Swaps the first occurrence of one piece of the valid record and returns the error without its
  // position, or "ok" if the text was accepted. The inner EXPECT_NE guards against a piece that no
  // longer occurs in the sample.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = record;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    auto r = read_result(t);
    return r ? std::string("ok") : r.error().substr(0, r.error().find(" at line"));
  };
  EXPECT_EQ(with(R"("requestedBy":"AAAA0000")", R"("requestedBy":null)"), "invalid type: null, expected a string");
  EXPECT_EQ(with(R"("tin":"123456789")", R"("tin":"123456789","tin":"123456789")"), "duplicate field `tin`");
  EXPECT_EQ(with(R"("tin":"123456789",)", ""), "missing field `tin`");
  // One above the largest 32-bit value, just as 9223372036854775808 and 256 below are one above
  // the largest signed 64-bit and unsigned 8-bit values.
  EXPECT_EQ(with(R"("totalCounter":4294967295)", R"("totalCounter":4294967296)"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(with(R"("taxGroupRevision":-9223372036854775808)", R"("taxGroupRevision":9223372036854775808)"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(with(R"("categoryType":2)", R"("categoryType":256)"), "invalid value: integer `256`, expected u8");
  // No field is called x, yet its value must still be well formed: the comma in [1,} promises
  // another element and a brace follows.
  EXPECT_EQ(with(R"("mrc":)", R"("x":{"a":[1,},"mrc":)"), "expected value");
  // The rest of the original list moves under the key zz, so the text stays well formed and the
  // map in place of the list is the one thing to refuse.
  EXPECT_EQ(with(R"("taxItems":[)", R"("taxItems":{"a":1},"zz":[)"), "invalid type: map, expected a sequence");
}

TEST(TaxRateJson, ValueFormsReadAndWriteInOrder) {
  // Mixes both forms in one list: the second group and the second rate are arrays of field values.
  // The rate "10" is a string and is not converted to a number.
  auto groups = deserialize_tax_rate_group_value(nlohmann::json::parse(R"([
    {"validFrom":"2020-01-01T00:00:00","groupId":7,"taxCategories":[
      {"name":"О-ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rate":20,"label":"Ђ"},["10","Е"]]}]},
    ["2024-01-01T00:00:00", 8, []]])"));
  ASSERT_FALSE(groups);  // "10" is not a number
  EXPECT_EQ(groups.error(), "invalid type: string \"10\", expected f64");

  auto ok = deserialize_tax_rate_group_value(nlohmann::json::parse(R"([
    {"validFrom":"2020-01-01T00:00:00","groupId":7,"taxCategories":[
      {"name":"О-ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rate":20,"label":"Ђ"},[10,"Е"]]}]},
    ["2024-01-01T00:00:00", 8, []]])"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].taxCategories[0].taxRates[1].label, "Е");
  EXPECT_EQ(write_json(tax_rate_groups_to_value(*ok)),
            R"([{"groupId":7,"taxCategories":[{"categoryType":0,"name":"О-ПДВ","orderId":1,"taxRates":[{"label":"Ђ","rate":20.0},{"label":"Е","rate":10.0}]}],"validFrom":"2020-01-01T00:00:00"},{"groupId":8,"taxCategories":[],"validFrom":"2024-01-01T00:00:00"}])");
  std::string record = write_json(tax_rate_groups_to_record(*ok));
  EXPECT_EQ(record.substr(0, 64), R"([{"validFrom":"2020-01-01T00:00:00","groupId":7,"taxCategories":)");
  JsonTextReader r(record);
  auto again = deserialize_tax_rate_group(r);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *ok);

  // In turn: an object where the list belongs, one value too many, one too few, and an object that
  // lacks a key. The errors have no position because the input is already parsed.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"([["x",1,[],4]])", "invalid length 4, expected fewer elements in array"},
      {R"([["x",1]])", "invalid length 2, expected struct TaxRateGroup with 3 elements"},
      {R"([{"validFrom":"x","groupId":1}])", "missing field `taxCategories`"},
  };
  for (auto [text, want] : bad) {
    auto g = deserialize_tax_rate_group_value(nlohmann::json::parse(text));
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error(), want);
  }
  // A hit gives the place in declared order. A miss gives the number of fields, so the wrong case
  // in "GroupId" yields 3 and an unknown rate key 2.
  EXPECT_EQ(tax_rate_group_field("groupId"), 1);
  EXPECT_EQ(tax_rate_group_field("GroupId"), 3);
  EXPECT_EQ(tax_category_field("orderId"), 3);
  EXPECT_EQ(tax_rate_field("x"), 2);
}

}  // namespace
}  // namespace lpfr
