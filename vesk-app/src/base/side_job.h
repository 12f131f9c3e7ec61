// A job run beside the caller on one kept thread: for work that mostly waits
// on the disk (a file written and flushed) while the caller goes on with
// work of its own CPU. Doing it the other way round, the computation on the
// other thread, loses where the scheduler lets a freshly woken thread take
// the caller's processor: the caller then waits for the whole computation.
//
//   SideJob record([&] { keep_record(input); });  // input only read meanwhile
//   picture = draw(input);
//   record.wait();
//
// All jobs of the process share one thread, started at the first job and
// kept (a thread a job would cost about what the overlap wins); they run one
// after another in the order given. When no thread can be had, wait() runs
// the job itself.
//
// Thread-safety: a SideJob belongs to the thread that made it; whatever the
// job touches must be left alone (or only read) by others until wait()
// returns.
#ifndef VESK_BASE_SIDE_JOB_H_
#define VESK_BASE_SIDE_JOB_H_

#include <functional>
#include <memory>

namespace vesk {

class SideJob {
 public:
  // Hands `job` to the side thread.
  explicit SideJob(std::function<void()> job);
  // Waits for the job when wait() was not called; what it threw is dropped.
  ~SideJob();
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

  // Returns once the job has run; rethrows what it threw, as a call in place
  // would have. Later calls return at once.
  void wait();

  struct State;

 private:
  std::function<void()> job_;      // run by wait() when no thread took it
  std::shared_ptr<State> state_;   // shared with the side thread until done
};

}  // namespace vesk

#endif  // VESK_BASE_SIDE_JOB_H_
