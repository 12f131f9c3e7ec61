#include "lib/invoice_request.h"

#include <functional>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lpfr {

// GoogleTest finds this printer by argument-dependent lookup on FieldError, so it has to stand in
// lpfr itself and not in the unnamed namespace below. A failed comparison then shows entries such
// as {"payment" 2807} instead of raw bytes.
void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{\"" << e.property << "\"";
  for (const auto& code : e.errors) *os << " " << code;
  *os << "}";
}

namespace {

using Json = nlohmann::json;
using Errors = std::vector<FieldError>;

// Builds an error with exactly one code, the only form the parser is expected to return.
FieldError E(std::string property, std::string code) { return {std::move(property), {std::move(code)}}; }

// The single error expected when the body cannot be read as a JSON object at all. Its property is
// empty because no field can be blamed.
const Errors kBodyError = {E("", "2806")};

// A valid request; the cases below change one thing in it.
Json base_request() {
  // The Cyrillic name and label send multi-byte UTF-8 through every case built on this request.
  // Optional members such as cashier and options are left out, so a test can add them without
  // creating a repeated key.
  return Json::parse(R"({
    "invoiceType": "Normal", "transactionType": "Sale",
    "payment": [{"amount": 120.5, "paymentType": "Cash"}],
    "items": [{"name": "Хлеб", "quantity": 1, "labels": ["Ђ"], "unitPrice": 120.5, "totalAmount": 120.5}]
  })");
}

// The base request with the value at `pointer` set to the JSON text `value`
// (which keeps its number kind), or removed when `value` is empty.
std::string with(const std::string& pointer, const std::string& value) {
  // A fresh copy for each call, so one case cannot leave its change behind for the next.
  Json body = base_request();
  const Json::json_pointer p(pointer);
  if (value.empty()) {
    // Erasing by key works on objects only, so a pointer used for removal must name an object
    // member: /items/0/name is fine, /items/0 would throw.
    body[p.parent_pointer()].erase(p.back());
  } else {
    // The subscript creates a member that is not there yet, which is how rows can add /cashier or
    // /options. Parsing the value keeps 4 an integer and 4.0 a double, a difference the parser
    // under test reacts to.
    body[p] = Json::parse(value);
  }
  // The parser takes text, so the changed object is written out again. The keys come out in byte
  // order, whatever order they were set in.
  return body.dump();
}

// Here n counts repetitions of c, not bytes: chars(50, "ш") is 50 characters but 100 bytes. The
// length limits can thus be tested in characters.
std::string chars(std::size_t n, const std::string& c = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += c;
  return s;
}

// Turns raw text into a JSON string literal, quotes and escapes included, as with() expects. A tab
// inside s, for example, becomes the escape \t.
std::string quoted(const std::string& s) { return Json(s).dump(); }

// Here value is JSON text, so a string needs its own quotes; an empty value removes the member.
// The errors are the whole expected list, in order.
struct RejectCase {
  std::string pointer, value;
  Errors errors;
};

// The other tests rely on this one: if the base request were refused, a fault found in a changed
// copy would prove nothing. It also pins the money scale, as 120.5 times 10000 is 1205000.
TEST(InvoiceRequest, BaseRequestIsValid) {
  auto r = parse_invoice_request(base_request().dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payment, (std::vector<Payment>{{1205000, PaymentType::Cash}}));
  // Stops the test before items[0] is read from a vector that might be empty.
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "Хлеб");
  EXPECT_EQ(r->items[0].labels, std::vector<std::string>{"Ђ"});
  EXPECT_EQ(r->items[0].totalAmount, 1205000);
  EXPECT_FALSE(r->cashier.has_value());
  EXPECT_EQ(r->options, InvoiceOptions{});
}

