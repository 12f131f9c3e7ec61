// The standard streams of a windowed program. Windows starts it without a
// console: it has standard input, output and error only when its caller
// handed them over (a redirection or a pipe), and then they must reach the
// C runtime, through which std::cout and std::cerr write.
//
//   platform::bind_standard_streams();  // first thing in main
#ifndef VESK_PLATFORM_PROCESS_STANDARD_STREAMS_H_
#define VESK_PLATFORM_PROCESS_STANDARD_STREAMS_H_

namespace vesk::platform {

// On Windows: each of the C runtime's descriptors 0, 1 and 2 that has no
// file while the process's standard handle of that stream names one gets a
// copy of that handle; a descriptor that has a file keeps it, and a stream
// without a handle stays without (writes to it go nowhere, which is no
// failure). Elsewhere the streams are the inherited descriptors already;
// each of 0, 1 and 2 that the caller closed is opened on /dev/null, so that
// no file the program opens later takes its number.
// REQUIRES: called before anything is read from or written to the streams.
void bind_standard_streams();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_STANDARD_STREAMS_H_
