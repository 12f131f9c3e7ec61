#include "platform/process/thread_hints.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace vesk::platform {
namespace {

// The marked thread takes the batch policy at the ordinary priority; the
// thread that started it keeps its own.
TEST(ThreadHints, MarkedThreadPreemptsNothingOnWakeUp) {
  int before = -1;
  int after = -1;
  int priority = -1;
  std::thread([&] {
    before = sched_getscheduler(0);
    never_preempt_on_wake_up();
    after = sched_getscheduler(0);
    sched_param param{};
    int policy = 0;
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) priority = param.sched_priority;
  }).join();
  EXPECT_EQ(before, SCHED_OTHER);
  EXPECT_EQ(after, SCHED_BATCH);
  EXPECT_EQ(priority, 0);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace vesk::platform