// Comparing the complete list means that an extra error or a changed order fails the row. The
// property blamed need not be the one that was changed: a buyerCostCenterId without a buyerId
// gives 2800 on buyerId, and a referent date without a number gives 2800 on
// referentDocumentNumber.
TEST(InvoiceRequest, SingleFieldFaults) {
  const std::string rdn = "/referentDocumentNumber";
  // Item prices must be whole hundredths, that is multiples of 100 units: 1.005 is 10050 units and
  // is refused. Among the quantities, 1.23456 has too many decimals, 100000000000 too many integer
  // digits and 12345678901.1234 too many digits in all, while AcceptedValues takes 1.2345,
  // 99999999999 and 1234567890.1234. Labels are compared without regard to case once numbers have
  // become text, so 1 and "1" clash. Only the first repeat is reported: A, a, A, Б, б yields
  // labels[1] alone.
  const RejectCase cases[] = {
      // enums
      {"/invoiceType", "5", {E("invoiceType", "2805")}},
      {"/invoiceType", R"("4")", {E("invoiceType", "2805")}},
      {"/invoiceType", "4.0", {E("invoiceType", "2805")}},
      {"/invoiceType", "-1", {E("invoiceType", "2805")}},
      {"/invoiceType", R"(" normal")", {E("invoiceType", "2805")}},
      {"/invoiceType", "true", {E("invoiceType", "2805")}},
      {"/invoiceType", "null", {E("invoiceType", "2800")}},
      {"/transactionType", "", {E("transactionType", "2800")}},
      {"/transactionType", "2", {E("transactionType", "2805")}},
      // texts
      {"/cashier", "true", {E("cashier", "2806")}},
      {"/cashier", "[]", {E("cashier", "2806")}},
      {"/cashier", quoted(chars(51)), {E("cashier", "2803")}},
      {"/buyerId", quoted(chars(21)), {E("buyerId", "2803")}},
      {"/buyerId", R"("  ")", {E("buyerId", "2805")}},
      {"/buyerCostCenterId", quoted(chars(51)), {E("buyerCostCenterId", "2801")}},
      {"/buyerCostCenterId", R"("X")", {E("buyerId", "2800")}},
      {"/buyerCostCenterId", "7", {E("buyerCostCenterId", "2806")}},
      {"/invoiceNumber", quoted(chars(61)), {E("invoiceNumber", "2803")}},
      // referent document
      {"/transactionType", R"("Refund")", {E("referentDocumentNumber", "2800")}},
      {"/invoiceType", R"("Copy")", {E("referentDocumentNumber", "2800")}},
      {rdn, R"("AAAAAAAA-BBBBBBBB-")", {E("referentDocumentNumber", "2806")}},
      {rdn, R"("AAAAAAAA-BBBBBBB-1")", {E("referentDocumentNumber", "2806")}},
      {rdn, R"("AAAAAAAA-BBBBBBBB-1-2")", {E("referentDocumentNumber", "2806")}},
      {rdn, R"("AAAAAAAA-BBBBBBBB-12a")", {E("referentDocumentNumber", "2806")}},
      {rdn, R"("AAAAAAAABBBBBBBB12")", {E("referentDocumentNumber", "2806")}},
      {rdn, R"("AAAAAAAÄ-BBBBBBBB-1")", {E("referentDocumentNumber", "2806")}},
      {rdn, quoted(chars(51)), {E("referentDocumentNumber", "2803")}},
      {"/referentDocumentDT", R"("2024-01-01T10:00:00")", {E("referentDocumentNumber", "2800")}},
      {"/referentDocumentDt", R"("2024-01-01T10:00:00")", {E("referentDocumentNumber", "2800")}},
      {"/referentDocumentDt", R"("bad")", {E("referentDocumentDt", "2805")}},
      // date-times
      {"/dateAndTimeOfIssue", R"("2024-13-01T10:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("1899-12-31T10:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-01X10:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-01T10:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-00T10:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-01T24:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-01T10:00:60")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("2024-01-01T10:00:00+1")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", R"("+024-01-01T10:00:00")", {E("dateAndTimeOfIssue", "2805")}},
      {"/dateAndTimeOfIssue", quoted("2024-01-01T10:00:00" + chars(22, "Z")), {E("dateAndTimeOfIssue", "2803")}},
      {"/dateAndTimeOfIssue", "20240101", {E("dateAndTimeOfIssue", "2806")}},
      // payment
      {"/payment", "", {E("payment", "2800")}},
      {"/payment", R"({"amount": 1})", {E("payment", "2800")}},
      {"/payment", "[]", {E("payment", "2807")}},
      {"/payment", "[5]", {E("payment[0].amount", "2800"), E("payment[0].paymentType", "2800")}},
      {"/payment/0/amount", "1e14", {E("payment[0].amount", "2804")}},
      {"/payment/0/amount", "-1", {E("payment[0].amount", "2804")}},
      {"/payment/0/amount", R"("5")", {E("payment[0].amount", "2806")}},
      {"/payment/0/amount", "null", {E("payment[0].amount", "2800")}},
      {"/payment/0/paymentType", "7", {E("payment[0].paymentType", "2805")}},
      {"/payment/0/paymentType", R"("wire transfer")", {E("payment[0].paymentType", "2805")}},
      // items
      {"/items", "", {E("items", "2800")}},
      {"/items", "[]", {E("items", "2807")}},
      {"/items", "[5]",
       {E("items[0].name", "2800"), E("items[0].quantity", "2800"), E("items[0].labels", "2800"),
        E("items[0].unitPrice", "2800"), E("items[0].totalAmount", "2800")}},
      {"/items/0/gtin", R"("1234567")", {E("items[0].gtin", "2803")}},
      {"/items/0/gtin", R"("123456789012345")", {E("items[0].gtin", "2803")}},
      {"/items/0/gtin", "12345678", {E("items[0].gtin", "2806")}},
      {"/items/0/name", "", {E("items[0].name", "2800")}},
      {"/items/0/name", R"("  ")", {E("items[0].name", "2800")}},
      {"/items/0/name", "5", {E("items[0].name", "2800")}},
      {"/items/0/name", quoted(chars(2049, "ж")), {E("items[0].name", "2803")}},
      {"/items/0/quantity", "0.0009", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "0", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "-2", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "1e11", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "100000000000", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "1.23456", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", "12345678901.1234", {E("items[0].quantity", "2804")}},
      {"/items/0/quantity", R"("2")", {E("items[0].quantity", "2806")}},
      {"/items/0/quantity", R"(" ")", {E("items[0].quantity", "2805")}},
      {"/items/0/quantity", R"("")", {E("items[0].quantity", "2805")}},
      {"/items/0/quantity", "true", {E("items[0].quantity", "2806")}},
      {"/items/0/quantity", "null", {E("items[0].quantity", "2800")}},
      {"/items/0/labels", R"("Ђ")", {E("items[0].labels", "2800")}},
      {"/items/0/labels", "", {E("items[0].labels", "2800")}},
      {"/items/0/labels", "[]", {E("items[0].labels", "2807")}},
      {"/items/0/labels", R"(["Ђ", "ђ"])", {E("items[0].labels[1]", "2805")}},
      {"/items/0/labels", R"(["A", "a", "A", "Б", "б"])", {E("items[0].labels[1]", "2805")}},
      {"/items/0/labels", R"([1, "1"])", {E("items[0].labels[1]", "2805")}},
      {"/items/0/labels", R"(["", "Ђ"])", {E("items[0].labels[0]", "2806")}},
      {"/items/0/labels", R"(["Ђ", null])", {E("items[0].labels[1]", "2806")}},
      {"/items/0/labels", R"(["Ђ", ["Е"]])", {E("items[0].labels[1]", "2806")}},
      {"/items/0/unitPrice", "1.005", {E("items[0].unitPrice", "2804")}},
      {"/items/0/totalAmount", "0.001", {E("items[0].totalAmount", "2804")}},
      {"/items/0/totalAmount", "1e20", {E("items[0].totalAmount", "2804")}},
      // options
      {"/options", R"({"omitQRCodeGen": true})", {E("options.omitQRCodeGen", "2805")}},
      {"/options", R"({"omitQRCodeGen": 2})", {E("options.omitQRCodeGen", "2805")}},
      {"/options", R"({"omitQRCodeGen": 1.0})", {E("options.omitQRCodeGen", "2805")}},
      {"/options", R"({"omitQRCodeGen": "yes"})", {E("options.omitQRCodeGen", "2805")}},
      {"/options", R"({"OMITTEXTUALREPRESENTATION": -1})", {E("options.omitTextualRepresentation", "2805")}},
  };
  for (const auto& c : cases) {
    const std::string body = with(c.pointer, c.value);
    auto r = parse_invoice_request(body);
    // Reading error() is only allowed when there is no value, so this must be an ASSERT. It ends
    // the whole test at the first body wrongly accepted, whereas a wrong list below lets the loop
    // go on.
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), c.errors) << body;
  }
}

