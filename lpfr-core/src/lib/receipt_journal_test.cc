#include "lib/receipt_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/unicode.h"

namespace lpfr {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Spells out padding as a count, so the widths in an expected line can be added up to 40.
std::string S(std::size_t n) { return std::string(n, ' '); }

// Splits on CR LF; the text must end with CR LF and hold no other line break.
std::vector<std::string> crlf_lines(const std::string& text) {
  // An empty text gives an empty vector. Failures here are non-fatal, so the caller still gets
  // lines to compare.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text does not end with CR LF: " << text.substr(start);
      out.push_back(text.substr(start));
      // The loop has to stop here: adding 2 to npos would wrap round to 1 and start the scan again
      // near the front.
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Every CR LF pair has been consumed above, so a CR or LF still inside a line stands alone.
  for (const std::string& line : out) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray CR or LF in: " << line;
  }
  return out;
}

// A card-signed normal sale of one item; tests change what they need.
class ReceiptTest : public ::testing::Test {
 protected:
  // Prices and payments count ten-thousandths of the currency unit, so 1200000 prints as 120,00.
  // Tax amounts are doubles in whole units, so 20 prints as 20,00.
  ReceiptTest() {
    item.name = "Хлеб";
    item.quantity = 1;
    item.labels = {"Ђ"};
    item.unitPrice = 1200000;
    item.totalAmount = 1200000;
    // The request gets a copy of the item. A test that changes `item` afterwards must assign
    // request.items again, or the change won't show in the receipt.
    request.items = {item};
    request.payment = {{.amount = 1200000, .paymentType = PaymentType::Cash}};
    tax_items = {{.categoryType = 0, .label = "Ђ", .amount = 20, .rate = 20, .categoryName = "ПДВ"}};
  }

  // Reads the fixture fields on each call, so one test can change them and render again. The
  // taxpayer's five rows take indexes 1 to 5, and only the district among them can be varied.
  std::vector<std::string> render(bool non_fiscal = false) {
    JournalInput in{.taxpayer = {"123456789", "Фирма", "Локал", "Улица 1", district},
                    .request = request,
                    .taxItems = tax_items,
                    .receiptTime = "06.05.2024. 10:11:15",
                    .invoiceNumber = "AB12CD34-AB12CD34-1",
                    .invoiceCounter = "1/1ПП",
                    .nonFiscal = non_fiscal};
    return crlf_lines(render_receipt_journal(in));
  }

  InvoiceItem item;
  InvoiceRequest request;
  std::vector<TaxItem> tax_items;
  std::string district = "Општина";
};

const std::string kFiscalTitle = "============ ФИСКАЛНИ РАЧУН ============";
const std::string kNonFiscalTitle = "======== ОВО НИЈЕ ФИСКАЛНИ РАЧУН =======";
const std::string kFiscalEnd = "======== КРАЈ ФИСКАЛНОГ РАЧУНА =========";
// The text has 23 characters, which leaves 17 blanks: 8 before and 9 after.
const std::string kNotice = S(8) + "ОВО НИЈЕ ФИСКАЛНИ РАЧУН" + S(9);
// The parentheses matter: with braces, 40 and '=' would be taken as two characters of a
// two-character string.
const std::string kEquals(40, '=');
const std::string kDashes(40, '-');

