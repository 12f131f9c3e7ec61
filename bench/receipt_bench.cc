// Drawing the receipt text of a 20-item sale (goal: under 100 µs).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/receipt_journal.h"

namespace {

// Builds one sale of 20 items with its taxes and taxpayer, then times only the drawing of its
// text. The tax amounts are constants handed in beside the request, so no tax computation enters
// the measurement. The input is made once and drawn again in each iteration.
void BM_RenderReceiptJournal20Items(benchmark::State& state) {
  lpfr::InvoiceRequest request;
  request.cashier = "Марија Петровић";
  request.invoiceNumber = "POS-0042";
  request.dateAndTimeOfIssue = "2024-05-06T10:11:12+02:00";
  std::int64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    lpfr::InvoiceItem item;
    item.name = "Артикал број " + std::to_string(i) + " са нешто дужим називом за ред";
    // Mixes fractional and whole quantities: item 0 has 1.25, item 1 has 2 and item 19 has 20.
    item.quantity = i % 3 == 0 ? 1.25 : i + 1;
    item.labels = i % 2 == 0 ? std::vector<std::string>{"Ђ"} : std::vector<std::string>{"Ђ", "Е"};
    item.unitPrice = 1234500 + 100 * i;
    // Twice the unit price whatever the quantity: item 1 gives 2 x 1234600 = 2469200.
    item.totalAmount = item.unitPrice * 2;
    total += item.totalAmount;
    request.items.push_back(item);
  }
  // A single cash payment equal to the sum of the item totals, 49418000 for these 20 items.
  request.payment = {{.amount = total, .paymentType = lpfr::PaymentType::Cash}};
  const std::vector<lpfr::TaxItem> taxes = {
      {.categoryType = 0, .label = "Ђ", .amount = 823.4567, .rate = 20, .categoryName = "ПДВ"},
      {.categoryType = 0, .label = "Е", .amount = 123.4567, .rate = 10, .categoryName = "ПДВ"},
  };
  const lpfr::JournalInput in{.taxpayer = {"123456789", "Пекара Клас доо", "Продавница 1",
                                           "Булевар ослобођења 12", "Нови Сад"},
                              .request = request,
                              .taxItems = taxes,
                              .receiptTime = "06.05.2024. 10:11:15",
                              .invoiceNumber = "AB12CD34-AB12CD34-128",
                              .invoiceCounter = "100/128ПП",
                              .nonFiscal = false};
  for (auto _ : state) {
    std::string text = lpfr::render_receipt_journal(in);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderReceiptJournal20Items);

}  // namespace

BENCHMARK_MAIN();
