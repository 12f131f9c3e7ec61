// The signals that ask the program to stop (SIGTERM from the session or a
// service manager, SIGINT from a terminal). The handler only writes the
// signal's number into a pipe; a thread reads it and stops the program as
// ordinary code. (Blocking the signals and waiting for them would not do:
// libraries start threads of their own before main.) On Windows the
// session's end (logoff, shutdown) reads as SIGTERM.
//
//   platform::catch_stop_signals();            // main, once
//   std::thread([&] { platform::wait_for_stop_signal(); stop = true; }).detach();
#ifndef VESK_PLATFORM_PROCESS_STOP_SIGNALS_H_
#define VESK_PLATFORM_PROCESS_STOP_SIGNALS_H_

#include <expected>
#include <string>

namespace vesk::platform {

// Installs the handler for SIGTERM and SIGINT. A signal the program was
// started with ignored (SIGINT of a shell's background job) stays ignored.
// Programs started later get the default dispositions back at exec. On
// Windows it also makes the hidden top-level window (class
// "LumivaneVeskSession") that is told of the session's end, and returns
// once that window exists.
// REQUIRES: called once.
[[nodiscard]] std::expected<void, std::string> catch_stop_signals();

// Blocks until a stop signal has arrived; returns its number.
// REQUIRES: catch_stop_signals() succeeded.
int wait_for_stop_signal();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_STOP_SIGNALS_H_
