#include "qr/verification_qr.h"

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

#include "lib/base64.h"
#include "platform/process/thread_hints.h"
#include "qr/gif_image.h"
#include "qr/qr_symbol.h"
#include "qr/qr_segments.h"

namespace vesk {
namespace {

using qrcodegen::QrSegment;

constexpr int kModulePixels = 4;
constexpr int kBorderPixels = 16;

// `plan` must have been made from this same `data`: the offsets index into it, and substr throws
// std::out_of_range for one past the end.
std::vector<QrSegment> to_qr_segments(std::string_view data, const SegmentPlan& plan) {
  std::vector<QrSegment> segments;
  segments.reserve(plan.segments.size());
  for (const Segment& s : plan.segments) {
    const std::string_view part = data.substr(s.offset, s.length);
    switch (s.mode) {
      case SegmentMode::kNumeric:
        // The library reads a C string here, and a string_view into the URL has no terminator of
        // its own, hence the copy.
        segments.push_back(QrSegment::makeNumeric(std::string(part).c_str()));
        break;
      case SegmentMode::kAlphanumeric:
        segments.push_back(QrSegment::makeAlphanumeric(std::string(part).c_str()));
        break;
      case SegmentMode::kByte:
        segments.push_back(
            QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
        break;
    }
  }
  return segments;
}

}  // namespace

std::optional<std::string> render_verification_qr(std::string_view url) {
  const std::optional<SegmentPlan> plan = plan_segments(url);
  if (!plan) return std::nullopt;
  std::optional<QrSymbol> qr;
  try {
    qr = encode_qr_symbol(to_qr_segments(url, *plan));
  } catch (const std::exception&) {  // the library refusing a segment text, bad_alloc
    return std::nullopt;
  }
  if (!qr) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> gif =
      encode_gif(CellPicture{qr->size, kModulePixels, kBorderPixels, qr->modules});
  if (!gif) return std::nullopt;
  return lpfr::base64_encode(*gif);
}

struct QrDrawing::Job {
  std::string url;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;                    // GUARDED_BY(mutex)
  std::optional<std::string> picture;  // GUARDED_BY(mutex)
};

namespace {

// The drawing thread and its queue. Made once and never destroyed: the
// thread is detached and may still wait for work when the process ends.
class Painter {
 public:
  // The painter, or none when its thread could not be started.
  static Painter* get() {
    // Initialised once even when threads race to it. A failed start is kept too: later calls get
    // the same null and do not try again.
    static Painter* painter = start();
    return painter;
  }

  void submit(std::shared_ptr<QrDrawing::Job> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  static Painter* start() {
    auto* painter = new Painter();
    try {
      std::thread([painter] { painter->run(); }).detach();
    } catch (const std::exception&) {  // no thread to be had: callers draw
      delete painter;
      return nullptr;
    }
    return painter;
  }

  [[noreturn]] void run() {
    // Woken while the signing thread still has a few steps before it blocks
    // on the audit record's flush; taking its processor then would make it
    // wait for the whole drawing.
    platform::never_preempt_on_wake_up();
    for (;;) {
      std::shared_ptr<QrDrawing::Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      std::optional<std::string> picture = render_verification_qr(job->url);
      {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->picture = std::move(picture);
        job->done = true;
      }
      job->cv.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<QrDrawing::Job>> queue_;  // GUARDED_BY(mutex_)
};

}  // namespace

QrDrawing::QrDrawing(std::string url) {
  if (url.empty()) return;
  Painter* painter = Painter::get();
  if (painter == nullptr) {
    url_ = std::move(url);
    return;
  }
  job_ = std::make_shared<Job>();
  job_->url = std::move(url);
  // The URL must be in place before this: the thread reads it without taking the job's mutex.
  painter->submit(job_);
}

QrDrawing::~QrDrawing() { (void)take(); }

std::optional<std::string> QrDrawing::take() {
  if (job_) {
    // Leaves job_ null, so a second take() falls through to url_, which is empty whenever a job
    // was made.
    std::shared_ptr<Job> job = std::move(job_);
    std::unique_lock<std::mutex> lock(job->mutex);
    job->cv.wait(lock, [&] { return job->done; });
    return std::move(job->picture);
  }
  if (url_.empty()) return std::nullopt;
  // Empties url_ before drawing, so this path too gives its picture once.
  return render_verification_qr(std::exchange(url_, std::string()));
}

}  // namespace vesk
