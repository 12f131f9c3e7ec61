// What the scheduler is told about a thread of ours.
#ifndef VESK_PLATFORM_PROCESS_THREAD_HINTS_H_
#define VESK_PLATFORM_PROCESS_THREAD_HINTS_H_

namespace vesk::platform {

// Marks the calling thread as one whose wake-up must never take the
// processor from the thread running there: it waits for a free processor,
// or for the running thread to block, and then gets its full share of time.
// For a helper that computes while the thread that woke it goes on to wait
// on the disk; otherwise the waker, freshly preempted, waits for the whole
// computation. Linux: the batch policy (SCHED_BATCH), whose wake-ups preempt
// nothing; Windows: nothing (its scheduler gives a woken thread no such
// preference). Best effort: a refusal leaves the thread as it was.
void never_preempt_on_wake_up();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_THREAD_HINTS_H_