struct AcceptCase {
  std::string pointer, value;
  // A predicate instead of an expected request, so that each row looks only at the field it
  // changes.
  std::function<bool(const InvoiceRequest&)> check;
};

TEST(InvoiceRequest, AcceptedValues) {
  using R = const InvoiceRequest&;
  // Holds JSON text with its quotes, since it is passed as a value; in SingleFieldFaults the same
  // name holds a pointer.
  const std::string rdn = R"("AB12CD34-EF56GH78-1234")";
  // Many rows sit just inside a limit whose far side is in SingleFieldFaults: a date-time of 19
  // characters plus 21 more makes 40 and passes, 41 gives 2803. Text is trimmed before it is
  // measured, so 50 letters between white space still fit cashier. A payment of 12.345 is kept as
  // 123450, because whole hundredths are demanded of item prices only, and a unitPrice of 1.00001
  // passes because it becomes 10000 units. Month lengths are not checked: February 31 passes, day
  // 00 does not.
  const AcceptCase cases[] = {
      {"/invoiceType", R"("NORMAL")", [](R r) { return r.invoiceType == InvoiceType::Normal; }},
      {"/invoiceType", "4", [](R r) { return r.invoiceType == InvoiceType::Advance; }},
      {"/invoiceType", R"("ProForma")", [](R r) { return r.invoiceType == InvoiceType::ProForma; }},
      {"/transactionType", R"("SALE")", [](R r) { return r.transactionType == TransactionType::Sale; }},
      {"/cashier", "5678", [](R r) { return r.cashier == "5678"; }},
      {"/cashier", "-12", [](R r) { return r.cashier == "-12"; }},
      {"/cashier", "2.0", [](R r) { return r.cashier == "2.0"; }},
      {"/cashier", "18446744073709551615", [](R r) { return r.cashier == "18446744073709551615"; }},
      {"/cashier", "1e20", [](R r) { return r.cashier == "1e+20"; }},
      {"/cashier", R"(" \u00a0 ")", [](R r) { return !r.cashier; }},
      {"/cashier", "null", [](R r) { return !r.cashier; }},
      {"/cashier", quoted(" " + chars(50, "ш") + "\t"), [](R r) { return r.cashier == chars(50, "ш"); }},
      {"/referentDocumentNumber", rdn, [](R r) { return r.referentDocumentNumber == "AB12CD34-EF56GH78-1234"; }},
      {"/dateAndTimeOfIssue", R"("2024-02-31T10:00:00")",
       [](R r) { return r.dateAndTimeOfIssue == "2024-02-31T10:00:00"; }},
      {"/dateAndTimeOfIssue", R"(" 2024-01-01 10:00:00 ")",
       [](R r) { return r.dateAndTimeOfIssue == "2024-01-01 10:00:00"; }},
      {"/dateAndTimeOfIssue", R"("2024-01-01T10:00:00.1234567Z")", [](R r) { return r.dateAndTimeOfIssue.has_value(); }},
      {"/dateAndTimeOfIssue", quoted("2024-01-01T10:00:00" + chars(21, "Z")), [](R r) { return r.dateAndTimeOfIssue.has_value(); }},
      {"/dateAndTimeOfIssue", R"("2024-01-01T10:00:00+01:00")", [](R r) { return r.dateAndTimeOfIssue.has_value(); }},
      {"/payment/0/amount", "12.345", [](R r) { return r.payment[0].amount == 123450; }},
      {"/payment/0/amount", "0", [](R r) { return r.payment[0].amount == 0; }},
      {"/payment/0/paymentType", "6", [](R r) { return r.payment[0].paymentType == PaymentType::MobileMoney; }},
      {"/payment/0/paymentType", R"("WireTransfer")", [](R r) { return r.payment[0].paymentType == PaymentType::WireTransfer; }},
      {"/items/0/unitPrice", "1.00001", [](R r) { return r.items[0].unitPrice == 10000; }},
      {"/items/0/quantity", "0.001", [](R r) { return r.items[0].quantity == 0.001; }},
      {"/items/0/quantity", "99999999999", [](R r) { return r.items[0].quantity == 99999999999.0; }},
      {"/items/0/quantity", "1.2345", [](R r) { return r.items[0].quantity == 1.2345; }},
      {"/items/0/quantity", "1234567890.1234", [](R r) { return r.items[0].quantity == 1234567890.1234; }},
      {"/items/0/gtin", R"("12345678")", [](R r) { return r.items[0].gtin == "12345678"; }},
      {"/items/0/gtin", R"("12345678901234")", [](R r) { return r.items[0].gtin == "12345678901234"; }},
      {"/items/0/name", quoted(chars(2048, "ж")), [](R r) { return r.items[0].name.size() == 4096; }},
      {"/items/0/labels", R"([" ђ ", 1.5, 7, "Е"])",
       [](R r) { return r.items[0].labels == std::vector<std::string>{"ђ", "1.5", "7", "Е"}; }},
      {"/options", R"({"OMITQRCODEGEN": "1"})", [](R r) { return r.options.omitQRCodeGen; }},
      {"/options", R"({"omitQRCodeGen": 1, "omitTextualRepresentation": " 1 "})",
       [](R r) { return r.options.omitQRCodeGen && r.options.omitTextualRepresentation; }},
      {"/options", R"({"omitQRCodeGen": 0, "omitTextualRepresentation": null})",
       [](R r) { return r.options == InvoiceOptions{}; }},
      // The first matching key in byte order decides; the later one is never read.
      {"/options", R"({"OMITQRCODEGEN": "1", "omitQRCodeGen": "bad"})", [](R r) { return r.options.omitQRCodeGen; }},
      {"/options", R"("omitQRCodeGen")", [](R r) { return r.options == InvoiceOptions{}; }},
      {"/options", R"([1])", [](R r) { return r.options == InvoiceOptions{}; }},
  };
  for (const auto& c : cases) {
    const std::string body = with(c.pointer, c.value);
    auto r = parse_invoice_request(body);
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << body << " -> " << r.error()[0].property << " " << r.error()[0].errors[0];
    EXPECT_TRUE(c.check(*r)) << body;
  }
}

