// Handing memory the program has freed back to the system.
//
//   platform::release_free_heap();   // after a large request's tree is gone
//
// The allocator keeps freed blocks for reuse; after one large request (a
// JSON tree of a 1 MiB body is tens of MiB of small blocks) that memory stays
// with the process although nothing uses it.
#ifndef VESK_PLATFORM_PROCESS_HEAP_H_
#define VESK_PLATFORM_PROCESS_HEAP_H_

namespace vesk::platform {

// Returns the free memory of the allocator's heaps to the system, as far as
// the allocator can. Costs a walk over the free blocks (a few ms after a
// large request): call it after work that freed much, not per request.
// Thread-safe.
void release_free_heap();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_HEAP_H_
