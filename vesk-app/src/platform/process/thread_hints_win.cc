#include "platform/process/thread_hints.h"

namespace vesk::platform {

void never_preempt_on_wake_up() {}

}  // namespace vesk::platform