// A refund needs the number of its referent document, and the date is accepted only along with
// that number, so all three are set together. The wire key ends in Dt, while the struct member
// ends in DT.
TEST(InvoiceRequest, RefundWithReferentDocument) {
  Json body = base_request();
  body["transactionType"] = "refund";
  body["referentDocumentNumber"] = "AB12CD34-EF56GH78-1234";
  body["referentDocumentDt"] = "2024-01-01T10:00:00";
  auto r = parse_invoice_request(body.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->transactionType, TransactionType::Refund);
  EXPECT_EQ(r->referentDocumentDT, "2024-01-01T10:00:00");
}

TEST(InvoiceRequest, KeyMatchingAndDuplicates) {
  // The bodies are joined by hand because a Json object keeps one value per key and would lose the
  // repeats. These keys start with a capital on purpose: outside options, a name matches as
  // spelled in the struct or with its first letter raised, so Cashier is read and CASHIER is
  // ignored. If both spellings occur, the one with the small letter wins.
  const std::string rest =
      R"("transactionType":"Sale","payment":[{"Amount":1,"PaymentType":1}],)"
      R"("items":[{"Name":"x","Quantity":1,"Labels":["A"],"UnitPrice":1,"TotalAmount":1}])";
  const struct {
    std::string body;
    std::optional<std::string> cashier;
  } cases[] = {
      {R"({"invoiceType":"Normal","Cashier":"A",)" + rest + "}", "A"},
      {R"({"invoiceType":"Normal","cashier":"B","Cashier":"A",)" + rest + "}", "B"},
      {R"({"invoiceType":"Normal","CASHIER":"A",)" + rest + "}", std::nullopt},
      // A repeated key keeps its last value.
      {R"({"invoiceType":"Normal","cashier":"A","cashier":"B",)" + rest + "}", "B"},
      {R"({"invoiceType":"bad","invoiceType":"Normal","cashier":"A",)" + rest + "}", "A"},
  };
  for (const auto& c : cases) {
    auto r = parse_invoice_request(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << " " << r.error()[0].property;
    EXPECT_EQ(r->cashier, c.cashier) << c.body;
    // Shows that the capitalised nested keys were read too: PaymentType 1 is Cash, and a
    // TotalAmount of 1 is 10000 units.
    EXPECT_EQ(r->payment[0].paymentType, PaymentType::Cash);
    EXPECT_EQ(r->items[0].totalAmount, 10000);
  }
}

TEST(InvoiceRequest, NegativeZeroIsADouble) {
  // "-0" is no negative integer: it is read as the double -0.0.
  std::string body = base_request().dump();
  // Position 1 is just behind the opening brace, and the inserted text brings its own trailing
  // comma. The splice is needed because Json would read -0 as an integer and write it back as 0.
  body.insert(1, R"("cashier":-0,"options":{"omitQRCodeGen":-0},)");
  auto r = parse_invoice_request(body);
  ASSERT_FALSE(r.has_value());
  // An integer 0 is a valid option, but a double is refused, as 1.0 is. The cashier adds no error,
  // since it takes any number as text.
  EXPECT_EQ(r.error(), Errors{E("options.omitQRCodeGen", "2805")});
  body = base_request().dump();
  body.insert(1, R"("cashier":-0,)");
  EXPECT_EQ(parse_invoice_request(body)->cashier, "-0.0");
}

// The errors follow the order of the validation steps, not that of the keys in the body:
// invoiceType comes first although buyerId sorts before it, and the options come last.
TEST(InvoiceRequest, ManyFaultsInStepOrderOnePerProperty) {
  Json body = base_request();
  body["options"] = {{"omitQRCodeGen", true}, {"omitTextualRepresentation", "x"}};
  body["invoiceType"] = 9;
  body["buyerId"] = chars(21);                 // 2803, then the cross-field 2800 is dropped
  body["buyerCostCenterId"] = "C";
  body["referentDocumentNumber"] = "bad";      // shape 2806
  body["dateAndTimeOfIssue"] = "yesterday";
  body["payment"] = Json::array();
  // The braces become an object because every element is a pair that starts with a string, while
  // the three plain strings of labels become an array. The item has no name, which is one of its
  // expected errors. The second a in labels adds none, as only the first repeat is reported.
  body["items"].push_back({{"quantity", "x"}, {"labels", {"A", "a", "a"}}, {"unitPrice", 1.005}, {"totalAmount", "1"}});
  body["items"][0].erase("name");
  auto r = parse_invoice_request(body.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Errors{
                           E("invoiceType", "2805"),
                           E("buyerId", "2803"),
                           E("dateAndTimeOfIssue", "2805"),
                           E("referentDocumentNumber", "2806"),  // cross-field checks follow the readers
                           E("payment", "2807"),
                           E("items[0].name", "2800"),
                           E("items[1].name", "2800"),
                           E("items[1].quantity", "2806"),
                           E("items[1].labels[1]", "2805"),
                           E("items[1].totalAmount", "2806"),  // both amounts are read first
                           E("items[1].unitPrice", "2804"),
                           E("options.omitQRCodeGen", "2805"),
                           E("options.omitTextualRepresentation", "2805"),
                       }));
}

