#include "platform/process/thread_hints.h"

#include <pthread.h>
#include <sched.h>

namespace vesk::platform {

void never_preempt_on_wake_up() {
  sched_param param{};
  param.sched_priority = 0;  // the only one the batch policy takes
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace vesk::platform
