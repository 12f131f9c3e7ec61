// Writing a signed result as the API replies with it (value form, compact)
// and as the journal keeps it (record form), and reading a journal line back.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/invoice_result_json.h"
#include "lib/json_write.h"

namespace {

// Times the conversions between a signed result and its JSON text, all on one made-up result with
// long text fields. Two benchmarks turn it into the value form or the record form and write that
// as text; the third writes the record once and times reading it back.
lpfr::InvoiceResult sample_result() {
  lpfr::InvoiceResult r;
  r.requestedBy = r.signedBy = "AAAA0000";
  r.sdcDateTime = "2024-05-06T10:11:12+02:00";
  r.invoiceCounter = "123/456ПП";
  r.invoiceCounterExtension = "ПП";
  r.invoiceNumber = "AAAA0000-AAAA0000-456";
  r.taxItems = {{0, "Ђ", 49.9967, 20, "ECAL"}, {0, "Е", 27.27, 10, "ECAL"}, {2, "А", 12.5, 2.5, "Акциза"}};
  r.verificationUrl = "https://suf.example/v/?vl=" + std::string(480, 'A');
  r.verificationQRCode = std::string(9000, 'R');  // a base64 GIF of a version 15 symbol
  std::string journal;
  // Sixty identical lines, each ending in CR LF, which the JSON writer has to escape.
  for (int i = 0; i < 60; ++i) journal += "Млеко пуномасно 2,8% 1 л (Ђ)              \r\n";
  r.journal = journal;
  r.messages = "Success";
  r.encryptedInternalData = std::string(344, 'Q');
  r.signature = std::string(344, 'S');
  // The two counters agree with the invoice counter 123/456ПП above, and 456 also ends the invoice
  // number.
  r.totalCounter = 456;
  r.transactionTypeCounter = 123;
  r.totalAmount = 3845.67;
  r.taxGroupRevision = 3;
  r.businessName = "Продавница";
  r.tin = "123456789";
  r.locationName = "Продавница 1";
  r.address = "Улица 1";
  r.district = "Београд";
  r.mrc = "LV-0001-vesk-0123456789abcdef01234567";
  return r;
}

void BM_ResultToValueCompact(benchmark::State& state) {
  const auto r = sample_result();
  for (auto _ : state) {
    // Building the value and writing it as text are timed together.
    std::string text = lpfr::write_json(lpfr::invoice_result_to_value(r));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ResultToValueCompact);

void BM_ResultToRecordCompact(benchmark::State& state) {
  const auto r = sample_result();
  for (auto _ : state) {
    std::string text = lpfr::write_json(lpfr::invoice_result_to_record(r));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ResultToRecordCompact);

void BM_ReadResultRecord(benchmark::State& state) {
  // The text is prepared outside the loop, so writing it is not counted.
  const std::string text = lpfr::write_json(lpfr::invoice_result_to_record(sample_result()));
  for (auto _ : state) {
    // A new reader for each iteration, so that every pass starts at the beginning of the text; its
    // construction is part of the time.
    lpfr::JsonTextReader reader(text);
    auto r = lpfr::deserialize_invoice_result(reader);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadResultRecord);

}  // namespace

BENCHMARK_MAIN();
