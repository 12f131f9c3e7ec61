#include "audit/signing_hooks.h"

#include <chrono>
#include <utility>

#include "audit/audit_data.h"
#include "audit/audit_wake.h"
#include "audit/clock_gate.h"
#include "platform/files/disk_space.h"

namespace vesk {

SigningHooks audit_signing_hooks(std::filesystem::path data_dir) {
  SigningHooks hooks;
  hooks.clock = [] { return std::chrono::system_clock::now(); };
  hooks.clock_offset_error = [] { return clock_offset_error(); };
  // Copies data_dir, because the next hook moves it away; in the opposite order this one would
  // hold a moved-from path.
  hooks.free_space = [dir = data_dir] { return available_space(dir); };
  hooks.card_receipt_signed = [dir = std::move(data_dir)](const lpfr::InvoiceRequest& input,
                                                          const lpfr::InvoiceResult& result) {
    keep_audit_data(dir, input, result);
  };
  hooks.card_receipt_journaled = [] { wake_audit(); };
  return hooks;
}

}  // namespace vesk
