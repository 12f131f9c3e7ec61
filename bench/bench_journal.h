// Journals of realistic records for the benchmarks: one line signed for real
// (receipt text, and the QR image unless left out), replicated with a fresh
// request id, invoice number and total counter per record. Kept between
// runs beside a note of what they hold: a million records are ~18 GB.
#ifndef VESK_BENCH_BENCH_JOURNAL_H_
#define VESK_BENCH_BENCH_JOURNAL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lpfr/journal.h"
#include "lpfr/journal_files.h"
#include "lpfr/sign_invoice.h"
#include "lpfr/sign_test_util.h"
#include "lpfr/simulator.h"

namespace vesk::bench {

namespace fs = std::filesystem;

inline lpfr::InvoiceRequest sale(int items, bool omit_qr = false) {
  lpfr::InvoiceRequest r;
  r.cashier = "Марија Петровић";
  std::int64_t total = 0;
  for (int i = 0; i < items; ++i) {
    lpfr::InvoiceItem item;
    item.name = "Артикал број " + std::to_string(i);
    item.quantity = 1 + i % 3;
    item.labels = {i % 2 ? "Ђ" : "Е"};
    item.unitPrice = 1234500 + 100 * i;
    item.totalAmount = item.unitPrice * static_cast<std::int64_t>(item.quantity);
    total += item.totalAmount;
    r.items.push_back(item);
  }
  r.payment = {{total, lpfr::PaymentType::Cash}};
  r.options.omitQRCodeGen = omit_qr;
  return r;
}

inline std::string journal_note(std::int64_t records, bool omit_qr, std::uintmax_t size) {
  return std::to_string(records) + (omit_qr ? " omit-qr " : " qr ") + std::to_string(size) + "\n";
}

// dir/fenced.txt with the sign mark of each record's id "past-N", as the
// signing of a request id leaves it; its size. Reused as the journal is.
inline std::uintmax_t ensure_fence_book(const fs::path& dir, std::int64_t records) {
  const fs::path path = dir / "fenced.txt";
  const fs::path note = dir / "fence-note.txt";
  const std::string wanted = std::to_string(records) + " sign\n";
  std::error_code ec;
  if (fs::exists(note, ec) && fs::exists(path, ec)) {
    std::ifstream in(note);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    if (kept == wanted + std::to_string(fs::file_size(path)) + "\n") return fs::file_size(path);
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::string buffer;
  for (std::int64_t i = 1; i <= records; ++i) {
    buffer += fence_line(FenceMark::Sign, "past-" + std::to_string(i)) + "\n";
    if (buffer.size() > (8u << 20) || i == records) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) std::abort();
      buffer.clear();
    }
  }
  if (std::fclose(out) != 0) std::abort();
  const std::uintmax_t size = fs::file_size(path);
  std::ofstream(note) << wanted << size << "\n";
  return size;
}

// dir/invoices.jsonl with `records` lines, ids "past-N", numbers and total
// counters 1..records; its size. Reuses the file when its note matches.
inline std::uintmax_t ensure_journal(const fs::path& dir, std::int64_t records, bool omit_qr = false) {
  fs::create_directories(dir);
  const fs::path path = dir / "invoices.jsonl";
  const fs::path note = dir / "journal-note.txt";
  std::error_code ec;
  if (fs::exists(note, ec) && fs::exists(path, ec)) {
    std::ifstream in(note);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    if (kept == journal_note(records, omit_qr, fs::file_size(path))) return fs::file_size(path);
  }
  fs::remove(note, ec);
  fs::remove(path, ec);
  if (records == 0) {
    std::ofstream(note) << journal_note(0, omit_qr, 0);
    return 0;
  }

  vesk::testing::FakeElement element;  // gives a verification URL, so a QR image
  element.groups = vesk::Simulator(dir).tax_rates();
  const fs::path scratch = dir / "scratch";
  fs::remove_all(scratch, ec);
  InvoiceJournal scratch_journal(scratch);
  FenceBook scratch_fences(scratch);
  auto sample = sign_invoice(element, scratch_journal, scratch_fences, std::string("sample"), sale(8, omit_qr), {});
  if (!sample) std::abort();
  fs::remove_all(scratch, ec);
  sample->invoiceNumber = "@NUMBER@";
  sample->totalCounter = 987654321;
  const std::string line = journal_line("@ID@", *sample);
  const std::string counter = "\"totalCounter\":987654321";
  const std::size_t id_at = line.find("@ID@");
  const std::size_t number_at = line.find("@NUMBER@");
  const std::size_t counter_at = line.find(counter);
  if (id_at == std::string::npos || number_at == std::string::npos || counter_at == std::string::npos ||
      !(id_at < number_at && number_at < counter_at)) {
    std::abort();
  }
  const std::string a = line.substr(0, id_at);
  const std::string b = line.substr(id_at + 4, number_at - id_at - 4);
  const std::string c = line.substr(number_at + 8, counter_at - number_at - 8);
  const std::string d = line.substr(counter_at + counter.size()) + "\n";

  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::string buffer;
  for (std::int64_t i = 1; i <= records; ++i) {
    const std::string n = std::to_string(i);
    buffer += a + "past-" + n + b + "AAAA0000-AAAA0000-" + n + c + "\"totalCounter\":" + n + d;
    if (buffer.size() > (8u << 20) || i == records) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) std::abort();
      buffer.clear();
    }
  }
  if (std::fclose(out) != 0) std::abort();
  const std::uintmax_t size = fs::file_size(path);
  std::ofstream(note) << journal_note(records, omit_qr, size);
  return size;
}

}  // namespace vesk::bench

#endif  // VESK_BENCH_BENCH_JOURNAL_H_
