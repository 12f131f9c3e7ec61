// Wakes the service thread when a card receipt has left new audit data.
//
//   wake_audit();                                     // signing flow
//   wait_audit_wake(std::chrono::seconds(60));        // service thread
//
// The pending flag is one boolean, not a count: several wake-ups during one
// cycle give one more cycle. Lock order: the state mutex may be held while
// waking, never taken while holding the wake-up mutex.
#ifndef VESK_AUDIT_AUDIT_WAKE_H_
#define VESK_AUDIT_AUDIT_WAKE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk {

struct AuditWake {
  std::mutex mutex;
  bool pending = false;  // GUARDED_BY(mutex)
  std::condition_variable cv;
};

// The process-wide wake-up.
AuditWake& audit_wake();

// Sets pending and notifies the one waiter.
void wake_audit();

// Waits until pending is set or `timeout` has passed, then clears pending.
// True when woken by wake_audit. When woken, it first lets `merge` pass, so
// the wake-ups of a burst of receipts (those during the last cycle and those
// within `merge` of the first) give one cycle.
bool wait_audit_wake(std::chrono::milliseconds timeout,
                     std::chrono::milliseconds merge = std::chrono::milliseconds(0));

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_WAKE_H_
