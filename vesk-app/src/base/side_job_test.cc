#include "base/side_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Only there so that a broken side thread fails the test instead of hanging
// it.
constexpr auto kDeadline = 10s;

// The job runs on another thread while the caller goes on: here it waits for
// the caller, which would hang (until the deadline) were the job run only
// inside wait(). Its effects are seen once wait() returns.
TEST(SideJob, RunsBesideTheCallerAndIsDoneAfterWait) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool caller_went_on = false;
  std::thread::id ran_on;
  SideJob job([&] {
    std::unique_lock lock(mutex);
    ran_on = std::this_thread::get_id();
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [&] { return caller_went_on; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return started; })) << "the job did not start beside the caller";
    caller_went_on = true;
    cv.notify_all();
  }
  job.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  job.wait();  // again: at once
}

TEST(SideJob, JobsRunInTheOrderGiven) {
  std::vector<int> order;  // written by the side thread only
  {
    SideJob first([&] {
      std::this_thread::sleep_for(20ms);
      order.push_back(1);
    });
    SideJob second([&] { order.push_back(2); });
    second.wait();
  }  // first's destructor waits (it ran before second anyway)
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// What the job throws comes out of wait() as out of a call in place; a job
// never waited for is waited for by the destructor, its exception dropped.
TEST(SideJob, WhatTheJobThrowsComesOutOfWait) {
  SideJob failing([] { throw std::runtime_error("disk gone"); });
  try {
    failing.wait();
    FAIL() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
  bool ran = false;
  { SideJob unwaited([&] { ran = true; }); }
  EXPECT_TRUE(ran);
  { SideJob unwaited_failing([] { throw std::runtime_error("dropped"); }); }
  SideJob after([] {});
  after.wait();  // the side thread goes on after a job that threw
}

}  // namespace
}  // namespace vesk