// A body of many bad entries gets the first kMaxFieldErrors errors of the
// whole list, in reading order, whatever its size.
TEST(InvoiceRequest, ErrorListIsTheFirstHundredInReadingOrder) {
  const std::string types = R"({"invoiceType":0,"transactionType":0,)";
  const std::string payment = R"("payment":[{"amount":1,"paymentType":"cash"}])";
  const std::string item = R"({"name":"a","quantity":1,"labels":["A"],"unitPrice":1,"totalAmount":1})";
  // `n` copies of `entry`, as many as fit into 1 MiB when n is 0.
  const auto repeat = [](const std::string& entry, std::size_t n) {
    if (n == 0) n = (1u << 20) / (entry.size() + 1);
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += (k ? "," : "") + entry;
    return out;
  };
  const auto items_of = [](std::size_t n) {  // n empty items and no payment
    Errors e{E("payment", "2800")};
    for (std::size_t i = 0; e.size() < n * 5 + 1; ++i) {
      for (const char* field : {"name", "quantity", "labels", "unitPrice", "totalAmount"}) {
        e.push_back(E("items[" + std::to_string(i) + "]." + field, "2800"));
      }
    }
    return e;
  };
  const auto first = [](Errors e, std::size_t n) {
    e.resize(std::min(e.size(), n));
    return e;
  };
  Errors payments, labels;
  for (std::size_t i = 0; payments.size() < kMaxFieldErrors; ++i) {
    payments.push_back(E("payment[" + std::to_string(i) + "].amount", "2800"));
    payments.push_back(E("payment[" + std::to_string(i) + "].paymentType", "2800"));
  }
  for (std::size_t j = 0; j < kMaxFieldErrors; ++j) labels.push_back(E("items[0].labels[" + std::to_string(j) + "]", "2806"));
  const struct {
    const char* what;
    std::string body;
    Errors errors;
  } cases[] = {
      {"19 empty items: all 96 errors", types + "\"items\":[" + repeat("{}", 19) + "]}", items_of(19)},
      {"20 empty items: the first 100 of 101", types + "\"items\":[" + repeat("{}", 20) + "]}", first(items_of(20), 100)},
      {"1 MiB of empty items", types + "\"items\":[" + repeat("{}", 0) + "]}", first(items_of(20), 100)},
      {"1 MiB of empty payments", types + "\"payment\":[" + repeat("{}", 0) + "],\"items\":[" + item + "]}", payments},
      {"1 MiB of null labels", types + payment + ",\"items\":[{\"name\":\"a\",\"quantity\":1,\"labels\":[" +
                                   repeat("null", 0) + "],\"unitPrice\":1,\"totalAmount\":1}]}",
       labels},
  };
  for (const auto& c : cases) {
    auto r = parse_invoice_request(c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.errors) << c.what;
  }
  // Errors of a property already listed take no room: the list still ends
  // with the hundredth distinct property.
  // referentDocumentNumber is refused twice: for its shape, and as missing
  // beside referentDocumentDT.
  std::string repeated = types + R"("referentDocumentNumber":"bad","referentDocumentDT":"2024-01-01T00:00:00","items":[)";
  auto r = parse_invoice_request(repeated + repeat("{}", 30) + "]}");
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().size(), kMaxFieldErrors);
  EXPECT_EQ(r.error()[0], E("referentDocumentNumber", "2806"));
  EXPECT_EQ(r.error()[1], E("payment", "2800"));
  EXPECT_EQ(r.error().back(), E("items[19].labels", "2800"));  // 2 + 5 x 19 + 3
}