// A non-fiscal receipt differs in three places: the title, the last line, and a notice between the
// payments and the taxes.
TEST_F(ReceiptTest, FiscalAndNonFiscalFrames) {
  struct Case {
    InvoiceType type;
    bool simulated;
    bool fiscal;
  };
  // Only normal and advance invoices are fiscal, and simulation makes even those non-fiscal. Pro
  // forma, copy and training are non-fiscal without it.
  const Case cases[] = {
      {InvoiceType::Normal, false, true},    {InvoiceType::Advance, false, true},
      {InvoiceType::ProForma, false, false}, {InvoiceType::Copy, false, false},
      {InvoiceType::Training, false, false}, {InvoiceType::Normal, true, false},
      {InvoiceType::Advance, true, false},
  };
  for (const Case& c : cases) {
    // The trace number names the failing case: its last digit is the simulated flag and the digits
    // before it are the type's value.
    SCOPED_TRACE(static_cast<int>(c.type) * 10 + c.simulated);
    request.invoiceType = c.type;
    const auto lines = render(c.simulated);
    // Stops the test on a badly short receipt before front() and back() are read. The plain fiscal
    // layout has 26 lines.
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines.front(), c.fiscal ? kFiscalTitle : kNonFiscalTitle);
    EXPECT_EQ(lines.back(), c.fiscal ? kFiscalEnd : kNonFiscalTitle);

    // The block between the payments' closing "=" line and the tax header.
    std::size_t tax_header = 0;
    while (tax_header < lines.size() && !lines[tax_header].starts_with("Ознака")) ++tax_header;
    // The header has to be searched for, since the notice and its closing line move it from index
    // 16 to 18. A failed search ends the test before the index arithmetic below.
    ASSERT_LT(tax_header, lines.size());
    if (c.fiscal) {
      EXPECT_EQ(lines[tax_header - 1], kEquals);
      EXPECT_TRUE(lines[tax_header - 2].starts_with("Готовина:"));
    } else {
      EXPECT_EQ(lines[tax_header - 1], kEquals);
      EXPECT_EQ(lines[tax_header - 2], kNotice);
      EXPECT_EQ(lines[tax_header - 3], kEquals);
      EXPECT_TRUE(lines[tax_header - 4].starts_with("Готовина:"));
    }
  }
}

// The kind line is the type and the transaction centred in dashes. "ПРОМЕТ ПРОДАЈА" has 14
// characters, so 26 dashes remain, 13 on each side.
TEST_F(ReceiptTest, KindLine) {
  struct Case {
    InvoiceType type;
    TransactionType tx;
    std::string line;
  };
  const Case cases[] = {
      {InvoiceType::Normal, TransactionType::Sale, std::string(13, '-') + "ПРОМЕТ ПРОДАЈА" + std::string(13, '-')},
      {InvoiceType::Normal, TransactionType::Refund, std::string(11, '-') + "ПРОМЕТ РЕФУНДАЦИЈА" + std::string(11, '-')},
      // 9 + 1 + 7 = 17 characters: the odd dash goes after.
      {InvoiceType::ProForma, TransactionType::Sale, std::string(11, '-') + "ПРЕДРАЧУН ПРОДАЈА" + std::string(12, '-')},
      {InvoiceType::Copy, TransactionType::Refund, std::string(11, '-') + "КОПИЈА РЕФУНДАЦИЈА" + std::string(11, '-')},
      {InvoiceType::Training, TransactionType::Sale, std::string(13, '-') + "ОБУКА ПРОДАЈА" + std::string(14, '-')},
      {InvoiceType::Advance, TransactionType::Refund, std::string(11, '-') + "АВАНС РЕФУНДАЦИЈА" + std::string(12, '-')},
  };
  for (const Case& c : cases) {
    request.invoiceType = c.type;
    request.transactionType = c.tx;
    const auto lines = render();
    EXPECT_EQ(lines[6], c.line);  // no optional header rows: right after the taxpayer
    // Width is counted in code points, not bytes: the first case is 40 characters but 53 bytes,
    // because each of its 13 Cyrillic letters takes two.
    EXPECT_EQ(char_count(lines[6]), 40u);
  }
}

TEST_F(ReceiptTest, RefundNegatesOnlyTheItemTotal) {
  request.transactionType = TransactionType::Refund;
  const auto lines = render();
  EXPECT_EQ(lines[6], std::string(11, '-') + "ПРОМЕТ РЕФУНДАЦИЈА" + std::string(11, '-'));
  // The columns are 13, 11 and 16 characters wide and aligned right. The minus sign uses up one
  // blank of the last column, so 9 blanks remain instead of 10.
  EXPECT_EQ(lines[11], S(7) + "120,00" + S(10) + "1" + S(9) + "-120,00");
  EXPECT_EQ(lines[12], kDashes);
  // A refund changes the label of the total, while the amount stays positive, as does the payment
  // below it.
  EXPECT_EQ(lines[13], "Укупна рефундација:" + S(15) + "120,00");
  EXPECT_EQ(lines[14], "Готовина:" + S(25) + "120,00");
  // Taxes are never negated either.
  EXPECT_EQ(lines[19], "Укупан износ пореза:" + S(15) + "20,00");
}

