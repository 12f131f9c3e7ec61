/*
 * Carries wake-ups between threads through one process-wide flag that is set and cleared under its
 * mutex.
 */
#include "audit/audit_wake.h"

namespace vesk {

AuditWake& audit_wake() {
  static AuditWake wake;
  return wake;
}

void wake_audit() {
  AuditWake& w = audit_wake();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.pending = true;
  }
  w.cv.notify_one();
}

bool wait_audit_wake(std::chrono::milliseconds timeout, std::chrono::milliseconds merge) {
  AuditWake& w = audit_wake();
  std::unique_lock<std::mutex> lock(w.mutex);
  // Testing the flag first catches a wake-up sent before the wait began.
  const bool woken = w.cv.wait_for(lock, timeout, [&] { return w.pending; });
  if (woken && merge.count() > 0) {
    // Wake-ups in the window only set pending again: cleared below.
    const auto until = std::chrono::steady_clock::now() + merge;
    while (w.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  // Cleared under the same lock, so a later wake-up stays pending.
  w.pending = false;
  return woken;
}

}  // namespace vesk
