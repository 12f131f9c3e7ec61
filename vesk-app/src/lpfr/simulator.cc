#include "lpfr/simulator.h"

#include <system_error>

#include "lib/json_record.h"
#include "lpfr/digest.h"
#include "platform/files/durable_file.h"
#include "platform/files/file_io.h"

namespace vesk {

SimulatorCounters read_simulator_counters(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "simulator.json");
  if (!text) return {};
  SimulatorCounters counters;
  std::vector<lpfr::RecordField> fields{{"sale", &counters.sale}, {"refund", &counters.refund}};
  // The reader fills `counters` through the pointers in `fields`, so a failure could leave one of
  // them set; a fresh pair is returned instead.
  if (!lpfr::read_record_document(*text, "SimulatorCounters", fields)) return {};
  return counters;
}

std::string simulator_counters_text(const SimulatorCounters& counters) {
  return "{\"sale\":" + std::to_string(counters.sale) + ",\"refund\":" + std::to_string(counters.refund) + "}";
}

std::optional<TaxCoreCode> Simulator::pin_state() {
  if (pin_ok_) return std::nullopt;
  return TaxCoreCode("1500");
}

TaxCoreCode Simulator::verify_pin(const std::string& pin) {
  // The result replaces the earlier one, so a wrong PIN after a good one locks signing again.
  pin_ok_ = pin.size() == 4 && pin == kSimulatorPin;
  return pin_ok_ ? "0100" : "2100";
}

std::expected<Taxpayer, TaxCoreCode> Simulator::taxpayer() {
  return Taxpayer{"СИМУЛАТОР", "Симулатор - развој", "Нема продајног места", "-", "-"};
}

std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> Simulator::tax_rates() {
  lpfr::TaxRateGroup group;
  group.validFrom = "2020-01-01T00:00:00";
  group.groupId = 1;
  group.taxCategories = {
      {"О-ПДВ", 0, {{20, "Ђ"}}, 1},
      {"П-ПДВ", 0, {{10, "Е"}}, 2},
      {"Без ПДВ", 0, {{0, "Г"}, {0, "А"}}, 3},
  };
  return std::vector<lpfr::TaxRateGroup>{std::move(group)};
}

std::expected<SignedInvoice, TaxCoreCode> Simulator::sign(const lpfr::InvoiceRequest& input,
                                                          const lpfr::TaxRateGroup& /*group*/,
                                                          const std::string& time) {
  if (!pin_ok_) return std::unexpected(TaxCoreCode("1500"));
  const SimulatorCounters old = read_simulator_counters(data_dir_);
  const bool refund = input.transactionType == lpfr::TransactionType::Refund;
  SimulatorCounters next = old;
  (refund ? next.refund : next.sale) += 1;
  // From 5 sales and 2 refunds, a refund gets total 8 and refund count 3.
  const std::uint32_t total = old.sale + old.refund + 1;
  const std::uint32_t of_kind = refund ? next.refund : next.sale;

  // Saving comes before the result is built, so a number is never handed out without being stored
  // first.
  if (!create_private_directories(data_dir_)) return std::unexpected(TaxCoreCode("2220"));
  // One small write in place: a process stopped mid-way never leaves a
  // half file that would start the counters again at 0.
  if (!overwrite_file(data_dir_ / "simulator.json", simulator_counters_text(next))) {
    return std::unexpected(TaxCoreCode("2220"));
  }

  std::int64_t amount = 0;
  // Signed sum over the items: 10000 and -2500 give 7500 in the digest text.
  for (const auto& item : input.items) amount += item.totalAmount;
  const std::string signed_text = time + "|" + std::to_string(total) + "|" + std::to_string(amount);
  const auto digest = sha256_digest(signed_text);
  SignedInvoice out;
  out.signature.assign(digest.begin(), digest.end());
  out.transactionTypeCounter = of_kind;
  out.totalCounter = total;
  return out;
}

}  // namespace vesk
