// The hooks through which the signing flow reaches the service thread's side
// of the program: the computer's clock, the clock gate of the last time-server
// check, and the hand-off of each card receipt's audit data.
//
//   const SigningHooks hooks = audit_signing_hooks(data_dir);   // start-up
//   sign_invoice(element, locked->journal, locked->fences, request_id, request, hooks);
#ifndef VESK_AUDIT_SIGNING_HOOKS_H_
#define VESK_AUDIT_SIGNING_HOOKS_H_

#include <filesystem>

#include "lpfr/sign_invoice.h"

namespace vesk {

// The system clock; the process-wide clock gate (clock_offset_error); the
// free space of data_dir's file system; a journaled card receipt is kept in
// data_dir/audit/unsealed and wakes the service thread. Thread-safe; the copies share nothing mutable.
[[nodiscard]] SigningHooks audit_signing_hooks(std::filesystem::path data_dir);

}  // namespace vesk

#endif  // VESK_AUDIT_SIGNING_HOOKS_H_