TEST(InvoiceRequest, BodiesThatAreNotAnObject) {
  // The object is level 1 and the arrays add 128, so this makes 129 levels, one more than is
  // allowed.
  const std::string too_deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  // Syntax errors, bad encodings and valid JSON of another type all have to end in the same single
  // error. The last two bodies pass their length explicitly, because a string built from a plain
  // literal would stop at the NUL byte and lose what is being tested.
  const std::string bodies[] = {
      "", " ", "[]", "null", "5", "\"text\"", "{", "{}}", "{} x", "{\"a\":1,}", "{'a':1}",
      too_deep, std::string(100000, '['),
      "{\"cashier\":\"\xff\"}",          // not UTF-8
      "{\"cashier\":\"\xc0\x80\"}",      // overlong
      "{\"cashier\":\"\xed\xa0\x80\"}",  // encoded surrogate
      "{\"cashier\":\"\\ud800\"}",       // lone surrogate escape
      "{\"cashier\":\"a\x01\"}",         // control character
      "{\"x\":1e400}",                   // no finite double
      std::string("{\"a\":1}\0", 8),  // the library's lexer ends its input at NUL
      std::string("{\"a\":\"x\0\"}", 10),
  };
  for (const auto& body : bodies) {
    auto r = parse_invoice_request(body);
    // Only the first 40 bytes are printed, as one of the bodies is 100,000 bytes long.
    ASSERT_FALSE(r.has_value()) << body.substr(0, 40);
    EXPECT_EQ(r.error(), kBodyError) << body.substr(0, 40);
  }
}