TEST_F(ReceiptTest, HeaderRowsInOrderAndOnlyWhenPresent) {
  // The first render is the baseline: the kind line directly follows the district, so no absent
  // field leaves an empty row.
  auto lines = render();
  EXPECT_EQ(lines[5], S(16) + "Општина" + S(17));
  EXPECT_TRUE(lines[6].starts_with("---"));

  request.cashier = "Ана";
  request.buyerId = "10:123456789";
  request.buyerCostCenterId = "ЦТ-7";
  request.invoiceNumber = "POS-1";
  // The fraction and the zone are cut off and the clock time is printed as written, with no
  // conversion: 10:11:12.123+02:00 becomes 10:11:12. The same holds for the "Z" time of the
  // referent document.
  request.dateAndTimeOfIssue = "2024-05-06T10:11:12.123+02:00";
  request.referentDocumentNumber = "AB12CD34-AB12CD34-7";
  request.referentDocumentDT = "2024-05-01T08:00:00Z";
  lines = render();
  // Seven optional rows fill indexes 6 to 12 and push the kind line from 6 to 13. Including it in
  // the slice proves that no further row comes between.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 6, lines.begin() + 14),
              ElementsAre("Касир:" + S(31) + "Ана",                            //
                          "ИД купца:" + S(19) + "10:123456789",                //
                          "Опционо поље купца:" + S(17) + "ЦТ-7",              //
                          "ЕСИР број:" + S(25) + "POS-1",                      //
                          "ЕСИР време:" + S(9) + "06.05.2024. 10:11:12",       //
                          "Реф. број:" + S(11) + "AB12CD34-AB12CD34-7",        //
                          "Реф. време:" + S(9) + "01.05.2024. 08:00:00",       //
                          std::string(13, '-') + "ПРОМЕТ ПРОДАЈА" + std::string(13, '-')));
}

// Unlike the optional header rows, the district keeps its place when empty, so the lines after it
// don't move.
TEST_F(ReceiptTest, EmptyDistrictIsABlankLine) {
  district = "";
  const auto lines = render();
  EXPECT_EQ(lines[5], S(40));
}

TEST_F(ReceiptTest, LongItemNameWrapsAndPads) {
  // The cut is made at exactly 40 characters with no regard for words: the first line ends in "50"
  // and the second begins with "0 гр.".
  const std::string name = "Хлеб од целог зрна са семенкама, пак. 500 гр.";  // 45 characters
  ASSERT_EQ(char_count(name), 45u);
  item.name = name;
  request.items = {item};
  const auto lines = render();
  // substr counts bytes while the limit counts characters, and Cyrillic letters take two bytes, so
  // the offset has to be worked out first.
  const std::size_t cut = byte_offset_of_char(name, 40);
  EXPECT_EQ(lines[10], name.substr(0, cut));
  // The labels follow the end of the name and only the last line is padded: 5 characters of name,
  // 4 of label and 31 blanks. The amounts then move down to index 12.
  EXPECT_EQ(lines[11], name.substr(cut) + " (Ђ)" + S(31));
  EXPECT_EQ(char_count(lines[10]), 40u);
  EXPECT_EQ(char_count(lines[11]), 40u);
  EXPECT_EQ(lines[12], S(7) + "120,00" + S(10) + "1" + S(10) + "120,00");
}

// Amounts wider than their column are printed whole and never cut, so the line may grow past 40
// characters.
TEST_F(ReceiptTest, ItemLabelsJoinedAndColumnsOverflow) {
  item.labels = {"Ђ", "Е"};
  item.quantity = 0.5;
  item.unitPrice = 999999999999999900;   // 13 characters do not hold 21
  item.totalAmount = 499999999999999900;
  request.items = {item};
  const auto lines = render();
  EXPECT_EQ(lines[10], "Хлеб (Ђ, Е)" + S(29));
  // Both amounts have 21 characters against columns of 13 and 16, while the quantity still fills
  // its 11. The line comes to 53 characters, with no blank between the quantity and the total.
  EXPECT_EQ(lines[11], "99.999.999.999.999,99" + S(6) + "0,500" + "49.999.999.999.999,99");
}

