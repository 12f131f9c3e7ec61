// The one object every thread shares: the data directory, the state behind
// the one state mutex, and the restart flag.
//
//   auto state = std::make_shared<ServiceState>(dir, LockedState{config, "", std::move(element)});
//   {
//     auto locked = state->lock();          // exclusive until `locked` dies
//     locked->element->pin_state();
//   }
//   state->request_restart();
//
// Lock order: the state mutex may be held while taking the audit wake-up
// mutex, never the reverse.
#ifndef VESK_LPFR_SERVICE_STATE_H_
#define VESK_LPFR_SERVICE_STATE_H_

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "lpfr/journal_files.h"
#include "lpfr/secure_element.h"

namespace vesk {

// Reachable only through ServiceState::lock().
struct LockedState {
  Config config;
  std::string update_status;
  std::unique_ptr<SecureElement> element;
  // The data directory's journal and fence book with their indexes; bound
  // to it by ServiceState.
  InvoiceJournal journal{};
  FenceBook fences{};
};

class ServiceState {
 public:
  class Guard {
   public:
    explicit Guard(ServiceState& s) : lock_(s.mu_), state_(&s.locked_) {
      if (state_->element) state_->element->begin_state_hold();
    }
    // The element in place at the end (a settings change may have replaced
    // it) hears of the end.
    ~Guard() {
      if (state_ != nullptr && state_->element) state_->element->end_state_hold();
    }
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)), state_(other.state_) { other.state_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    LockedState* operator->() { return state_; }
    LockedState& operator*() { return *state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    LockedState* state_;
  };

  ServiceState(std::filesystem::path data_dir, LockedState initial)
      : data_dir_(std::move(data_dir)), locked_(std::move(initial)) {
    locked_.journal = InvoiceJournal(data_dir_);
    locked_.fences = FenceBook(data_dir_);
  }
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Set once, never cleared; read without the state mutex.
  void request_restart() { restart_.store(true); }
  bool restart_requested() const { return restart_.load(); }
  std::atomic<bool>& restart_flag() { return restart_; }

 private:
  const std::filesystem::path data_dir_;
  std::mutex mu_;
  LockedState locked_;  // guarded by mu_
  std::atomic<bool> restart_{false};
};

}  // namespace vesk

#endif  // VESK_LPFR_SERVICE_STATE_H_