TEST(InvoiceRequest, NestingUpTo128LevelsIsRead) {
  // The top-level object is level 1, so 127 arrays inside it make 128.
  Json body = base_request();
  std::string text = body.dump();
  // The key x means nothing to the request: unknown members are ignored, yet their nesting counts
  // towards the limit.
  text.insert(1, "\"x\":" + std::string(127, '[') + std::string(127, ']') + ",");
  EXPECT_TRUE(parse_invoice_request(text).has_value());
  // After the opening brace, "x": fills positions 1 to 4, so the first bracket is at 5. One more
  // bracket here raises the depth to 129.
  text.insert(5, "[");
  // Closes the added bracket: 5 plus 1 new, 127 old opening and 127 closing brackets gives 260,
  // the place of the comma. The text stays well formed, so the depth alone can be the cause of the
  // refusal.
  text.insert(5 + 1 + 127 + 127, "]");
  EXPECT_EQ(parse_invoice_request(text).error(), kBodyError);
  // White space may follow the document.
  EXPECT_TRUE(parse_invoice_request(" \r\n" + body.dump() + " \t\n").has_value());
}

// Whatever the bytes, the parser returns a request or a well-formed error list.
void expect_well_formed(std::string_view body) {
  auto r = parse_invoice_request(body);
  if (r.has_value()) return;
  // A refusal must give a reason. The ASSERT macros return from this helper only, so a caller's
  // loop goes on with its next body.
  ASSERT_FALSE(r.error().empty());
  std::unordered_set<std::string> seen;
  for (const auto& e : r.error()) {
    ASSERT_EQ(e.errors.size(), 1u);
    // insert() reports false for a property already in the set, which enforces one error per
    // property. A hash set keeps this quick for lists with thousands of entries.
    ASSERT_TRUE(seen.insert(e.property).second) << e.property;
  }
}

