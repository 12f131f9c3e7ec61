// Parse and validation of invoice requests, and the tax per label.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/invoice_request.h"
#include "tax/tax_rates.h"

namespace {

// A till's request: Cyrillic names, gtins, one or two labels per item.
std::string invoice_body(int items) {
  // The payments stay at 3845.67 in total whatever the item count; only the items array grows.
  std::string body =
      R"({"dateAndTimeOfIssue":"2024-05-06T10:11:12.345+02:00","cashier":"Марија Петровић",)"
      R"("buyerId":"10:123456789","invoiceType":"Normal","transactionType":"Sale",)"
      R"("invoiceNumber":"POS-0001/2024-000123","options":{"omitQRCodeGen":"0","omitTextualRepresentation":0},)"
      R"("payment":[{"amount":1500.00,"paymentType":"Cash"},{"amount":2345.67,"paymentType":"Card"}],"items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) body += ",";
    // The gtin is eleven fixed digits and two from 10 + i % 90, so it keeps 13 digits: item 0 ends
    // in 10, item 89 in 99, and item 90 repeats item 0's.
    body += R"({"gtin":"86012345678)" + std::to_string(10 + i % 90) + R"(","name":"Млеко пуномасно 2,8% )" +
            std::to_string(i) + R"( л","quantity":)" + (i % 3 == 0 ? "1.25" : "2") +
            R"(,"labels":)" + (i % 4 == 0 ? R"(["Ђ","А"])" : i % 2 ? R"(["Е"])" : R"(["Ђ"])") +
            R"(,"unitPrice":149.99,"totalAmount":299.98})";
  }
  return body + "]}";
}

// Has a rate for each label invoice_body uses; Г and Ж are on no item.
lpfr::TaxRateGroup tax_group() {
  return {"2024-01-01T00:00:00", 3, {
      {"ECAL", 0, {{0, "Г"}, {20, "Ђ"}, {10, "Е"}}, 1},
      {"N-TAX", 0, {{0, "A"}}, 2},
      {"Акциза", 2, {{2.5, "А"}}, 3},
      {"STT", 1, {{6, "Ж"}}, 4},
  }};
}

void BM_ParseInvoice(benchmark::State& state) {
  const std::string body = invoice_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = lpfr::parse_invoice_request(body);
    if (!r) state.SkipWithError("invoice refused");
    benchmark::DoNotOptimize(r);
  }
  // Bytes of body parsed over the whole run, which gives a throughput comparable between the two
  // sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// The argument is the number of items in the body.
BENCHMARK(BM_ParseInvoice)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ComputeTaxItems(benchmark::State& state) {
  // Parsed once, before the loop, so that only the tax computation is timed.
  const auto request = lpfr::parse_invoice_request(invoice_body(static_cast<int>(state.range(0))));
  if (!request) {
    state.SkipWithError("invoice refused");
    return;
  }
  const lpfr::TaxRateGroup group = tax_group();
  for (auto _ : state) {
    auto taxes = lpfr::compute_tax_items(request->items, group);
    benchmark::DoNotOptimize(taxes);
  }
}
BENCHMARK(BM_ComputeTaxItems)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