// Rows keep the order of the input, not that of category or label. In these cases the rate carries
// "%" for categories 0 and 1 but not for 2, where 50 prints as a plain 50,00.
TEST_F(ReceiptTest, TaxLines) {
  tax_items = {
      {.categoryType = 0, .label = "Ђ", .amount = 20, .rate = 20, .categoryName = "ПДВ"},
      {.categoryType = 2, .label = "Г", .amount = 150, .rate = 50, .categoryName = "Акциза"},
      {.categoryType = 1, .label = "А", .amount = 0.0001, .rate = 0.125, .categoryName = "ПП"},
      // Longer than the columns: written whole, the rest pushed right.
      {.categoryType = 0, .label = "ДУГАЧКА", .amount = 1.2346, .rate = 9.995,
       .categoryName = "Дугачка категорија"},
  };
  const auto lines = render();
  std::size_t h = 0;
  while (!lines[h].starts_with("Ознака")) ++h;
  EXPECT_EQ(lines[h], "Ознака       Име      Стопа        Порез");
  // The slice covers the four tax rows, the dashed line and the total. A row that fits has columns
  // of 6, 11, 9 and 14 characters, which add up to 40.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + h + 1, lines.begin() + h + 7),
              ElementsAre("Ђ" + S(5) + S(8) + "ПДВ" + S(3) + "20,00%" + S(9) + "20,00",
                          "Г" + S(5) + S(5) + "Акциза" + S(4) + "50,00" + S(8) + "150,00",
                          // Both columns round to hundredths, halves away from zero.
                          "А" + S(5) + S(9) + "ПП" + S(4) + "0,13%" + S(10) + "0,00",
                          "ДУГАЧКА" + std::string("Дугачка категорија") + S(3) + "10,00%" +
                              S(10) + "1,23",
                          kDashes,
                          // 20 + 150 + 0.0001 + 1.2346 = 171.2347
                          "Укупан износ пореза:" + S(14) + "171,23"));
}