TEST(InvoiceRequest, RobustAgainstGarbage) {
  // The seed is fixed and the standard defines the output of mt19937, so a failing round comes
  // back on the next run. Taking remainders avoids the standard distributions, whose results
  // differ between libraries.
  std::mt19937 rng(20240506);
  const std::string valid = base_request().dump();
  // JSON punctuation, digits and the letters of true, false, null and the escapes keep many edits
  // close to valid syntax. The bytes d0 and 82 form the letter Ђ only as a pair, so single ones
  // break the UTF-8, and ff never occurs in it.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\utrnfals\xd0\x82\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string body = valid;
    const int edits = 1 + static_cast<int>(rng() % 6);
    // An erase or a cut at position 0 can empty the body; the second condition then prevents a
    // remainder by zero on the next line.
    for (int k = 0; k < edits && !body.empty(); ++k) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0: body[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // The count may run past the end; erase() then stops at the last byte.
        case 2: body.erase(at, 1 + rng() % 8); break;
        case 3: body.resize(at); break;
      }
    }
    expect_well_formed(body);
  }
  // One mebibyte of random bytes.
  std::string noise(1 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(parse_invoice_request(noise).error(), kBodyError);
  std::string nested_objects;
  // Each round adds five bytes and one level that is never closed. Objects must meet the depth
  // limit just as the arrays in BodiesThatAreNotAnObject do.
  for (int i = 0; i < 50000; ++i) nested_objects += "{\"a\":";
  EXPECT_EQ(parse_invoice_request(nested_objects).error(), kBodyError);
  // A large valid body with many faulty items: one error per property.
  Json many = base_request();
  // The new items take the indexes 1 to 5000 behind the valid one. Each lacks its required
  // members, so the paths differ by index and none may appear twice.
  for (int i = 0; i < 5000; ++i) many["items"].push_back(Json::object());
  expect_well_formed(many.dump());
  // A number of 200,000 digits has no finite double.
  EXPECT_EQ(parse_invoice_request("{\"items\":[" + std::string(200000, '1') + "]}").error(), kBodyError);
}

}  // namespace
}  // namespace lpfr
