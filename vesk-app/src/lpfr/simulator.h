// The simulated secure element of development builds: fixed taxpayer texts,
// one built-in tax-rate group, and a "signature" that is a SHA-256 digest.
// Its sale and refund counters live in the data directory's
// "simulator.json" ({"sale":3,"refund":1}) and survive restarts.
//
//   Simulator sim(data_dir);
//   sim.verify_pin(VESK_SIMULATOR_PIN);   // "0100"
//   auto signed_invoice = sim.sign(sign_input, group, "2024-05-06T10:11:12+02:00");
//
// Used only by the holder of the state mutex, like every element.
#ifndef VESK_LPFR_SIMULATOR_H_
#define VESK_LPFR_SIMULATOR_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lpfr/secure_element.h"

namespace vesk {

// The four-digit PIN of the simulator, a build setting.
inline constexpr std::string_view kSimulatorPin = VESK_SIMULATOR_PIN;

struct SimulatorCounters {
  std::uint32_t sale = 0;
  std::uint32_t refund = 0;
  bool operator==(const SimulatorCounters&) const = default;
};

// The counters in "simulator.json": an object with "sale" and "refund" or an
// array of the two; anything else (no file, bad text, a missing or repeated
// key, a number out of range, trailing text) counts as 0 and 0.
SimulatorCounters read_simulator_counters(const std::filesystem::path& data_dir);
// The compact text: {"sale":N,"refund":M}.
std::string simulator_counters_text(const SimulatorCounters& counters);

class Simulator final : public SecureElement {
 public:
  explicit Simulator(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::string kind() override { return "simulator"; }
  bool is_simulator() override { return true; }
  std::string version() override { return "0.0.0"; }
  std::optional<TaxCoreCode> pin_state() override;
  TaxCoreCode verify_pin(const std::string& pin) override;
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override;
  std::expected<std::string, TaxCoreCode> uid() override { return std::string("SIMULATR"); }
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override;
  std::optional<std::string> verification_url_base() override { return std::nullopt; }
  // "1500" before a good PIN; "2220" when the counters cannot be saved, and
  // then nothing is signed.
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest& input, const lpfr::TaxRateGroup& group,
                                                 const std::string& time) override;
  std::string mrc() const override { return ""; }
  Card* as_card() override { return nullptr; }

 private:
  std::filesystem::path data_dir_;
  bool pin_ok_ = false;
};

}  // namespace vesk

#endif  // VESK_LPFR_SIMULATOR_H_