// A whole quantity prints without decimals, any other with exactly three. Thousands are not
// grouped, unlike in amounts: 1234.5678 gives 1234,568.
TEST(ReceiptQuantity, Formats) {
  // 0.0625 is 62.5 thousandths and goes down to the even 62, while 0.1875 is 187.5 and goes up to
  // the even 188.
  const std::pair<double, const char*> cases[] = {
      {2, "2"},           {0.5, "0,500"},     {2.3455, "2,345"},  // binary value below the half
      {2.0005, "2,001"},  {0.0625, "0,062"},  {0.1875, "0,188"},  // exact halves go to even
      {10000, "10000"},   {1.5, "1,500"},     {0.001, "0,001"},
      {99999999999, "99999999999"},           {1234.5678, "1234,568"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(format_receipt_quantity(q), text) << q;
}

// A hundredth is 100 units, and halves round away from zero: 50 gives 0,01 and -50 gives -0,01. A
// value that rounds to zero loses its sign, so -49 gives 0,00.
TEST(ReceiptAmount, Formats) {
  // Rounding comes before grouping: 9999950 is 999.995, which carries to 1.000,00 and gains a
  // separator. The minimum of int64_t is included because its magnitude has no positive int64_t
  // counterpart.
  const std::pair<std::int64_t, const char*> cases[] = {
      {98765432, "9.876,54"},
      {567895000, "56.789,50"},
      {-50, "-0,01"},
      {-49, "0,00"},
      {0, "0,00"},
      {49, "0,00"},
      {50, "0,01"},
      {12350, "1,24"},
      {-12349, "-1,23"},
      {9999949, "999,99"},
      {9999950, "1.000,00"},
      {1000000000, "100.000,00"},
      {999999999999999900, "99.999.999.999.999,99"},  // just below 1e14 in currency
      {std::numeric_limits<std::int64_t>::max(), "922.337.203.685.477,58"},
      {std::numeric_limits<std::int64_t>::min(), "-922.337.203.685.477,58"},
  };
  for (const auto& [units, text] : cases) EXPECT_EQ(format_amount(units), text) << units;
}

// Label and value share a line only if at least one blank fits between them. 6 + 30 leaves 4
// blanks, but 6 + 34 is exactly 40, so the value moves to its own line.
TEST(ReceiptRow, FitsOnOneLineOnlyBelowForty) {
  const std::string name30(30, 'x');
  const std::string name34 = "Петар Петровић Његош Поповић Јанко";  // 34 characters
  ASSERT_EQ(char_count(name34), 34u);
  EXPECT_EQ(receipt_row("Касир:", name30), "Касир:" + S(4) + name30);
  EXPECT_EQ(receipt_row("Касир:", name34), "Касир:\r\n" + name34);
  EXPECT_EQ(receipt_row("Касир:", "Ана Јовановић Ана Јовановић Ана"), "Касир:" + S(3) +
                                                                        "Ана Јовановић Ана Јовановић Ана");
  // 81 characters, so the value itself has to be split into 40, 40 and 1. The last piece isn't
  // padded.
  const std::string long_value = std::string(40, 'a') + std::string(40, 'b') + "ц";
  EXPECT_EQ(receipt_row("ПФР број рачуна:", long_value),
            "ПФР број рачуна:\r\n" + std::string(40, 'a') + "\r\n" + std::string(40, 'b') + "\r\nц");
  // An empty value still gives a full line: the label and 34 blanks.
  EXPECT_EQ(receipt_row("Касир:", ""), "Касир:" + S(34));
}

TEST(ReceiptText, SplitAndCentre) {
  // Empty text gives one empty piece, not none, and exactly 40 characters give one piece with no
  // empty one after it.
  EXPECT_THAT(split_lines_40(""), ElementsAre(""));
  EXPECT_THAT(split_lines_40(std::string(40, 'z')), ElementsAre(std::string(40, 'z')));
  const std::string zh = "ж";
  // Built in a loop because the count-and-character constructor repeats a single byte, and "ж"
  // takes two. Cutting by bytes would end each piece after 20 letters.
  std::string eighty_one;
  for (int i = 0; i < 81; ++i) eighty_one += zh;
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += zh;
  EXPECT_THAT(split_lines_40(eighty_one), ElementsAre(forty, forty, zh));
  EXPECT_THAT(split_lines_40("a\r\nb"), ElementsAre("a\r\nb"));  // no regard for line breaks

  EXPECT_EQ(centre_lines(""), S(40));
  EXPECT_EQ(centre_lines("ОВО НИЈЕ ФИСКАЛНИ РАЧУН"), kNotice);
  EXPECT_EQ(centre_lines("ab"), S(19) + "ab" + S(19));
  // Each piece is centred by itself. The last has one character, so 39 blanks are shared as 19
  // before and 20 after.
  EXPECT_EQ(centre_lines(forty + zh), forty + "\r\n" + S(19) + zh + S(20));
}

// The first 19 bytes are rearranged purely by position: bytes 8-9, 5-6, 0-3, then 11-18. In the
// alphabet case these are "ij", "fg", "abcd" and "lmnopqrs". Text that is too short, or where a
// cut would split a character, comes back unchanged.
TEST(ReceiptText, DateTime) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-06T10:11:12+02:00", "06.05.2024. 10:11:12"},
      {"2024-05-06T10:11:12.5-05:00", "06.05.2024. 10:11:12"},
      {"2024-05-06T10:11:12", "06.05.2024. 10:11:12"},
      {"2024-05-06T10:11:1", "2024-05-06T10:11:1"},                        // 18 bytes
      {"abcdefghijklmnopqrs", "ij.fg.abcd. lmnopqrs"},                     // characters unchecked
      {"2024-05-06T10:11:12Ђ", "06.05.2024. 10:11:12"},                    // after the cut
      {"2024-05-0ЂT10:11:12", "2024-05-0ЂT10:11:12"},                      // cut inside Ђ at 10
      {"2024-05-06T10:11:1Ђ", "2024-05-06T10:11:1Ђ"},                      // cut inside Ђ at 19
      {"ЂЂЂЂЂЂЂЂЂЂ", "ЂЂЂЂЂЂЂЂЂЂ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_receipt_datetime(in), out) << in;
}

// A realistic card-signed sale, written out line by line.
TEST(ReceiptGolden, TwoItemSale) {
  InvoiceRequest request;
  request.cashier = "Марија";
  request.invoiceNumber = "POS-0042";
  request.dateAndTimeOfIssue = "2024-05-06T10:11:12+02:00";
  // The figures agree with each other: 2 x 65,00 is 130,00 and 0.75 x 890,00 is 667,50, together
  // 797,50. The gtin of the second item doesn't appear in the expected text.
  request.items = {
      {.gtin = std::nullopt, .name = "Хлеб бели", .quantity = 2, .labels = {"Ђ"}, .unitPrice = 650000, .totalAmount = 1300000},
      {.gtin = "8600000000011", .name = "Сир крављи", .quantity = 0.75, .labels = {"Е"}, .unitPrice = 8900000, .totalAmount = 6675000},
  };
  // Payments print in the order given, card before cash here, and 500,00 + 297,50 equals the
  // total.
  request.payment = {{.amount = 5000000, .paymentType = PaymentType::Card},
                     {.amount = 2975000, .paymentType = PaymentType::Cash}};
  // The tax is contained in the price: 130 x 20/120 is 21.6667 and 667.5 x 10/110 is 60.6818. The
  // sum 82.3485 prints as 82,35.
  const std::vector<TaxItem> taxes = {
      {.categoryType = 0, .label = "Ђ", .amount = 21.6667, .rate = 20, .categoryName = "ПДВ"},
      {.categoryType = 0, .label = "Е", .amount = 60.6818, .rate = 10, .categoryName = "ПДВ"},
  };
  const JournalInput in{.taxpayer = {"123456789", "Пекара Клас доо", "Продавница 1",
                                     "Булевар ослобођења 12", "Нови Сад"},
                        .request = request,
                        .taxItems = taxes,
                        .receiptTime = "06.05.2024. 10:11:15",
                        .invoiceNumber = "AB12CD34-AB12CD34-128",
                        .invoiceCounter = "100/128ПП",
                        .nonFiscal = false};
  const std::string text = render_receipt_journal(in);

  // The request sets three of the seven optional header fields, so three rows stand between the
  // district and the kind line.
  const std::vector<std::string> expected = {
      "============ ФИСКАЛНИ РАЧУН ============",
      S(15) + "123456789" + S(16),
      S(12) + "Пекара Клас доо" + S(13),
      S(14) + "Продавница 1" + S(14),
      S(9) + "Булевар ослобођења 12" + S(10),
      S(16) + "Нови Сад" + S(16),
      "Касир:" + S(28) + "Марија",
      "ЕСИР број:" + S(22) + "POS-0042",
      "ЕСИР време:" + S(9) + "06.05.2024. 10:11:12",
      "-------------ПРОМЕТ ПРОДАЈА-------------",
      "Артикли",
      "========================================",
      "Назив   Цена         Кол.         Укупно",
      "Хлеб бели (Ђ)" + S(27),
      S(8) + "65,00" + S(10) + "2" + S(10) + "130,00",
      "Сир крављи (Е)" + S(26),
      S(7) + "890,00" + S(6) + "0,750" + S(10) + "667,50",
      "----------------------------------------",
      "Укупан износ:" + S(21) + "797,50",
      "Платна картица:" + S(19) + "500,00",
      "Готовина:" + S(25) + "297,50",
      "========================================",
      "Ознака       Име      Стопа        Порез",
      "Ђ" + S(5) + S(8) + "ПДВ" + S(3) + "20,00%" + S(9) + "21,67",
      "Е" + S(5) + S(8) + "ПДВ" + S(3) + "10,00%" + S(9) + "60,68",
      "----------------------------------------",
      "Укупан износ пореза:" + S(15) + "82,35",
      "========================================",
      "ПФР време:" + S(10) + "06.05.2024. 10:11:15",
      "ПФР број рачуна:" + S(3) + "AB12CD34-AB12CD34-128",
      "Бројач рачуна:" + S(17) + "100/128ПП",
      "========================================",
      "======== КРАЈ ФИСКАЛНОГ РАЧУНА =========",
  };
  const auto lines = crlf_lines(text);
  EXPECT_THAT(lines, ElementsAreArray(expected));
  for (const std::string& line : lines) {
    // The heading "Артикли" is the one line that isn't padded to 40 characters.
    EXPECT_EQ(char_count(line), line == "Артикли" ? 7u : 40u) << line;
  }
  EXPECT_TRUE(text.ends_with("\r\n"));
}

}  // namespace
}  // namespace lpfr
