#include "base/side_job.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk {

struct SideJob::State {
  std::function<void()> job;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;          // GUARDED_BY(mutex)
  std::exception_ptr thrown;  // GUARDED_BY(mutex)
};

namespace {

// The side thread and its queue. Made once and never destroyed: the thread
// is detached and may still wait for work when the process ends.
class SideThread {
 public:
  // The thread, or none when it could not be started.
  static SideThread* get() {
    static SideThread* side = start();
    return side;
  }

  void submit(std::shared_ptr<SideJob::State> state) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(state));
    }
    cv_.notify_one();
  }

 private:
  static SideThread* start() {
    auto* side = new SideThread();
    try {
      std::thread([side] { side->run(); }).detach();
    } catch (const std::exception&) {  // no thread to be had: callers run their jobs
      delete side;
      return nullptr;
    }
    return side;
  }

  [[noreturn]] void run() {
    for (;;) {
      std::shared_ptr<SideJob::State> state;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        state = std::move(queue_.front());
        queue_.pop_front();
      }
      std::exception_ptr thrown;
      try {
        state->job();
      } catch (...) {
        thrown = std::current_exception();
      }
      state->job = nullptr;  // what it captured goes with the job
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->thrown = thrown;
        state->done = true;
      }
      state->cv.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SideJob::State>> queue_;  // GUARDED_BY(mutex_)
};

}  // namespace

SideJob::SideJob(std::function<void()> job) {
  SideThread* side = SideThread::get();
  if (side == nullptr) {
    job_ = std::move(job);
    return;
  }
  state_ = std::make_shared<State>();
  state_->job = std::move(job);
  side->submit(state_);
}

SideJob::~SideJob() {
  try {
    wait();
  } catch (...) {
  }
}

void SideJob::wait() {
  if (state_) {
    std::shared_ptr<State> state = std::move(state_);
    std::exception_ptr thrown;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->cv.wait(lock, [&] { return state->done; });
      thrown = state->thrown;
    }
    if (thrown) std::rethrow_exception(thrown);
    return;
  }
  if (job_) std::exchange(job_, nullptr)();
}

}  // namespace vesk
