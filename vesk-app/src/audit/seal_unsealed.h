// Sealing: every audit record waiting in audit/unsealed becomes a package in
// audit, completed with the card's MRC and encrypted for TaxCore with the
// public key the card exported (audit_package.h).
//
//   if (auto sealed = seal_unsealed(state, data_dir / "audit"); !sealed)
//     log_error("audit: " + sealed.error());
//
// The first failure ends the call: files sealed before it stay sealed, the
// failing one and every later one stay in unsealed for the next call.
#ifndef VESK_AUDIT_SEAL_UNSEALED_H_
#define VESK_AUDIT_SEAL_UNSEALED_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lpfr/service_state.h"

namespace vesk {

// Whether an MRC may go into packages: three parts split at the first two
// "-", the first 2 and the second 4 ASCII letters or digits, the third (which
// may hold more "-") 1 to 32 bytes. Packages wait while the card's MRC is not.
[[nodiscard]] bool is_audit_mrc(std::string_view mrc);

// Seals the files of audit_folder/unsealed in listing order. Takes the state
// mutex once for the MRC and once for the card's TaxCore public key (asked
// of the card before the first readable record is sealed); reads, encrypts,
// writes and deletes without it. The packages are written a batch at a time
// and flushed together before their records are deleted. Nothing is asked
// of the card when nothing waits or the first record does not read.
//
// Errors: "{n} receipts wait for the MRC before they can be sent", "the card
// is gone", "the card gave no TaxCore public key", the card session's code
// ("1300", "2220"), or an I/O, JSON, RSA or encryption error text.
[[nodiscard]] std::expected<void, std::string> seal_unsealed(ServiceState& state,
                                                             const std::filesystem::path& audit_folder);

}  // namespace vesk

#endif  // VESK_AUDIT_SEAL_UNSEALED_H_
